// What a screen-reader or keyboard-only user depends on: where the focus is
// after each change, names that follow their control, the pickers as one Tab
// stop that closes when the focus leaves, the document's language, and what
// is announced at each state of a dictation.
import { act, fireEvent, waitFor } from "@testing-library/preact";
import { beforeEach, describe, expect, it } from "vitest";
import { announcement } from "./announcements";
import { startI18n } from "./i18n";
import { initialState, type PageState } from "./state";
import { deferred } from "./test/fake-shell-bridge";
import { ANNOUNCE, CALLBACK, mounted } from "./test/mount-app";

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});

const active = () => document.activeElement as HTMLElement | null;
const name = (el: Element | null | undefined) => el?.getAttribute("aria-label") ?? el?.textContent ?? null;

const GERMAN = {
  status: { recording: "Aufnahme läuft…", transcribing: "Wird transkribiert…" },
  app: { signOut: "Abmelden" },
  a11y: {
    dictationKey: "Diktiertaste: {{key}}",
    language: "Sprache: {{language}}",
    transcribed: "Transkribiert: {{text}}",
    failed: "Diktat fehlgeschlagen: {{error}}",
  },
};
const modules = {
  "./locales/de.json": async () => ({ default: GERMAN }),
  "./locales/ar.json": async () => ({ default: { a11y: { language: "اللغة: {{language}}" } } }),
};

describe("announcements", () => {
  const at = (changes: Partial<PageState>): PageState => ({ ...initialState, signedIn: true, ...changes });
  it.each<[string, Partial<PageState>, Partial<PageState>, boolean, string | null]>([
    ["recording", {}, { status: "recording" }, false, "Recording…"],
    ["transcribing", { status: "recording" }, { status: "uploading" }, false, "Transcribing…"],
    ["a result", { status: "uploading" }, { status: "success", statusText: "hello" }, true, "Transcribed: hello"],
    ["an empty result", { status: "uploading" }, { status: "success", statusText: "" }, true, "Nothing was recognised"],
    ["a failure", { status: "uploading" }, { status: "error", statusText: "request failed: 500" }, true, "Dictation failed: request failed: 500"],
    // Two dictations that recognise the same text are two results.
    ["the same result again", { status: "success", statusText: "hi" }, { status: "success", statusText: "hi" }, true, "Transcribed: hi"],
    ["the return to Ready", { status: "success", statusText: "hi" }, { status: "idle" }, false, null],
    ["a change that is not the status", {}, { hotkeyVk: 120 }, false, null],
    ["a sign-in error", { signInBusy: true }, { signInError: "invalid callback url: missing token" }, false, "Sign-in failed: invalid callback url: missing token"],
    ["the browser opened", {}, { signInNote: { key: "signIn.browserOpened" } }, false, "Browser opened — complete sign-in there and you'll return here automatically."],
    ["the same note kept", { signInNote: { key: "signIn.finishing" } }, { signInNote: { key: "signIn.finishing" }, signInBusy: false }, false, null],
  ])("%s", (_what, before, after, resultArrived, said) => {
    expect(announcement(at(before), at(after), resultArrived)).toBe(said);
  });

  it("speaks each state of a dictation through the shell, in the page's language, and an error as it came", async () => {
    startI18n({ stored: null, preferred: "en", modules });
    const { bridge, q } = await mounted();
    const said = () => bridge.invoked(ANNOUNCE).map((args) => args?.text);
    await act(() => void fireEvent.click(q(".lang-switcher-btn")!));
    await act(() => void fireEvent.click(q('.lang-option[lang="de"]')!));
    await waitFor(() => expect(document.documentElement.lang).toBe("de"));
    await act(() => void bridge.emit("hotkey-press"));
    await act(() => void bridge.emit("hotkey-release"));
    await act(() => void bridge.emit("transcription-result", { success: true, text: "Hallo Welt" }));
    await act(() => void bridge.emit("hotkey-press"));
    await act(() => void bridge.emit("hotkey-release"));
    await act(() => void bridge.emit("transcription-result", { success: false, text: "", error: "request failed: status 500" }));
    expect(said()).toEqual([
      "Aufnahme läuft…",
      "Wird transkribiert…",
      "Transkribiert: Hallo Welt",
      "Aufnahme läuft…",
      "Wird transkribiert…",
      "Diktat fehlgeschlagen: request failed: status 500",
    ]);
  });
});

describe("focus at state changes", () => {
  it("waits on the status line while a dictation hides the key picker, and goes back to it", async () => {
    const { bridge, q } = await mounted();
    q(".hotkey-clickable")!.focus();
    await act(() => void bridge.emit("hotkey-press"));
    expect(q(".hotkey-clickable")).toBeNull();
    expect(active()).toBe(q(".status-text"));
    await act(() => void bridge.emit("hotkey-release"));
    expect(active()).toBe(q(".status-text"));
    await act(() => void bridge.emit("transcription-result", { success: true, text: "hi" }));
    await act(() => void bridge.emit("auth-changed"));
    // Signed out by the tray: the first sign-in button has it.
    expect(active()).toBe(q(".btn-google"));
  });

  it("leaves a focus that is elsewhere where it is", async () => {
    const { bridge, q } = await mounted();
    q(".btn-signout-topright")!.focus();
    await act(() => void bridge.emit("hotkey-press"));
    expect(active()).toBe(q(".btn-signout-topright"));
  });

  it("moves to the key picker after a sign-in and to the Google button after a sign-out", async () => {
    const callback = deferred<null>();
    const { bridge, q } = await mounted({ auth_status: false, [CALLBACK]: () => callback.promise, auth_sign_out: null });
    q(".btn-email")!.focus();
    await act(() => void bridge.emit("deep-link://new-url", ["kalvora://auth/callback?token=t"]));
    // Busy: both buttons are marked disabled and the focus stays.
    expect([q(".btn-google")!.getAttribute("aria-disabled"), q(".btn-email")!.getAttribute("aria-disabled")]).toEqual(["true", "true"]);
    expect(active()).toBe(q(".btn-email"));
    await act(() => callback.resolve(null));
    await waitFor(() => expect(active()).toBe(q(".hotkey-clickable")));
    await act(() => void fireEvent.click(q(".btn-signout-topright")!));
    await waitFor(() => expect(active()).toBe(q(".btn-google")));
  });
});

describe("names and language", () => {
  it("gives the key picker a new element named after the new key, keeping the focus on it", async () => {
    const { q } = await mounted({ set_hotkey: null });
    const before = q(".hotkey-clickable")!;
    expect([name(before), before.getAttribute("aria-expanded"), before.getAttribute("aria-haspopup")]).toEqual([
      "Dictation key: Right Alt",
      "false",
      null,
    ]);
    before.focus();
    await act(() => void fireEvent.keyDown(before, { key: "Enter" }));
    expect(q(".hotkey-clickable")!.getAttribute("aria-expanded")).toBe("true");
    await act(() => void fireEvent.keyDown(active()!, { key: "End" }));
    await act(() => void fireEvent.keyDown(active()!, { key: "ArrowUp" }));
    await act(() => void fireEvent.keyDown(active()!, { key: "ArrowUp" }));
    await act(() => void fireEvent.keyDown(active()!, { key: "ArrowUp" }));
    await act(() => void fireEvent.click(active()!));
    await waitFor(() => expect(name(q(".hotkey-clickable"))).toBe("Dictation key: F9"));
    expect(q(".hotkey-clickable")).not.toBe(before);
    expect(active()).toBe(q(".hotkey-clickable"));
  });

  it.each([
    ["de", "Sprache: Deutsch", "ltr"],
    ["ar", "اللغة: العربية", "rtl"],
  ])("puts the view in anew in %s, names the switcher after it, and marks the document's language", async (code, label, dir) => {
    startI18n({ stored: null, preferred: "en", modules });
    const { q } = await mounted();
    const signOut = q(".btn-signout-topright");
    q(".lang-switcher-btn")!.focus();
    await act(() => void fireEvent.click(q(".lang-switcher-btn")!, { detail: 0 }));
    await act(() => void fireEvent.click(q(`.lang-option[lang="${code}"]`)!));
    await waitFor(() => expect(name(q(".lang-switcher-btn"))).toBe(label));
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual([code, dir]);
    // Every element is new, so no stale name survives; the focus is on the switcher again.
    expect(q(".btn-signout-topright")).not.toBe(signOut);
    expect(active()).toBe(q(".lang-switcher-btn"));
  });

  it("marks the document English while a translation is still on its way", async () => {
    const load = deferred<unknown>();
    const start = startI18n({ stored: "de", modules: { "./locales/de.json": () => load.promise } });
    await mounted();
    expect(document.documentElement.lang).toBe("en");
    await act(async () => {
      load.resolve({ default: GERMAN });
      await start.ready;
    });
    expect(document.documentElement.lang).toBe("de");
  });
});

describe("the pickers' lists", () => {
  it.each([
    ["the key picker", ".hotkey-clickable", ".hotkey-dropdown", ".hotkey-picker"],
    ["the language switcher", ".lang-switcher-btn", ".lang-dropdown", ".lang-switcher"],
  ])("%s: one Tab stop, closed when the focus leaves, open while it moves inside", async (_what, trigger, list, outer) => {
    const { q, qa } = await mounted();
    q(trigger)!.focus();
    await act(() => void fireEvent.keyDown(q(trigger)!, { key: "ArrowDown" }));
    expect(q(list)).not.toBeNull();
    expect(qa(`${list} button`).map((b) => b.tabIndex)).toEqual(qa(`${list} button`).map(() => -1));

    // Within the control: stays open.
    const entry = qa(`${list} button`)[1]!;
    await act(() => void fireEvent.focusOut(active()!, { relatedTarget: entry }));
    expect(q(list)).not.toBeNull();
    // To another control (Tab): closes.
    await act(() => void fireEvent.focusOut(entry, { relatedTarget: q(".btn-signout-topright") }));
    expect(q(list)).toBeNull();

    // Tab out of the page (nowhere to go): closes too; a focus lost otherwise does not.
    await act(() => void fireEvent.keyDown(q(trigger)!, { key: "ArrowDown" }));
    await act(() => void fireEvent.focusOut(q(outer)!.querySelector("button.active, button")!, { relatedTarget: null }));
    expect(q(list)).not.toBeNull();
    await act(() => void fireEvent.keyDown(active()!, { key: "Unidentified", code: "Tab", shiftKey: true }));
    await act(() => void fireEvent.focusOut(active()!, { relatedTarget: null }));
    expect(q(list)).toBeNull();
  });
});
