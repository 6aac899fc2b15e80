import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__SHELL__;
  delete document.documentElement.dataset.firstDisplay;
  window.localStorage.clear();
});
