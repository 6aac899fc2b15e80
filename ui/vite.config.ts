import { defineConfig } from "vitest/config";

export default defineConfig({
  // Assets are addressed from the root of the app's own origin ("/assets/...").
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
