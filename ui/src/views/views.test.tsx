import { act, fireEvent, waitFor } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { startI18n } from "../i18n";
import type { AccountInfo } from "../state";
import { deferred, rejectWith } from "../test/fake-shell-bridge";
import { ACCOUNT, CALLBACK, mount, mounted, OPEN_URL, settle } from "../test/mount-app";

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});

const text = (el: Element | null | undefined) => el?.textContent ?? null;
// Busy buttons are marked disabled, not disabled: the attribute would take the focus away.
const markedDisabled = (el: Element | null | undefined) => el?.getAttribute("aria-disabled") === "true";

describe("signed-out view", () => {
  it("shows the description, both buttons around the divider, and the footer", async () => {
    const { q, qa } = await mounted({ auth_status: false });
    expect(qa("main.app > *").map((el) => el.className)).toEqual(["logo", "sign-in-desc", "sign-in-panel", "app-footer"]);
    expect(qa(".sign-in-panel > *").map((el) => `${el.tagName} ${el.className} ${el.textContent}`)).toEqual([
      "BUTTON btn-google Continue with Google",
      "DIV divider or",
      "BUTTON btn-email Sign in with email",
    ]);
    const google = q<HTMLButtonElement>(".btn-google")!;
    expect([google.type, q<HTMLButtonElement>(".btn-email")!.type]).toEqual(["button", "button"]);
    const mark = google.querySelector("svg")!;
    expect([mark.getAttribute("width"), mark.getAttribute("height"), mark.getAttribute("aria-hidden")]).toEqual(["16", "16", "true"]);
    expect([...mark.querySelectorAll("path")].map((p) => p.getAttribute("fill")).sort()).toEqual(
      ["#34A853", "#4285F4", "#EA4335", "#FBBC05"],
    );
    expect(text(q(".divider > span"))).toBe("or");
  });

  it.each([
    ["email", ".btn-email", "auth_login_url", "https://svc.test/api/auth/desktop/kalvora/callback"],
    ["google", ".btn-google", "auth_google_login_url", "https://svc.test/api/auth/desktop/google"],
  ])("the %s button opens its start page, then notes that the browser is open", async (_m, button, cmd, url) => {
    const opened = deferred<null>();
    const { bridge, q, store } = await mounted({ auth_status: false, [cmd]: url, [OPEN_URL]: () => opened.promise });
    q(button)!.focus();
    await act(() => void fireEvent.click(q(button)!));
    await waitFor(() => expect(bridge.invoked(OPEN_URL)).toEqual([{ url }]));
    // The pressed button keeps the focus, also Google's, put in anew with its new text.
    expect(document.activeElement).toBe(q(button));
    // A click while busy starts nothing.
    await act(() => void fireEvent.click(q(".btn-google")!));
    await act(() => void fireEvent.click(q(".btn-email")!));
    expect(bridge.invoked(cmd)).toHaveLength(1);
    // Busy until the browser has been asked: both disabled, Google's text changed.
    expect([markedDisabled(q(".btn-google")), markedDisabled(q(".btn-email"))]).toEqual([true, true]);
    expect(text(q(".btn-google"))).toBe("Opening browser…");

    await act(() => opened.resolve(null));
    await waitFor(() => expect(store.getState().signInBusy).toBe(false));
    expect(text(q(".sign-in-note"))).toBe("Browser opened — complete sign-in there and you'll return here automatically.");
    expect(q(".sign-in-error")).toBeNull();
    expect([markedDisabled(q(".btn-google")), text(q(".btn-google"))]).toEqual([false, "Continue with Google"]);
  });

  it.each([
    ["the start address", { auth_login_url: rejectWith("Command auth_login_url not found") }, "Command auth_login_url not found"],
    ["the opener", { auth_login_url: "https://svc.test/x", [OPEN_URL]: rejectWith("no default browser") }, "no default browser"],
  ])("a failing %s shows its error as it came and enables the buttons again", async (_c, answers, error) => {
    const { q, store } = await mounted({ auth_status: false, ...answers });
    // A note left from an earlier attempt goes with the failure.
    store.dispatch({ type: "sign-in-opened" });
    await act(() => void fireEvent.click(q(".btn-email")!));
    await waitFor(() => expect(text(q(".sign-in-error"))).toBe(error));
    expect(q(".sign-in-note")).toBeNull();
    expect(markedDisabled(q(".btn-email"))).toBe(false);
  });

  it("while a callback finishes, both buttons are disabled and Google's reads Opening browser…", async () => {
    const callback = deferred<null>();
    const { bridge, q } = await mounted({ auth_status: false, [CALLBACK]: () => callback.promise });
    await act(() => void bridge.emit("deep-link://new-url", ["kalvora://auth/callback?token=t"]));
    expect(text(q(".sign-in-note"))).toBe("Finishing sign-in…");
    expect([markedDisabled(q(".btn-google")), markedDisabled(q(".btn-email"))]).toEqual([true, true]);
    expect(text(q(".btn-google"))).toBe("Opening browser…");
    await act(() => callback.resolve(null));
    await waitFor(() => expect(q(".status-card")).not.toBeNull());
  });
});

describe("signed-in view", () => {
  it("shows the bar, logo, slogan, status card with hint and tray guide, account card and footer, in order", async () => {
    const { q, qa } = await mounted();
    expect(qa("main.app > *").map((el) => el.className)).toEqual([
      "topright-bar",
      "logo",
      "slogan",
      "status-card status-idle",
      "dictation-settings",
      "account-card",
      "app-footer",
    ]);
    expect(text(q(".slogan"))).toContain("Kalvora");
    expect(text(q(".hint"))).toBe("Hold Right Alt ▾ to record");
    expect(text(q(".tray-guide"))).toBe("Tray icon: IdleRecordingTranscribing");
    expect(qa<HTMLImageElement>(".tray-state > img.tray-icon").map((img) => [img.getAttribute("src"), img.alt])).toEqual([
      ["/tray-default.png", ""],
      ["/tray-recording.png", ""],
      ["/tray-transcribing.png", ""],
    ]);
    expect(qa(".app-footer > *").map((el) => el.className)).toEqual(["lang-switcher", "version"]);
    expect(text(q(".app-footer > .version"))).toBe("v0.1.0");
  });

  it.each(["hotkey-press", "hotkey-release", "transcription-result"])(
    "hides the hint and the tray guide while the status is not idle (%s)",
    async (event) => {
      const { bridge, q } = await mounted();
      await act(() => void bridge.emit(event, { success: true, text: "hi" }));
      expect([q(".hint"), q(".tray-guide")]).toEqual([null, null]);
    },
  );

  it("shows no account card and no user until the account has loaded", async () => {
    const account = deferred<AccountInfo>();
    const { q, qa, store } = mount({ get_account: () => account.promise });
    await waitFor(() => expect(store.getState().signedIn).toBe(true));
    expect(q(".account-card")).toBeNull();
    expect(qa(".topright-bar > *").map((el) => el.className)).toEqual(["btn-signout-topright"]);
    expect(text(q(".btn-signout-topright"))).toBe("Sign out");
    await act(() => account.resolve(ACCOUNT));
    await waitFor(() => expect(text(q(".topright-user"))).toBe("Ada"));
    expect(q(".account-card")).not.toBeNull();
  });

  it("signs out from the top-right button; a failure changes nothing", async () => {
    const { bridge, q, store } = await mounted({ auth_sign_out: rejectWith("keyring delete: locked") });
    await act(() => void fireEvent.click(q(".btn-signout-topright")!));
    await settle();
    expect(bridge.invoked("auth_sign_out")).toEqual([{}]);
    expect(q(".status-card")).not.toBeNull();
    expect(q(".sign-in-error")).toBeNull();

    bridge.answer("auth_sign_out", null);
    await act(() => void fireEvent.click(q(".btn-signout-topright")!));
    await waitFor(() => expect(q(".sign-in-panel")).not.toBeNull());
    expect(store.getState()).toMatchObject({ signedIn: false, account: null });
    expect([q(".sign-in-note"), q(".sign-in-error")]).toEqual([null, null]);
  });
});

describe("account card", () => {
  const card = async (account: Partial<AccountInfo>) => {
    const page = await mounted({ get_account: { ...ACCOUNT, ...account } });
    const fill = page.q(".usage-bar > .usage-bar-fill");
    return {
      ...page,
      user: page.q(".topright-user") ? text(page.q(".topright-user")) : null,
      email: text(page.q(".account-row > .account-email")),
      usage: text(page.q(".account-usage")),
      width: fill?.getAttribute("style"),
    };
  };

  it.each([
    // usageMinutes, limitMinutes, usage text, fill width
    [12.5, 60, "13 / 60 min used this month", "width: 20.833333333333336%;"],
    [12.49, 60, "12 / 60 min used this month", "width: 20.816666666666666%;"],
    [3, 0, "3 / 0 min used this month", "width: 0%;"],
    [45, 30, "45 / 30 min used this month", "width: 100%;"],
    [30, 30, "30 / 30 min used this month", "width: 100%;"],
    [0, 30, "0 / 30 min used this month", "width: 0%;"],
    [0.5, 2.5, "1 / 2.5 min used this month", "width: 20%;"],
    [1e-7, 600, "0 / 600 min used this month", "width: 1.6666666666666667e-8%;"],
    [-2, 30, "-2 / 30 min used this month", "width: 0%;"],
  ])("usage %s of %s reads %j with the fill at %j", async (usageMinutes, limitMinutes, usage, width) => {
    const page = await card({ usageMinutes, limitMinutes });
    expect([page.usage, page.width]).toEqual([usage, width]);
  });

  it.each([
    // name, email, top-right user, card's first line
    ["Ada", "ada@example.com", "Ada", "ada@example.com"],
    [null, "ada@example.com", "ada@example.com", "ada@example.com"],
    ["", "ada@example.com", "ada@example.com", "ada@example.com"],
    ["Ada", null, "Ada", "Ada"],
    ["Ada", "", "Ada", "Ada"],
    [null, null, null, ""],
  ])("name %j and e-mail %j show %j top right and %j in the card", async (name, email, user, first) => {
    const page = await card({ name, email });
    expect([page.user, page.email]).toEqual([user, first]);
  });

  it.each([
    // plan, planLabel, badge classes, button
    ["free", "Free", "account-plan plan-free", "btn-upgrade"],
    ["pro", "Free", "account-plan plan-pro", "account-actions"],
    ["premium", "Premium", "account-plan plan-premium", "account-actions"],
    ["", "Free", "account-plan plan-", "account-actions"],
    ["Free", "Free", "account-plan plan-Free", "account-actions"],
  ])("plan %j shows the badge %j and the %s", async (plan, planLabel, badge, action) => {
    const page = await card({ plan, planLabel });
    const el = page.q(".account-row > .account-plan")!;
    expect([el.className, el.textContent]).toEqual([badge, planLabel]);
    expect(page.qa(".account-card > *").map((e) => e.className)).toEqual(["account-row", "account-usage", "usage-bar", action]);
    const button = page.q<HTMLButtonElement>(action === "btn-upgrade" ? ".btn-upgrade" : ".account-actions > .btn-manage")!;
    expect(button.textContent).toBe(action === "btn-upgrade" ? "Upgrade to Premium" : "Manage subscription");
  });

  it.each([".btn-upgrade", ".btn-manage"])("%s opens the plans page; a failing opener shows nothing", async (button) => {
    const page = await card({ plan: button === ".btn-upgrade" ? "free" : "premium" });
    page.bridge.answer(OPEN_URL, rejectWith("no default browser"));
    await act(() => void fireEvent.click(page.q(button)!));
    await settle();
    expect(page.bridge.invoked(OPEN_URL)).toEqual([{ url: ACCOUNT.manageUrl }]);
    expect(page.view.container.textContent).not.toContain("no default browser");
  });

  it("follows each dictation's refreshed usage", async () => {
    const page = await card({ usageMinutes: 6, limitMinutes: 60 });
    page.bridge.answer("get_account", { ...ACCOUNT, usageMinutes: 30, limitMinutes: 60 });
    await act(() => void page.bridge.emit("transcription-result", { success: true, text: "hi" }));
    await waitFor(() => expect(text(page.q(".account-usage"))).toBe("30 / 60 min used this month"));
    expect(page.q(".usage-bar-fill")!.getAttribute("style")).toBe("width: 50%;");
  });
});

describe("texts follow the language", () => {
  it("shows the start language's texts that arrive before the view has subscribed to changes", async () => {
    const load = deferred<unknown>();
    const start = startI18n({ stored: "de", modules: { "./locales/de.json": () => load.promise } });
    const { q } = mount({ auth_status: false });
    // Right after the view's first render, before its effects have run.
    await waitFor(() => expect(text(q(".sign-in-desc"))).toBe("Sign in to start transcribing speech into any text field."));
    load.resolve({ default: { signIn: { description: "Melde dich an." } } });
    await start.ready;
    await waitFor(() => expect(text(q(".sign-in-desc"))).toBe("Melde dich an."));
  });

  it("shows the sign-in notes in the language chosen after them, and the core's error as it came", async () => {
    const german = { signIn: { browserOpened: "Browser geöffnet.", finishing: "Anmeldung wird abgeschlossen…" } };
    startI18n({ stored: null, preferred: "en", modules: { "./locales/de.json": async () => ({ default: german }) } });
    const callback = deferred<null>();
    const { bridge, q } = await mounted({
      auth_status: false,
      auth_login_url: "https://svc.test/x",
      [OPEN_URL]: null,
      [CALLBACK]: () => callback.promise,
    });
    const choose = async (code: string) => {
      await act(() => void fireEvent.click(q(".lang-switcher-btn")!));
      await act(() => void fireEvent.click(q(`.lang-option[lang="${code}"]`)!));
      await waitFor(() => expect(q(".lang-dropdown")).toBeNull());
    };

    await act(() => void fireEvent.click(q(".btn-email")!));
    await waitFor(() => expect(text(q(".sign-in-note"))).toBe("Browser opened — complete sign-in there and you'll return here automatically."));
    await choose("de");
    expect(text(q(".sign-in-note"))).toBe("Browser geöffnet.");

    await act(() => void bridge.emit("deep-link://new-url", ["kalvora://auth/callback?token=t"]));
    expect(text(q(".sign-in-note"))).toBe("Anmeldung wird abgeschlossen…");
    await choose("en");
    expect(text(q(".sign-in-note"))).toBe("Finishing sign-in…");

    await act(() => callback.reject("invalid callback url: missing token"));
    await waitFor(() => expect(text(q(".sign-in-error"))).toBe("invalid callback url: missing token"));
    await choose("de");
    expect(text(q(".sign-in-error"))).toBe("invalid callback url: missing token");
    expect(q(".sign-in-note")).toBeNull();
  });

  it("turns the hint and the tray guide right to left only while Arabic texts are shown", async () => {
    const arabic = { hint: { hold: "اضغط مع الاستمرار على", toRecord: "للتسجيل" }, tray: { guide: "أيقونة علبة النظام:" } };
    const lines = (q: (selector: string) => HTMLElement | null) =>
      [".hint", ".tray-guide", ".hotkey-picker"].map((selector) => q(selector)?.getAttribute("dir"));
    const load = deferred<unknown>();
    const start = startI18n({ stored: "ar", modules: { "./locales/ar.json": () => load.promise } });
    const { q } = await mounted();
    // Still the English texts: they read left to right.
    expect(lines(q)).toEqual(["ltr", "ltr", "ltr"]);
    await act(async () => {
      load.resolve({ default: arabic });
      await start.ready;
    });
    expect(text(q(".hint"))).toBe("اضغط مع الاستمرار على Right Alt ▾ للتسجيل");
    expect(lines(q)).toEqual(["rtl", "rtl", "ltr"]);

    // A translation that never arrives leaves English, left to right, under the code "he".
    await act(() => startI18n({ stored: "he", modules: { "./locales/he.json": () => Promise.reject(new Error("gone")) } }).ready);
    expect(text(q(".hint"))).toBe("Hold Right Alt ▾ to record");
    expect(lines(q)).toEqual(["ltr", "ltr", "ltr"]);
  });

  it("in German every text is German except the upgrade button, which stays English", async () => {
    const german = {
      status: { idle: "Bereit" },
      hint: { hold: "Halte", toRecord: "zum Aufnehmen" },
      app: { signOut: "Abmelden" },
      account: { usage: "{{used}} / {{limit}} Min. diesen Monat genutzt", manage: "Abo verwalten" },
      slogan: "Kalvora erkennt 99 Sprachen.",
      tray: { guide: "Tray-Symbol:", idle: "Bereit", recording: "Aufnahme", transcribing: "Transkription" },
    };
    await startI18n({ stored: "de", modules: { "./locales/de.json": async () => ({ default: german }) } }).ready;
    const { q } = await mounted();
    expect(text(q(".status-text"))).toBe("Bereit");
    expect(text(q(".hint"))).toBe("Halte Right Alt ▾ zum Aufnehmen");
    expect(text(q(".btn-signout-topright"))).toBe("Abmelden");
    expect(text(q(".account-usage"))).toBe("13 / 60 Min. diesen Monat genutzt");
    expect(text(q(".btn-upgrade"))).toBe("Upgrade to Premium");
  });
});
