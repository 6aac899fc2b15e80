import { act, fireEvent, waitFor } from "@testing-library/preact";
import { beforeEach, describe, expect, it } from "vitest";
import { HOTKEY_TABLE, keyLabel } from "../hotkeys";
import { startI18n } from "../i18n";
import { deferred, rejectWith } from "../test/fake-shell-bridge";
import { mounted, settle } from "../test/mount-app";

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});

async function picker(vk = 165, answers = {}) {
  const page = await mounted({ get_hotkey: { vk }, set_hotkey: null, ...answers });
  const key = () => page.q(".hint > .hotkey-picker > kbd.hotkey-clickable");
  const options = () => page.qa(".hotkey-picker > .hotkey-dropdown > button");
  const shown = () => ({
    key: key()?.textContent ?? null,
    open: page.q(".hotkey-dropdown") !== null,
    active: page.qa(".hotkey-option.active").map((b) => b.textContent),
  });
  const click = (el: Element | null) => act(() => void fireEvent.click(el!));
  const press = (el: Element | null) => act(() => void fireEvent.mouseDown(el!));
  const keyDown = (el: Element | null, key: string) => act(() => void fireEvent.keyDown(el!, { key }));
  return { ...page, key, options, shown, click, press, keyDown };
}

describe("key labels", () => {
  it.each([
    [165, "Right Alt"],
    [164, "Left Alt"],
    [163, "Right Ctrl"],
    [162, "Left Ctrl"],
    [161, "Right Shift"],
    [160, "Left Shift"],
    [20, "CapsLock"],
    [112, "F1"],
    [123, "F12"],
    [90, "Key(90)"],
    [124, "Key(124)"],
    [0, "Key(0)"],
  ])("%i reads %j", (vk, label) => {
    expect(keyLabel(vk)).toBe(label);
  });

  it("the table holds the 19 keys in their order", () => {
    expect(HOTKEY_TABLE.map((e) => e.vk)).toEqual([165, 164, 163, 162, 161, 160, 20, ...Array.from({ length: 12 }, (_, i) => 112 + i)]);
  });
});

describe("hotkey picker", () => {
  it("opens the list of 19 keys with the current one active, and closes on a second click", async () => {
    const p = await picker(112);
    expect(p.shown()).toEqual({ key: "F1 ▾", open: false, active: [] });
    await p.click(p.key());
    expect(p.shown()).toEqual({ key: "F1 ▾", open: true, active: ["F1"] });
    expect(p.options().map((b) => [b.className, b.getAttribute("type")])).toHaveLength(19);
    expect(p.options().map((b) => b.textContent)).toEqual(HOTKEY_TABLE.map((e) => e.label));
    await p.click(p.key());
    expect(p.shown().open).toBe(false);
  });

  it("shows a key outside the table as Key(90), with no entry active", async () => {
    const p = await picker(90);
    await p.click(p.key());
    expect(p.shown()).toEqual({ key: "Key(90) ▾", open: true, active: [] });
  });

  it("a chosen key is stored, then shown, and the list closes; the active one can be chosen again", async () => {
    const answer = deferred<null>();
    const p = await picker(165, { set_hotkey: () => answer.promise });
    await p.click(p.key());
    await p.click(p.options()[6]!);
    expect(p.bridge.invoked("set_hotkey")).toEqual([{ vk: 20 }]);
    // Nothing changes before the core has stored it.
    expect(p.shown()).toEqual({ key: "Right Alt ▾", open: true, active: ["Right Alt"] });
    await act(() => answer.resolve(null));
    await waitFor(() => expect(p.shown()).toEqual({ key: "CapsLock ▾", open: false, active: [] }));

    p.bridge.answer("set_hotkey", null);
    await p.click(p.key());
    await p.click(p.q(".hotkey-option.active"));
    await waitFor(() => expect(p.shown().open).toBe(false));
    expect(p.bridge.invoked("set_hotkey")).toEqual([{ vk: 20 }, { vk: 20 }]);
  });

  it("a refused key changes nothing and leaves the list open, without a message", async () => {
    const p = await picker(165, { set_hotkey: rejectWith("write config: read-only file system") });
    await p.click(p.key());
    await p.click(p.options()[7]!);
    await settle();
    expect(p.bridge.invoked("set_hotkey")).toEqual([{ vk: 112 }]);
    expect(p.shown()).toEqual({ key: "Right Alt ▾", open: true, active: ["Right Alt"] });
    expect(p.view.container.textContent).not.toContain("read-only");
  });

  it("a press outside closes the list, a press inside does not", async () => {
    const p = await picker();
    await p.click(p.key());
    await p.press(p.options()[3]!);
    await p.press(p.q(".hotkey-dropdown"));
    expect(p.shown().open).toBe(true);
    await p.press(p.q(".slogan"));
    expect(p.shown().open).toBe(false);
  });

  it("pressing on the language switcher closes the key list and its click toggles the language list", async () => {
    const p = await picker();
    await p.click(p.key());
    const switcher = p.q(".lang-switcher-btn")!;
    await p.press(switcher);
    await p.click(switcher);
    expect([p.shown().open, p.q(".lang-dropdown") !== null]).toEqual([false, true]);
  });

  it("stays open while the card is busy, where presses cannot close it, and shows again at idle", async () => {
    const p = await picker();
    await p.click(p.key());
    await act(() => void p.bridge.emit("hotkey-press"));
    expect(p.q(".hotkey-picker")).toBeNull();
    await p.press(p.q(".slogan"));
    expect(p.store.getState().hotkeyMenuOpen).toBe(true);
    await act(() => void p.bridge.emit("auth-changed"));
    expect(p.store.getState().hotkeyMenuOpen).toBe(true);
  });

  it("works from the keyboard: Enter opens on the current key, arrows move, Enter chooses, Escape closes", async () => {
    const p = await picker(164);
    const key = p.key()!;
    expect([key.getAttribute("role"), key.getAttribute("tabindex"), key.getAttribute("aria-expanded")]).toEqual(["button", "0", "false"]);
    key.focus();
    await p.keyDown(key, "Enter");
    const list = p.q(".hotkey-dropdown")!;
    expect([list.getAttribute("role"), list.getAttribute("aria-labelledby")]).toEqual(["listbox", key.id]);
    expect(key.getAttribute("aria-expanded")).toBe("true");
    expect(document.activeElement?.textContent).toBe("Left Alt");
    expect(p.options().map((o) => o.getAttribute("aria-selected"))).toEqual(HOTKEY_TABLE.map((e) => String(e.vk === 164)));

    await p.keyDown(document.activeElement, "ArrowDown");
    await p.keyDown(document.activeElement, "ArrowDown");
    expect(document.activeElement?.textContent).toBe("Left Ctrl");
    await p.keyDown(document.activeElement, "ArrowUp");
    await p.keyDown(document.activeElement, "ArrowUp");
    await p.keyDown(document.activeElement, "ArrowUp");
    expect(document.activeElement?.textContent).toBe("Right Alt");
    await p.keyDown(document.activeElement, "ArrowUp");
    expect(document.activeElement?.textContent).toBe("F12"); // wraps round
    await p.keyDown(document.activeElement, "Home");
    expect(document.activeElement?.textContent).toBe("Right Alt");

    await p.keyDown(document.activeElement, "Escape");
    expect([p.shown().open, document.activeElement]).toEqual([false, key]);

    await p.keyDown(key, " ");
    await p.keyDown(document.activeElement, "End");
    // A focused button is chosen with Enter or Space through its click.
    await p.click(document.activeElement);
    await waitFor(() => expect(p.shown()).toEqual({ key: "F12 ▾", open: false, active: [] }));
    expect(document.activeElement).toBe(p.key());
  });
});

// Where the desktop's global shortcuts decide the key, the hint shows the key
// that works: the one the desktop bound, not the choice it could not take.
describe("the key the desktop bound", () => {
  it.each([
    ["bound at start", { vk: 165, bound: "F9" }, "F9 ▾"],
    ["nothing bound yet", { vk: 165, bound: "" }, "Right Alt ▾"],
    ["the choice is the key", { vk: 165 }, "Right Alt ▾"],
    ["not a string", { vk: 112, bound: 9 }, "F1 ▾"],
  ])("%s", async (_name, answer, shown) => {
    const page = await mounted({ get_hotkey: answer });
    expect(page.q(".hint > .hotkey-picker > kbd.hotkey-clickable")?.textContent).toBe(shown);
  });

  it("follows the desktop's later bindings, and the list still marks the choice", async () => {
    const p = await picker(165);
    await act(() => void p.bridge.emit("hotkey-bound", { bound: "Ctrl+F10" }));
    expect(p.shown().key).toBe("Ctrl+F10 ▾");
    await p.click(p.key());
    expect(p.shown().active).toEqual(["Right Alt"]);
    await act(() => void p.bridge.emit("hotkey-bound", { bound: "" }));
    expect(p.shown().key).toBe("Right Alt ▾");
  });
});
