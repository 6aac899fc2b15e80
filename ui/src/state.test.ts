import { describe, expect, it } from "vitest";
import { cutStatusText } from "./state";

describe("cutStatusText", () => {
  const a = (n: number) => "a".repeat(n);
  // 😀 is one character of two UTF-16 code units; "at 99–100" counts units from 1.
  it.each([
    ["exactly 100 units", a(100), a(100)],
    ["101 units", a(101), `${a(100)}…`],
    ["100 units, a pair at 99–100", `${a(98)}😀`, `${a(98)}😀`],
    ["101 units, a pair at 99–100", `${a(98)}😀b`, `${a(98)}😀…`],
    ["101 units, a pair at 100–101", `${a(99)}😀`, `${a(99)}…`],
    ["longer, a pair at 100–101", `${a(99)}😀 and more`, `${a(99)}…`],
    ["longer, a pair at 101–102", `${a(100)}😀`, `${a(100)}…`],
    ["pairs only", "😀".repeat(60), `${"😀".repeat(50)}…`],
  ])("%s", (_case, text, shown) => {
    expect(cutStatusText(text)).toBe(shown);
  });
});
