import { act, fireEvent, waitFor } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, currentLanguage, LOCALE_NAMES, LOCALES, startI18n, type TranslationModules } from "../i18n";
import { deferred, rejectWith } from "../test/fake-shell-bridge";
import { mounted, settle } from "../test/mount-app";

const german = { status: { idle: "Bereit" }, signIn: { description: "Melde dich an." } };

function modules(overrides: TranslationModules = {}): TranslationModules {
  return { "./locales/de.json": async () => ({ default: german }), ...overrides };
}

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US", modules: modules() });
});

async function switcher(answers = {}) {
  const page = await mounted({ auth_status: false, ...answers });
  const button = () => page.q(".lang-switcher > button.lang-switcher-btn")!;
  const option = (code: string) => page.qa(".lang-dropdown > button")[LOCALES.indexOf(code as never)]!;
  const shown = () => ({
    name: button().querySelector("span")?.textContent ?? null,
    open: page.q(".lang-dropdown") !== null,
    active: page.qa(".lang-option.active").map((b) => b.textContent),
    chevron: button().querySelector("svg.lang-chevron")?.getAttribute("class") ?? null,
  });
  const click = (el: Element | null) => act(() => void fireEvent.click(el!));
  return { ...page, button, option, shown, click };
}

describe("language switcher", () => {
  it("shows the current language and opens the 42 names with the current one active", async () => {
    const s = await switcher();
    expect(s.shown()).toEqual({ name: "English", open: false, active: [], chevron: "lang-chevron" });
    const [globe, chevron] = [...s.button().querySelectorAll("svg")];
    expect([globe!.getAttribute("width"), globe!.getAttribute("stroke-width"), globe!.getAttribute("fill")]).toEqual(["14", "1.5", "none"]);
    expect([chevron!.getAttribute("width"), chevron!.querySelector("path")!.getAttribute("d")]).toEqual(["10", "M19 9l-7 7-7-7"]);

    await s.click(s.button());
    expect(s.shown()).toEqual({ name: "English", open: true, active: ["English"], chevron: "lang-chevron open" });
    expect(s.qa(".lang-dropdown > button").map((b) => b.textContent)).toEqual(LOCALES.map((c) => LOCALE_NAMES[c]));
    await s.click(s.button());
    expect(s.shown().open).toBe(false);
  });

  it("loads the translation before switching, then stores the choice and tells the core without waiting", async () => {
    const load = deferred<unknown>();
    startI18n({ stored: null, preferred: "en", modules: modules({ "./locales/de.json": () => load.promise }) });
    const setLocale = deferred<null>();
    const s = await switcher({ set_locale: (args: { locale?: string }) => (args.locale === "de" ? setLocale.promise : null) });
    await s.click(s.button());
    await s.click(s.option("de"));
    // Still English and open while the texts are on their way.
    expect(s.shown()).toMatchObject({ name: "English", open: true });
    expect(window.localStorage.getItem("kalvora-locale")).toBeNull();
    expect(s.bridge.invoked("set_locale")).toEqual([{ locale: "en" }]);

    await act(() => load.resolve({ default: german }));
    await waitFor(() => expect(s.shown()).toMatchObject({ name: "Deutsch", open: false }));
    expect(s.q(".sign-in-desc")?.textContent).toBe("Melde dich an.");
    expect(s.q(".btn-email")?.textContent).toBe("Sign in with email"); // not translated here: English fallback
    expect(window.localStorage.getItem("kalvora-locale")).toBe("de");
    // Sent, and the switch did not wait for its answer, which is still pending.
    expect(s.bridge.invoked("set_locale")).toEqual([{ locale: "en" }, { locale: "de" }]);
  });

  it("switches at once, loading nothing, to a language whose texts are there: English, or one loaded before", async () => {
    let loads = 0;
    startI18n({
      stored: null,
      preferred: "en",
      modules: modules({ "./locales/de.json": async () => (loads++, { default: german }) }),
    });
    const s = await switcher();
    const choose = async (code: string, name: string) => {
      await s.click(s.button());
      await s.click(s.option(code));
      await waitFor(() => expect(s.shown()).toMatchObject({ name, open: false }));
      expect(window.localStorage.getItem("kalvora-locale")).toBe(code);
    };
    await choose("de", "Deutsch");
    await choose("en", "English");
    await choose("de", "Deutsch");
    expect(loads).toBe(1);
    expect(s.bridge.invoked("set_locale")).toEqual([{ locale: "en" }, { locale: "de" }, { locale: "en" }, { locale: "de" }]);
  });

  it.each([
    ["fails to load", { "./locales/de.json": () => Promise.reject(new Error("chunk gone")) }],
    ["does not exist", { "./locales/de.json": undefined as never }],
  ])("a translation that %s changes nothing and leaves the list open", async (_c, overrides) => {
    startI18n({ stored: null, preferred: "en", modules: modules(overrides) });
    const s = await switcher();
    await s.click(s.button());
    await s.click(s.option("de"));
    await settle();
    expect(s.shown()).toMatchObject({ name: "English", open: true, active: ["English"] });
    expect(currentLanguage()).toBe("en");
    expect(window.localStorage.getItem("kalvora-locale")).toBeNull();
    expect(s.bridge.invoked("set_locale")).toEqual([{ locale: "en" }]);
  });

  it("a refused set_locale is logged with the [locale] tag: the page has switched and stored the choice", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = await switcher({ set_locale: rejectWith("write config: disk full") });
    await s.click(s.button());
    await s.click(s.option("de"));
    await waitFor(() => expect(s.shown()).toMatchObject({ name: "Deutsch", open: false }));
    expect(window.localStorage.getItem("kalvora-locale")).toBe("de");
    expect(s.view.container.textContent).not.toContain("disk full");
    await waitFor(() => expect(warn).toHaveBeenCalledWith("[locale]", "write config: disk full"));
    warn.mockRestore();
  });

  it("shows a language without a display name as its bare code", async () => {
    startI18n({ stored: null, preferred: "en" });
    const s = await switcher();
    await act(() => changeLanguage("xx"));
    await waitFor(() => expect(s.shown()).toMatchObject({ name: "xx", active: [] }));
  });

  it("a press outside closes the list, a press inside (on an entry) does not", async () => {
    const s = await switcher();
    await s.click(s.button());
    await act(() => void fireEvent.mouseDown(s.option("fr")));
    expect(s.shown().open).toBe(true);
    await act(() => void fireEvent.mouseDown(s.q(".sign-in-desc")!));
    expect(s.shown().open).toBe(false);
    // Closed already: a press outside changes nothing.
    await act(() => void fireEvent.mouseDown(s.q(".logo")!));
    expect(s.shown().open).toBe(false);
  });

  it("works from the keyboard: a keyboard click opens on the current entry, arrows move, Escape returns", async () => {
    const s = await switcher();
    const button = s.button();
    // No aria-haspopup: WebKit leaves the expanded state out of the tree beside it.
    expect([button.getAttribute("aria-haspopup"), button.getAttribute("aria-expanded")]).toEqual([null, "false"]);
    button.focus();
    // Enter or Space on a button is a click with no mouse detail.
    await act(() => void fireEvent.click(button, { detail: 0 }));
    const list = s.q(".lang-dropdown")!;
    expect([list.getAttribute("role"), list.getAttribute("aria-labelledby")]).toEqual(["listbox", button.id]);
    expect(document.activeElement?.textContent).toBe("English");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" }));
    expect([document.activeElement?.textContent, document.activeElement?.getAttribute("lang")]).toEqual(["中文（简体）", "zh"]);
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "End" }));
    expect(document.activeElement?.textContent).toBe("Filipino");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "Escape" }));
    expect([s.shown().open, document.activeElement]).toEqual([false, button]);

    await act(() => void fireEvent.keyDown(button, { key: "ArrowDown" }));
    expect(document.activeElement?.textContent).toBe("English");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" }));
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" }));
    expect(document.activeElement?.textContent).toBe("বাংলা"); // up from the first wraps to the last
  });

  it("a mouse click opens without moving the focus into the list", async () => {
    const s = await switcher();
    await act(() => void fireEvent.click(s.button(), { detail: 1 }));
    expect(s.shown().open).toBe(true);
    expect(s.q(".lang-dropdown")!.contains(document.activeElement)).toBe(false);
  });
});
