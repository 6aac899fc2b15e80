import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

afterEach(() => {
  // A test file may run without a DOM (the stylesheet's contrast, measured in Node).
  if (typeof window === "undefined") return;
  cleanup();
  delete window.__SHELL__;
  delete document.documentElement.dataset.firstDisplay;
  window.localStorage.clear();
  document.documentElement.removeAttribute("lang");
  document.documentElement.removeAttribute("dir");
});
