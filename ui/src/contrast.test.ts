// @vitest-environment node
/// <reference types="node" />
// The colour pairs of the page measured against WCAG 2.1 AA, taken from the
// stylesheet as the build emits it, so a later colour change that drops a
// pair below its minimum fails here.
import { fileURLToPath } from "node:url";
import { build, type Rollup } from "vite";
import { beforeAll, describe, expect, it } from "vitest";

type Rgb = [number, number, number];

/** Every rule of the sheet as its selectors and its declarations, in order. */
function parseRules(css: string): Array<{ selectors: string[]; declarations: Array<[string, string]> }> {
  const rules = [];
  // Innermost blocks only: an @keyframes' steps come out as rules of their own and match no selector asked for.
  for (const match of css.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selectors = (match[1] ?? "").split(",").map((s) => s.trim().replace(/\s+/g, " "));
    const declarations = (match[2] ?? "")
      .split(";")
      .map((d) => d.split(/:(.*)/s).map((part) => part.trim()))
      .filter((d): d is [string, string] => d.length >= 2 && d[0] !== "" && d[1] !== "")
      .map(([name, value]) => [name, value] as [string, string]);
    rules.push({ selectors, declarations });
  }
  return rules;
}

const HEX = /#([0-9a-f]{3,8})\b/i;
const OKLCH = /oklch\(\s*([\d.]+%?)\s+([\d.]+)\s+([\d.]+)\s*\)/i;

// OKLCH to sRGB, through OKLab and linear sRGB (Björn Ottosson's matrices).
function oklchToRgb(l: number, c: number, hDeg: number): Rgb {
  const h = (hDeg * Math.PI) / 180;
  const a = c * Math.cos(h);
  const b = c * Math.sin(h);
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ];
  const encode = (x: number) => {
    const v = Math.min(1, Math.max(0, x));
    return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);
  };
  return linear.map(encode) as Rgb;
}

/** The colour in a value (a shorthand included); null when it names none. */
function colourOf(value: string): Rgb | null {
  if (/\bwhite\b/i.test(value)) return [255, 255, 255];
  const ok = OKLCH.exec(value);
  if (ok) {
    const l = ok[1]!.endsWith("%") ? parseFloat(ok[1]!) / 100 : parseFloat(ok[1]!);
    return oklchToRgb(l, parseFloat(ok[2]!), parseFloat(ok[3]!));
  }
  const hex = HEX.exec(value)?.[1];
  if (!hex) return null;
  const full = hex.length <= 4 ? [...hex].map((d) => d + d).join("") : hex;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as Rgb;
}

function luminance([r, g, b]: Rgb): number {
  const lin = (v: number) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

let rules: ReturnType<typeof parseRules> = [];

/**
 * The colour a selector's rules give a property, as the engine takes it: the
 * last declaration that names a colour wins (a hex fallback comes before its
 * OKLCH value, and WebKit reads OKLCH). Shorthands count for their longhand.
 */
function declared(selector: string, property: string): Rgb {
  const names = new Set([property, property.split("-")[0]!]);
  let found: Rgb | null = null;
  for (const rule of rules) {
    if (!rule.selectors.includes(selector)) continue;
    for (const [name, value] of rule.declarations) {
      const colour = names.has(name) ? colourOf(value) : null;
      if (colour) found = colour;
    }
  }
  if (!found) throw new Error(`the built stylesheet gives ${selector} no ${property} colour`);
  return found;
}

beforeAll(async () => {
  const out = (await build({
    root: fileURLToPath(new URL("..", import.meta.url)),
    configFile: fileURLToPath(new URL("../vite.config.ts", import.meta.url)),
    logLevel: "silent",
    build: { write: false },
  })) as Rollup.RollupOutput | Rollup.RollupOutput[];
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  const sheet = outputs.find((o): o is Rollup.OutputAsset => o.type === "asset" && o.fileName.endsWith(".css"));
  if (!sheet) throw new Error("the build emitted no stylesheet");
  rules = parseRules(String(sheet.source));
}, 120000);

const PAGE = ["body", "background"] as const;
const CARD = [".status-card", "background"] as const;
const ACCOUNT = [".account-card", "background"] as const;
type Ref = readonly [string, string];

// [what, foreground, background]: text needs 4.5:1, the border or ring that
// alone shows a control (and the focus) 3:1.
const TEXT: Array<[string, Ref, Ref]> = [
  ["body text", ["body", "color"], PAGE],
  ["logo lead", [".logo-lead", "color"], PAGE],
  ["logo tail", [".logo-tail", "color"], PAGE],
  ["slogan", [".slogan", "color"], PAGE],
  ["user name", [".topright-user", "color"], PAGE],
  ["sign out", [".btn-signout-topright", "color"], PAGE],
  ["version", [".version", "color"], PAGE],
  ["status line", [".status-text", "color"], CARD],
  ["hint", [".hint", "color"], CARD],
  ["key label", [".hint kbd", "color"], [".hint kbd", "background"]],
  ["tray guide", [".tray-guide", "color"], CARD],
  ["list entry", [".hotkey-option", "color"], [".hotkey-dropdown", "background"]],
  ["active list entry", [".hotkey-option", "color"], [".hotkey-option.active", "background"]],
  ["account e-mail", [".account-email", "color"], ACCOUNT],
  ["free badge", [".plan-free", "color"], [".plan-free", "background"]],
  ["pro badge", [".plan-pro", "color"], [".plan-pro", "background"]],
  ["usage", [".account-usage", "color"], ACCOUNT],
  ["upgrade button", [".btn-upgrade", "color"], [".btn-upgrade", "background"]],
  ["manage button", [".btn-manage", "color"], [".btn-manage", "background"]],
  ["sign-in description", [".sign-in-desc", "color"], PAGE],
  ["Google button", [".btn-google", "color"], [".btn-google", "background"]],
  ["e-mail button", [".btn-email", "color"], PAGE],
  ["or", [".divider", "color"], PAGE],
  ["sign-in note", [".sign-in-note", "color"], PAGE],
  ["sign-in error", [".sign-in-error", "color"], PAGE],
  ["language button", [".lang-switcher-btn", "color"], PAGE],
  ["update banner", [".update-banner", "color"], [".update-banner", "background"]],
  ["update button", [".btn-update", "color"], [".btn-update", "background"]],
  ["recent list title", [".recent-title", "color"], [".recent-card", "background"]],
  ["recent entry's time", [".recent-meta", "color"], [".recent-card", "background"]],
  ["recent entry not sent", [".recent-failed .recent-note", "color"], [".recent-card", "background"]],
  ["recent text", [".recent-text", "color"], [".recent-card", "background"]],
  ["recent error", [".recent-error", "color"], [".recent-card", "background"]],
  ["recent entry's buttons", [".btn-copy", "color"], [".btn-copy", "background"]],
];

const CONTROLS: Array<[string, Ref, Ref]> = [
  ["key border", [".hint kbd", "border-color"], CARD],
  ["Google button border", [".btn-google", "border-color"], PAGE],
  ["e-mail button border", [".btn-email", "border-color"], PAGE],
  ["language button border", [".lang-switcher-btn", "border-color"], PAGE],
  ["manage button border", [".btn-manage", "border-color"], ACCOUNT],
  ["recent entry's button border", [".btn-copy", "border-color"], [".recent-card", "background"]],
  ["focus ring on the page", [":focus-visible", "outline-color"], PAGE],
  ["focus ring on a card", [":focus-visible", "outline-color"], CARD],
  ["focus ring on the active list entry", [":focus-visible", "outline-color"], [".hotkey-option.active", "background"]],
  ["focus ring on the update banner", [":focus-visible", "outline-color"], [".update-banner", "background"]],
];

// Selectors are looked up as the build writes them: a group shares one rule.
const lookup = ([selector, property]: Ref) => declared(selector, property);

describe("colour contrast of the built stylesheet", () => {
  it.each(TEXT)("%s is text at 4.5:1 or more", (_what, fg, bg) => {
    expect(contrast(lookup(fg), lookup(bg))).toBeGreaterThanOrEqual(4.5);
  });

  it.each(CONTROLS)("%s is at 3:1 or more", (_what, fg, bg) => {
    expect(contrast(lookup(fg), lookup(bg))).toBeGreaterThanOrEqual(3);
  });

  it.each([
    // The published ratios of the reference pairs, and an OKLCH value with its hex fallback.
    ["#767676 on white", colourOf("#767676")!, [255, 255, 255] as Rgb, 4.54],
    ["black on white", colourOf("#000")!, colourOf("white")!, 21],
    ["OKLCH 0.4 0.15 250 against its fallback #004981", colourOf("oklch(0.4 0.15 250)")!, colourOf("#004981")!, 1],
  ])("measures %s", (_what, a, b, ratio) => {
    expect(contrast(a, b)).toBeCloseTo(ratio, 1);
  });
});
