import { describe, expect, it } from "vitest";
import { LOCALES, RIGHT_TO_LEFT, type Locale } from "./locales";

interface TextTree {
  [key: string]: string | TextTree;
}

// Read from the folder itself, so a stray or missing file is seen, not only the listed ones.
const files = import.meta.glob<TextTree>("./locales/*.json", { eager: true, import: "default" });
const texts = new Map(
  Object.entries(files).map(([path, tree]) => [path.replace(/^\.\/locales\/(.*)\.json$/, "$1"), tree]),
);

/** Only these carry their own upgrade button text; the others show the English one. */
const OWN_UPGRADE_TEXT: readonly Locale[] = ["en", "zh"];

/** 99 in the digits each language's desktop writes numbers in; every other language uses 0–9. */
const NINETY_NINE: Partial<Record<Locale, string>> = { fa: "۹۹", bn: "৯৯" };

function english(): TextTree {
  const tree = texts.get("en");
  if (!tree) throw new Error("en.json is missing");
  return tree;
}

/** Every entry of a tree as a dotted key with its value; a group that is not an object is an entry too. */
function entries(tree: TextTree, prefix = ""): [string, unknown][] {
  return Object.entries(tree).flatMap(([key, value]): [string, unknown][] =>
    typeof value === "object" && value !== null && !Array.isArray(value)
      ? entries(value, `${prefix}${key}.`)
      : [[`${prefix}${key}`, value]],
  );
}

function stringEntries(tree: TextTree): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of entries(tree)) {
    if (typeof value !== "string") throw new Error(`${key} is not a text`);
    out.set(key, value);
  }
  return out;
}

function placeholders(text: string): string[] {
  return (text.match(/\{\{[^{}]*\}\}/g) ?? []).sort();
}

/** What is left to see once invisible formatting characters and spaces are removed. */
function visible(text: string): string {
  return text.replace(/[\p{Cf}\s]/gu, "");
}

/** Whether every bidi embedding or isolate opened in the text is closed in it, in order. */
function bidiBalanced(text: string): boolean {
  let embeddings = 0;
  let isolates = 0;
  for (const ch of text) {
    if ("\u202a\u202b\u202d\u202e".includes(ch)) embeddings++;
    else if (ch === "\u202c" && --embeddings < 0) return false;
    else if ("\u2066\u2067\u2068".includes(ch)) isolates++;
    else if (ch === "\u2069" && --isolates < 0) return false;
  }
  return embeddings === 0 && isolates === 0;
}

describe("locale files", () => {
  it("are exactly one file per interface language", () => {
    expect([...texts.keys()].sort()).toEqual([...LOCALES].sort());
  });
});

describe.each(LOCALES.map((code) => [code]))("%s", (code) => {
  const tree = (): TextTree => {
    const found = texts.get(code);
    if (!found) throw new Error(`${code}.json is missing`);
    return found;
  };

  it("has the English key tree, with the upgrade text only where it is translated", () => {
    const expected = entries(english())
      .map(([key]) => key)
      .filter((key) => key !== "account.upgrade" || OWN_UPGRADE_TEXT.includes(code));
    const keys = [...stringEntries(tree()).keys()];
    expect(keys.sort()).toEqual(expected.sort());
  });

  it("keeps the placeholders of each English text and no other braces", () => {
    const en = stringEntries(english());
    for (const [key, text] of stringEntries(tree())) {
      const ownTokens = placeholders(text);
      expect(ownTokens, key).toEqual(placeholders(en.get(key) ?? ""));
      expect(text.replace(/\{\{[^{}]*\}\}/g, ""), key).not.toMatch(/[{}]/);
    }
  });

  it("has no empty text and writes the ellipsis as one character", () => {
    for (const [key, text] of stringEntries(tree())) {
      expect(visible(text), key).not.toBe("");
      expect(text, key).not.toContain("...");
    }
  });

  // Each text is drawn in a box of its own (the hint's two around the key's),
  // and an embedding ends at its box's edge.
  it("closes every bidi embedding in the text that opens it", () => {
    for (const [key, text] of stringEntries(tree())) expect(bidiBalanced(text), key).toBe(true);
  });

  it("is listed as right to left exactly when its texts are written in a right-to-left script", () => {
    const firstLetters = [...stringEntries(tree()).values()].map((text) => text.replace(/\{\{[^{}]*\}\}/g, "").match(/\p{L}/u)?.[0] ?? "");
    const rightToLeft = firstLetters.map((letter) => /[\p{Script=Arabic}\p{Script=Hebrew}]/u.test(letter));
    expect(new Set(rightToLeft)).toEqual(new Set([RIGHT_TO_LEFT.has(code)]));
  });

  it("names Kalvora in the slogan and writes 99 in the language's digits", () => {
    const slogan = tree()["slogan"];
    expect(typeof slogan).toBe("string");
    expect(slogan).toContain("Kalvora");
    const digits = String(slogan).match(/\p{Nd}/gu)?.join("");
    expect(digits).toBe(NINETY_NINE[code] ?? "99");
  });
});
