import { afterEach, describe, expect, it } from "vitest";
import en from "./locales/en.json";
import {
  currentLanguage,
  detectStartLanguage,
  loadTranslation,
  LOCALE_NAMES,
  LOCALES,
  startI18n,
  t,
  type TranslationModules,
} from "./index";

afterEach(() => {
  startI18n({ stored: null, preferred: "en" });
});

describe("detectStartLanguage", () => {
  it.each([
    // stored, preferred, expected
    [null, "zh-TW", "zh-TW"], // exact match before the primary subtag
    [null, "zh-SG", "zh"],
    [null, "pt-BR", "pt"],
    [null, "nb-NO", "en"], // Norwegian is "no", not "nb"
    [null, "de", "de"],
    [null, "DE", "en"], // case-sensitive
    [null, "zh-tw", "zh"], // case-sensitive, then the primary subtag
    [null, "", "en"],
    [null, undefined, "en"],
    ["fr", "de-DE", "fr"], // the stored choice wins
    ["xx", "de-AT", "de"], // an unknown stored choice is ignored
    ["", "ja", "ja"],
    ["fil", "en-US", "fil"],
  ])("stored %j, preferred %j → %j", (stored, preferred, expected) => {
    expect(detectStartLanguage(stored, preferred)).toBe(expected);
  });
});

describe("startI18n", () => {
  const german: TranslationModules = {
    "./locales/de.json": async () => ({ default: { status: { idle: "Bereit" }, app: { signOut: "Abmelden" } } }),
  };

  it("reads the stored choice from local storage and leaves it as it was", () => {
    window.localStorage.setItem("kalvora-locale", "ko");
    expect(startI18n({ preferred: "de" }).language).toBe("ko");
    window.localStorage.setItem("kalvora-locale", "xx");
    expect(startI18n({ preferred: "de" }).language).toBe("de");
    expect(window.localStorage.getItem("kalvora-locale")).toBe("xx");
  });

  it("shows English until the start language's texts arrive, then those, English where a key is missing", async () => {
    const start = startI18n({ stored: "de", modules: german });
    expect(start.language).toBe("de");
    expect(currentLanguage()).toBe("de");
    expect(t("status.idle")).toBe("Ready");
    await start.ready;
    expect(t("status.idle")).toBe("Bereit");
    expect(t("account.upgrade")).toBe("Upgrade to Premium");
  });

  it.each([
    ["has no translation file yet", {}],
    ["fails to load", { "./locales/de.json": () => Promise.reject(new Error("chunk failed")) }],
    ["is not a text tree", { "./locales/de.json": async () => ({ default: null }) }],
  ])("stays in English, without error, when the start language %s", async (_case, modules: TranslationModules) => {
    const start = startI18n({ stored: "de", modules });
    await expect(start.ready).resolves.toBeUndefined();
    expect(currentLanguage()).toBe("de");
    expect(t("status.idle")).toBe("Ready");
  });

  it("does not fall back from a regional language to its base language", async () => {
    const chinese: TranslationModules = {
      "./locales/zh.json": async () => ({ default: { account: { upgrade: "升级到专业版" } } }),
      "./locales/zh-TW.json": async () => ({ default: { status: { idle: "就緒" } } }),
    };
    await startI18n({ stored: "zh-TW", modules: chinese }).ready;
    await loadTranslation("zh");
    expect(t("status.idle")).toBe("就緒");
    expect(t("account.upgrade")).toBe("Upgrade to Premium");
  });

  it("fills placeholders with the values as given, without HTML escaping", () => {
    expect(t("account.usage", { used: 13, limit: 60 })).toBe("13 / 60 min used this month");
    expect(t("update.available", { version: "<b>0.2.0</b>" })).toBe("v<b>0.2.0</b> available");
  });
});

describe("English texts", () => {
  it("declare the 24 keys in their groups and order, then the recent list's group, the 7 texts for screen readers and the microphone's group", () => {
    const groups = Object.keys(en).slice(0, 8);
    const keys = groups.flatMap((group) => {
      const value = en[group as keyof typeof en];
      return typeof value === "string" ? [group] : Object.keys(value).map((k) => `${group}.${k}`);
    });
    expect(groups).toEqual(["status", "hint", "signIn", "slogan", "tray", "account", "update", "app"]);
    expect(keys).toHaveLength(24);
    expect(Object.keys(en)).toContain("recent");
    expect(Object.keys(en.a11y)).toHaveLength(7);
    expect(Object.keys(en.microphone)).toEqual(["label", "default", "notConnected", "missing", "silent", "silentUnnamed", "level", "sounds"]);
    expect(new Set(Object.values(en).flatMap((v) => (typeof v === "string" ? [v] : Object.values(v)))).has("")).toBe(false);
  });

  it("use the single-character ellipsis and the em dash", () => {
    for (const text of [en.status.recording, en.status.transcribing, en.signIn.openingBrowser, en.signIn.finishing, en.update.installing]) {
      expect(text).toMatch(/\u2026$/);
      expect(text).not.toContain("...");
    }
    expect(en.signIn.browserOpened).toContain(" \u2014 ");
  });
});

describe("interface languages", () => {
  it("list 42 distinct codes, English first, each with a display name", () => {
    expect(LOCALES).toHaveLength(42);
    expect(new Set(LOCALES).size).toBe(42);
    expect(LOCALES[0]).toBe("en");
    expect(LOCALES.every((code) => (LOCALE_NAMES[code] ?? "") !== "")).toBe(true);
    expect(LOCALE_NAMES["zh-TW"]).toBe("中文（繁體）");
  });
});
