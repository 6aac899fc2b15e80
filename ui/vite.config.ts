/// <reference types="node" />
import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

// The version has one home, the project's CMakeLists.txt; the build passes it
// in, and a page built or tested alone reads it from there.
function programVersion(): string {
  if (process.env.KALVORA_VERSION) return process.env.KALVORA_VERSION;
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /project\(kalvora VERSION (\S+)/.exec(cmake);
  if (!found) throw new Error("no project version in CMakeLists.txt");
  return found[1] ?? "";
}

export default defineConfig({
  define: { __KALVORA_VERSION__: JSON.stringify(programVersion()) },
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
