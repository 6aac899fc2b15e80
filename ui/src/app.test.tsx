import { act, render, waitFor } from "@testing-library/preact";
import { render as preactRender } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./app";
import { startI18n } from "./i18n";
import type { AccountInfo } from "./state";
import { createStore } from "./store";
import { deferred, FakeShellBridge, rejectWith, type Answer } from "./test/fake-shell-bridge";
import { ACCOUNT, CALLBACK, firstDisplayDone, GET_CURRENT, mount, settle, SIGNED_IN } from "./test/mount-app";

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("first display", () => {
  it("starts every call at once, in order, without waiting for an answer", async () => {
    const auth = deferred<boolean>();
    const { bridge, view } = mount({
      auth_status: () => auth.promise,
      get_hotkey: () => new Promise(() => {}),
      set_locale: () => new Promise(() => {}),
      [GET_CURRENT]: () => new Promise(() => {}),
    });

    expect(bridge.calls).toEqual([
      { kind: "invoke", name: "auth_status", args: {} },
      { kind: "invoke", name: "get_hotkey", args: {} },
      { kind: "invoke", name: "set_locale", args: { locale: "en" } },
      { kind: "invoke", name: GET_CURRENT, args: {} },
      { kind: "listen", name: "deep-link://new-url" },
      { kind: "listen", name: "hotkey-bound" },
      { kind: "listen", name: "hotkey-press" },
      { kind: "listen", name: "hotkey-release" },
      { kind: "listen", name: "transcription-result" },
      { kind: "listen", name: "auth-changed" },
      { kind: "invoke", name: "plugin:updater|check", args: {} },
      { kind: "invoke", name: "get_dictations", args: {} },
      { kind: "listen", name: "dictations-changed" },
    ]);
    // Until "auth_status" answers, the page is the logo alone.
    expect(view.container.innerHTML).toBe(
      '<main class="app"><h1 class="logo"><span class="logo-lead">Kal</span><span class="logo-tail">vora</span></h1></main>',
    );

    await act(() => auth.resolve(true));
    await waitFor(() => expect(bridge.invoked("get_account")).toEqual([{}]));
    expect(document.documentElement.dataset.firstDisplay).toBeUndefined();
  });

  it("asks before the loading view is painted, not a frame later", () => {
    // No act() here: it would run every effect at once and hide the difference.
    const bridge = new FakeShellBridge({ ...SIGNED_IN, auth_status: () => new Promise(() => {}) }).install();
    const container = document.createElement("div");
    preactRender(<App store={createStore()} />, container);
    expect(bridge.invoked("auth_status")).toEqual([{}]);
    expect(container.querySelector("main.app > h1.logo")).not.toBeNull();
    preactRender(null, container);
  });

  it("sends the start language, not the language whose texts are shown", async () => {
    startI18n({ stored: "de", modules: {} });
    const { bridge } = mount();
    await firstDisplayDone();
    expect(bridge.invoked("set_locale")).toEqual([{ locale: "de" }]);
  });

  it.each([
    ["true", true, "signed-in"],
    ["false", false, "signed-out"],
    ["a rejection", rejectWith("keyring get: the secret store is locked"), "signed-out"],
  ])("auth_status answering %s shows the %s view", async (_answer, answer, expected) => {
    const { bridge, q } = mount({ auth_status: answer });
    await firstDisplayDone();

    expect(q("main.app > h1.logo")?.textContent).toBe("Kalvora");
    expect(q("main.app > .app-footer > span.version")?.textContent).toBe("v0.1.0");
    if (expected === "signed-in") {
      expect(q(".status-card.status-idle .status-text")?.textContent).toBe("Ready");
      expect(q(".sign-in-panel")).toBeNull();
      expect(bridge.invoked("get_account")).toEqual([{}]);
    } else {
      expect(q(".sign-in-panel")).not.toBeNull();
      expect(q(".sign-in-desc")?.textContent).toBe("Sign in to start transcribing speech into any text field.");
      expect(q(".status-card")).toBeNull();
      expect(bridge.invoked("get_account")).toEqual([]);
    }
  });

  it("takes the account, or warns with the [account] tag and keeps none", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const ok = mount();
    await firstDisplayDone();
    expect(ok.store.getState().account).toEqual(ACCOUNT);
    expect(warn).not.toHaveBeenCalled();
    ok.view.unmount();
    delete document.documentElement.dataset.firstDisplay;

    const failing = mount({ get_account: rejectWith("request failed: connection refused") });
    await firstDisplayDone();
    expect(warn).toHaveBeenCalledWith("[account]", "request failed: connection refused");
    expect(failing.store.getState().account).toBeNull();
    expect(failing.q(".status-card")).not.toBeNull();
  });

  it.each([
    ["a stored key", { vk: 112 }, 112],
    ["a failure", rejectWith("boom"), 165],
    ["an answer without vk", {}, 165],
  ])("get_hotkey with %s leaves hotkeyVk at %s", async (_case, answer, vk) => {
    const { store } = mount({ get_hotkey: answer, set_locale: rejectWith("write config: read-only") });
    await firstDisplayDone();
    expect(store.getState().hotkeyVk).toBe(vk);
  });

  it("marks the first display done only when what the calls led to has settled too", async () => {
    const account = deferred<AccountInfo>();
    const { store } = mount({ get_account: () => account.promise });
    await waitFor(() => expect(store.getState().signedIn).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(document.documentElement.dataset.firstDisplay).toBeUndefined();
    await act(() => account.resolve(ACCOUNT));
    await firstDisplayDone();
  });

  it("works in a plain browser: no bridge, signed-out view, done", async () => {
    const store = createStore();
    const view = render(<App store={store} />);
    await firstDisplayDone();
    expect(view.container.querySelector(".sign-in-panel")).not.toBeNull();
  });
});

describe("sign-in callback", () => {
  it("handles the last start URL: finishing note, then signed in with the account", async () => {
    const callback = deferred<null>();
    const { bridge, store, q } = mount({
      auth_status: false,
      [GET_CURRENT]: ["kalvora://auth/callback?token=first", "kalvora://auth/callback?token=last"],
      [CALLBACK]: () => callback.promise,
    });
    await waitFor(() => expect(q(".sign-in-note")?.textContent).toBe("Finishing sign-in…"));
    expect(bridge.invoked(CALLBACK)).toEqual([{ url: "kalvora://auth/callback?token=last" }]);
    expect(store.getState().signInBusy).toBe(true);
    expect(q(".sign-in-error")).toBeNull();
    // The start callback belongs to the first display.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(document.documentElement.dataset.firstDisplay).toBeUndefined();

    await act(() => callback.resolve(null));
    await firstDisplayDone();
    expect(q(".status-card")).not.toBeNull();
    expect(store.getState()).toMatchObject({ signedIn: true, signInBusy: false, signInNote: null, account: ACCOUNT });
  });

  it.each([
    ["an empty list", []],
    ["null", null],
    ["a failure", rejectWith("Command plugin:deep-link|get_current not allowed by ACL")],
  ])("does nothing with %s from the start query", async (_case, answer) => {
    const { bridge, q } = mount({ auth_status: false, [GET_CURRENT]: answer });
    await firstDisplayDone();
    expect(bridge.invoked(CALLBACK)).toEqual([]);
    expect(q(".sign-in-note")).toBeNull();
    expect(q(".sign-in-error")).toBeNull();
  });

  it("handles the last URL of every non-empty new-url list and ignores an empty one", async () => {
    const { bridge, q } = mount({ auth_status: false, [CALLBACK]: null });
    await firstDisplayDone();

    await act(() => void bridge.emit("deep-link://new-url", []));
    expect(bridge.invoked(CALLBACK)).toEqual([]);

    await act(() => void bridge.emit("deep-link://new-url", ["kalvora://a", "kalvora://b"]));
    await waitFor(() => expect(q(".status-card")).not.toBeNull());
    expect(bridge.invoked(CALLBACK)).toEqual([{ url: "kalvora://b" }]);
  });

  it("shows a failed callback's error as it came; signed in, the view stays", async () => {
    const { bridge, store, q } = mount({ auth_status: false, [CALLBACK]: rejectWith("invalid callback url: missing token") });
    await firstDisplayDone();
    await act(() => void bridge.emit("deep-link://new-url", ["kalvora://auth/callback"]));
    await waitFor(() => expect(q(".sign-in-error")?.textContent).toBe("invalid callback url: missing token"));
    expect(q(".sign-in-note")).toBeNull();
    expect(store.getState().signInBusy).toBe(false);

    // A link refused while signed in leaves the signed-in view and the account.
    const signed = mount({ [CALLBACK]: rejectWith("already signed in") });
    await firstDisplayDone();
    expect(signed.q(".status-card")).not.toBeNull();
    await act(() => void signed.bridge.emit("deep-link://new-url", ["kalvora://auth/callback?token=OTHER"]));
    await waitFor(() => expect(signed.bridge.invoked(CALLBACK)).toHaveLength(1));
    await waitFor(() => expect(signed.store.getState().signInBusy).toBe(false));
    expect(signed.store.getState()).toMatchObject({ signedIn: true, account: ACCOUNT });
    expect(signed.q(".status-card")).not.toBeNull();
  });

  it("lets the later of auth_status and the start callback decide the view", async () => {
    const auth = deferred<boolean>();
    const { store } = mount({
      auth_status: () => auth.promise,
      [GET_CURRENT]: ["kalvora://auth/callback?token=t"],
      [CALLBACK]: null,
    });
    await waitFor(() => expect(store.getState().signedIn).toBe(true));
    await act(() => auth.resolve(false));
    await firstDisplayDone();
    expect(store.getState().signedIn).toBe(false);
  });
});

// jsdom's focus() leaves a zero-delay timer of its own behind (its selection
// bookkeeping); only the page's timers are counted.
function pageTimerCount(): number {
  vi.advanceTimersByTime(0);
  return vi.getTimerCount();
}

describe("status card", () => {
  async function signedIn(answers: Record<string, Answer> = {}) {
    const page = mount(answers);
    await firstDisplayDone();
    vi.useFakeTimers();
    const card = () => {
      const el = page.q(".status-card");
      return { className: el?.className, text: el?.querySelector("p.status-text")?.textContent };
    };
    const emit = (event: string, payload: unknown = null) => act(() => void page.bridge.emit(event, payload));
    const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
    return { ...page, card, emit, advance, settle };
  }

  const hundred = "a".repeat(100);
  it.each([
    ["hotkey-press", null, "recording", "Recording…"],
    ["hotkey-release", null, "uploading", "Transcribing…"],
    ["transcription-result", { success: true, text: hundred }, "success", hundred],
    ["transcription-result", { success: true, text: `${hundred}b` }, "success", `${hundred}…`],
    // A character of two units that straddles the cut is left out whole.
    ["transcription-result", { success: true, text: `${"a".repeat(99)}😀` }, "success", `${"a".repeat(99)}…`],
    ["transcription-result", { success: true, text: "" }, "success", ""],
    ["transcription-result", { success: false, text: "", error: "no audio captured" }, "error", "no audio captured"],
    ["transcription-result", { success: false, text: "", error: null }, "error", "Unknown error"],
    ["transcription-result", { success: false, text: "" }, "error", "Unknown error"],
    ["transcription-result", { success: false, text: "", error: "" }, "error", ""],
  ])("%s with %j shows status-%s with %j", async (event, payload, status, text) => {
    const page = await signedIn();
    await page.emit(event, payload);
    expect(page.card()).toEqual({ className: `status-card status-${status}`, text });
  });

  it("returns to Ready 4000 ms after a result, and a new result restarts the wait", async () => {
    const page = await signedIn();
    await page.emit("transcription-result", { success: true, text: "first" });
    await page.advance(3000);
    await page.emit("transcription-result", { success: false, text: "", error: "request failed: 500" });
    await page.advance(3999);
    expect(page.card()).toEqual({ className: "status-card status-error", text: "request failed: 500" });
    await page.advance(1);
    expect(page.card()).toEqual({ className: "status-card status-idle", text: "Ready" });
    expect(pageTimerCount()).toBe(0);
  });

  it.each(["hotkey-press", "hotkey-release"])("%s cancels a pending return to Ready", async (event) => {
    const page = await signedIn();
    await page.emit("transcription-result", { success: true, text: "hello" });
    await page.advance(1000);
    await page.emit(event);
    await page.advance(10_000);
    expect(page.store.getState().status).toBe(event === "hotkey-press" ? "recording" : "uploading");
  });

  it("auth-changed signs out, resets the status and the sign-in lines, and cancels the reset", async () => {
    const page = await signedIn({ [CALLBACK]: rejectWith("invalid callback url: state mismatch") });
    await page.emit("deep-link://new-url", ["kalvora://auth/callback"]);
    await page.settle();
    // Kept for the sign-in view; the signed-in view stays.
    expect(page.store.getState().signInError).toBe("invalid callback url: state mismatch");
    expect(page.q(".status-card")).not.toBeNull();
    await page.emit("hotkey-press");
    await page.emit("transcription-result", { success: true, text: "hello" });

    await page.emit("auth-changed");
    expect(pageTimerCount()).toBe(0);
    expect(page.q(".sign-in-panel")).not.toBeNull();
    expect(page.q(".sign-in-error")).toBeNull();
    expect(page.store.getState()).toMatchObject({
      signedIn: false,
      status: "idle",
      statusText: "",
      signInBusy: false,
      signInNote: null,
      signInError: null,
      account: ACCOUNT,
    });
  });

  it("refreshes the account after a successful result only, and silently keeps it when that fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const page = await signedIn();
    const updated = { ...ACCOUNT, usageMinutes: 14 };
    page.bridge.answer("get_account", updated);

    await page.emit("transcription-result", { success: false, text: "", error: "x" });
    expect(page.bridge.invoked("get_account")).toHaveLength(1);

    await page.emit("transcription-result", { success: true, text: "hi" });
    await page.settle();
    expect(page.bridge.invoked("get_account")).toHaveLength(2);
    expect(page.store.getState().account).toEqual(updated);

    page.bridge.answer("get_account", rejectWith("request failed: offline"));
    await page.emit("transcription-result", { success: true, text: "again" });
    await page.settle();
    expect(page.bridge.invoked("get_account")).toHaveLength(3);
    expect(page.store.getState().account).toEqual(updated);
    expect(warn).not.toHaveBeenCalled();
  });
});

describe("teardown", () => {
  it("ends every subscription and the pending reset when the page goes away", async () => {
    const { bridge, store, view } = mount();
    await firstDisplayDone();
    vi.useFakeTimers();
    await act(() => void bridge.emit("transcription-result", { success: true, text: "hi" }));
    expect(pageTimerCount()).toBe(1);

    view.unmount();
    expect(pageTimerCount()).toBe(0);
    // The page's own and those of the microphone's components.
    expect([...bridge.unlistened].sort()).toEqual(
      [
        "auth-changed",
        "deep-link://new-url",
        "dictations-changed",
        "hotkey-bound",
        "hotkey-press",
        "hotkey-press",
        "hotkey-release",
        "microphone-missing",
        "microphones-changed",
        "recording-silent",
        "transcription-result",
      ],
    );
    expect(bridge.emit("hotkey-press")).toBe(0);
    expect(store.getState().status).toBe("success");
  });

  it("ends subscriptions that are confirmed only after the page went away", async () => {
    const bridge = new FakeShellBridge(SIGNED_IN).install();
    bridge.holdSubscriptions();
    const view = render(<App store={createStore()} />);
    view.unmount();
    expect(bridge.unlistened).toEqual([]);

    await act(() => bridge.releaseSubscriptions());
    await waitFor(() => expect(bridge.unlistened).toHaveLength(7));
    expect(bridge.emit("auth-changed")).toBe(0);
    expect(document.documentElement.dataset.firstDisplay).toBeUndefined();
  });
});
