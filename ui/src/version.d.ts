/** The program's version, stamped in by Vite from the build (vite.config.ts). */
declare const __KALVORA_VERSION__: string;
