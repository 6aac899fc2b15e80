import { act, fireEvent, waitFor } from "@testing-library/preact";
import { beforeEach, describe, expect, it } from "vitest";
import { startI18n } from "../i18n";
import { deferred, rejectWith } from "../test/fake-shell-bridge";
import { mounted, settle } from "../test/mount-app";

const CHECK = "plugin:updater|check";
const INSTALL = "plugin:updater|download_and_install";
const RESTART = "plugin:process|restart";
const OFFER = { rid: 3, currentVersion: "0.1.0", version: "0.2.0", date: null, body: "Faster.", rawJson: {} };

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});

const banner = (q: (s: string) => HTMLElement | null) => {
  const el = q(".update-banner");
  const button = q(".btn-update") as HTMLButtonElement | null;
  // Marked disabled for assistive technology and clicks, not by the attribute
  // that would take the focus away; the name says what the button does.
  return el && button
    ? {
        text: el.querySelector("span")?.textContent,
        button: button.textContent,
        name: button.getAttribute("aria-label") ?? button.textContent,
        disabled: button.getAttribute("aria-disabled") === "true",
      }
    : null;
};

describe("update banner", () => {
  it.each([
    ["no update", null],
    ["a failing check", rejectWith("update check: the endpoint answered with status 500")],
    ["an answer that is no update", { version: 2 }],
  ])("%s shows nothing, in either view", async (_c, answer) => {
    for (const signedIn of [true, false]) {
      const { bridge, q, view } = await mounted({ auth_status: signedIn, [CHECK]: answer });
      expect(bridge.invoked(CHECK)).toEqual([{}]);
      expect(q(".update-banner")).toBeNull();
      view.unmount();
    }
  });

  it.each([true, false])("an offer comes first in the view (signed in: %s)", async (signedIn) => {
    const { qa, q } = await mounted({ auth_status: signedIn, [CHECK]: OFFER });
    expect(qa("main.app > *")[0]?.className).toBe("update-banner");
    expect(banner(q)).toEqual({ text: "v0.2.0 available", button: "Update", name: "Update to v0.2.0", disabled: false });
    expect(q<HTMLButtonElement>(".btn-update")!.type).toBe("button");
  });

  it("installs once on the first click, then restarts", async () => {
    const installed = deferred<null>();
    const { bridge, q, store } = await mounted({ [CHECK]: OFFER, [INSTALL]: () => installed.promise, [RESTART]: null });
    q(".btn-update")!.focus();
    await act(() => void fireEvent.click(q(".btn-update")!));
    expect(banner(q)).toEqual({ text: "v0.2.0 available", button: "Updating…", name: "Updating…", disabled: true });
    // The button is a new element (so that its name is read anew) and keeps the focus.
    expect(document.activeElement).toBe(q(".btn-update"));
    // A second click, or a second call past the disabled button, starts nothing.
    await act(() => void fireEvent.click(q(".btn-update")!));
    store.getState().pendingUpdate!.install();
    await settle();
    expect(bridge.invoked(INSTALL)).toEqual([{ rid: 3 }]);
    expect(bridge.invoked(RESTART)).toEqual([]);

    await act(() => installed.resolve(null));
    await waitFor(() => expect(bridge.invoked(RESTART)).toEqual([{}]));
    expect(bridge.invoked(INSTALL)).toHaveLength(1);
  });

  it.each([
    ["the install", { [INSTALL]: rejectWith("verify update: the update file does not match its signature") }, 0],
    ["the restart", { [INSTALL]: null, [RESTART]: rejectWith("restart: no such file") }, 1],
  ])("when %s fails the banner stays disabled, with no message", async (_c, answers, restarts) => {
    const { bridge, q, store } = await mounted({ [CHECK]: OFFER, ...answers });
    await act(() => void fireEvent.click(q(".btn-update")!));
    await settle();
    expect(bridge.invoked(RESTART)).toHaveLength(restarts);
    expect(banner(q)).toEqual({ text: "v0.2.0 available", button: "Updating…", name: "Updating…", disabled: true });
    expect(store.getState()).toMatchObject({ updating: true, pendingUpdate: { version: "0.2.0" } });
    expect(q(".sign-in-error")).toBeNull();
  });

  it("stays through sign-out and sign-in, and the check is made once", async () => {
    const { bridge, q } = await mounted({ [CHECK]: OFFER, auth_sign_out: null });
    await act(() => void fireEvent.click(q(".btn-signout-topright")!));
    await waitFor(() => expect(q(".sign-in-panel")).not.toBeNull());
    expect(banner(q)?.text).toBe("v0.2.0 available");
    expect(bridge.invoked(CHECK)).toHaveLength(1);
  });
});
