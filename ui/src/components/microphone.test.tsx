import { act, fireEvent, waitFor } from "@testing-library/preact";
import { beforeEach, describe, expect, it } from "vitest";
import { changeLanguage, loadTranslation, startI18n } from "../i18n";
import { rejectWith } from "../test/fake-shell-bridge";
import { mounted, settle } from "../test/mount-app";

const MICS = [
  { id: "alsa_input.usb-yeti", name: "Yeti Stereo Microphone", default: false },
  { id: "alsa_input.pci-analog", name: "Built-in Audio Analog Stereo", default: true },
];

const text = (el: Element | null) => el?.textContent ?? null;

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});

async function openPicker(q: (s: string) => HTMLElement | null) {
  await act(() => void fireEvent.click(q(".mic-picker-btn")!));
}

describe("microphone picker", () => {
  it("offers the desktop's default first, then the devices by name, and records the choice", async () => {
    const page = await mounted({ get_microphones: MICS, get_microphone: "", set_microphone: null });
    const { bridge, q, qa } = page;
    await waitFor(() => expect(text(q(".mic-picker-current"))).toBe("Default (follows the desktop)"));
    await openPicker(q);
    expect(qa(".mic-dropdown > .mic-option").map((b) => [text(b), b.classList.contains("active")])).toEqual([
      ["Default (follows the desktop)", true],
      ["Yeti Stereo Microphone", false],
      ["Built-in Audio Analog Stereo", false],
    ]);

    await act(() => void fireEvent.click(qa(".mic-option")[1]!));
    await settle();
    expect(bridge.invoked("set_microphone")).toEqual([{ id: "alsa_input.usb-yeti" }]);
    expect(q(".mic-dropdown")).toBeNull();
    expect(text(q(".mic-picker-current"))).toBe("Yeti Stereo Microphone");

    // And back to the default, whose id is the empty string.
    await openPicker(q);
    await act(() => void fireEvent.click(qa(".mic-option")[0]!));
    await settle();
    expect(bridge.invoked("set_microphone").at(-1)).toEqual({ id: "" });
    expect(text(q(".mic-picker-current"))).toBe("Default (follows the desktop)");
  });

  it("keeps the list open on the core's choice when the settings file refuses", async () => {
    let held = "alsa_input.pci-analog";
    const { bridge, q, qa } = await mounted({
      get_microphones: MICS,
      get_microphone: () => held,
      set_microphone: rejectWith("write config: Read-only file system"),
    });
    await waitFor(() => expect(text(q(".mic-picker-current"))).toBe("Built-in Audio Analog Stereo"));
    await openPicker(q);
    held = "alsa_input.usb-yeti"; // the core took it for this run, the file did not
    await act(() => void fireEvent.click(qa(".mic-option")[1]!));
    await settle();
    expect(bridge.invoked("set_microphone")).toEqual([{ id: "alsa_input.usb-yeti" }]);
    expect(q(".mic-dropdown")).not.toBeNull();
    expect(text(q(".mic-picker-current"))).toBe("Yeti Stereo Microphone");
  });

  it("follows devices as they come and go; a chosen one unplugged stays chosen and shows as not connected", async () => {
    const { bridge, q, qa } = await mounted({ get_microphones: MICS, get_microphone: "alsa_input.usb-yeti" });
    await waitFor(() => expect(text(q(".mic-picker-current"))).toBe("Yeti Stereo Microphone"));

    await act(() => void bridge.emit("microphones-changed", [MICS[1]]));
    expect(text(q(".mic-picker-current"))).toBe("Yeti Stereo Microphone (not connected)");
    await openPicker(q);
    expect(qa(".mic-option").map(text)).toEqual(["Default (follows the desktop)", "Built-in Audio Analog Stereo"]);
    expect(qa(".mic-option.active")).toEqual([]);

    await act(() => void bridge.emit("microphones-changed", [...MICS, { id: "bluez_input.headset", name: "", default: false }]));
    expect(qa(".mic-option").map(text)).toEqual([
      "Default (follows the desktop)",
      "Yeti Stereo Microphone",
      "Built-in Audio Analog Stereo",
      "bluez_input.headset",
    ]);
    expect(text(q(".mic-picker-current"))).toBe("Yeti Stereo Microphone");
  });

  it("shows only the default where the core has no list", async () => {
    // A core without these commands answers "Command … not found".
    const { q, qa } = await mounted();
    await openPicker(q);
    expect(qa(".mic-option").map(text)).toEqual(["Default (follows the desktop)"]);
  });
});

describe("sounds switch", () => {
  it.each([
    [true, false],
    [false, true],
  ])("shows the setting (%s) and turns it to %s", async (stored, next) => {
    const { bridge, q } = await mounted({ get_sounds: stored, set_sounds: null });
    const button = () => q<HTMLButtonElement>("button.sounds-switch[role=switch]")!;
    const checked = () => button().getAttribute("aria-checked");
    await waitFor(() => expect(checked()).toBe(String(stored)));
    expect(text(button())).toBe("Sounds");
    await act(() => void fireEvent.click(button()));
    await settle();
    expect(bridge.invoked("set_sounds")).toEqual([{ on: next }]);
    expect(checked()).toBe(String(next));
  });

  it("shows what the core holds after a refusal", async () => {
    const { q } = await mounted({ get_sounds: true, set_sounds: rejectWith("invalid args") });
    const checked = () => q(".sounds-switch")!.getAttribute("aria-checked");
    await waitFor(() => expect(checked()).toBe("true"));
    await act(() => void fireEvent.click(q(".sounds-switch")!));
    await settle();
    expect(checked()).toBe("true");
  });
});

describe("input meter", () => {
  it("shows only while recording and follows the level the core reports", async () => {
    const { bridge, q } = await mounted();
    expect(q(".input-meter")).toBeNull();
    await act(() => void bridge.emit("hotkey-press"));
    const meter = () => q(".input-meter")!;
    expect(meter().getAttribute("aria-valuenow")).toBe("0");
    expect(meter().getAttribute("aria-label")).toBe("Input level");
    await waitFor(() => expect(bridge.emit("input-level", { level: 0 })).toBeGreaterThan(0));

    for (const [level, shown] of [
      [0.5, "50"],
      [0.123, "12"],
      [0, "0"],
      [7, "100"],
      [-1, "0"],
    ] as const) {
      await act(() => void bridge.emit("input-level", { level }));
      expect(meter().getAttribute("aria-valuenow"), String(level)).toBe(shown);
      expect(q<HTMLElement>(".input-meter-fill")!.style.width).toBe(`${shown}%`);
    }
    // A reading that is no number changes nothing.
    await act(() => void bridge.emit("input-level", { level: 0.4 }));
    await act(() => void bridge.emit("input-level", { level: "loud" }));
    expect(meter().getAttribute("aria-valuenow")).toBe("40");

    await act(() => void bridge.emit("hotkey-release"));
    expect(q(".input-meter")).toBeNull();
  });
});

describe("microphone notes", () => {
  it("say after a silent recording which microphone was silent, beside the result, until the next press", async () => {
    const { bridge, q } = await mounted();
    await act(() => void bridge.emit("hotkey-press"));
    await waitFor(() => expect(bridge.emit("recording-silent", { microphone: "Yeti Stereo Microphone" })).toBeGreaterThan(0));
    await act(() => void bridge.emit("hotkey-release"));
    expect(text(q(".mic-note-silent"))).toBe("Only silence came from Yeti Stereo Microphone. Is it muted?");
    await act(() => void bridge.emit("transcription-result", { success: true, text: "" }));
    expect(text(q(".mic-note-silent"))).toBe("Only silence came from Yeti Stereo Microphone. Is it muted?");

    // A spoken recording brings no note.
    await act(() => void bridge.emit("hotkey-press"));
    await act(() => void bridge.emit("hotkey-release"));
    expect(q(".mic-note")).toBeNull();

    // Without a sound server the microphone has no name.
    await act(() => void bridge.emit("hotkey-press"));
    await act(() => void bridge.emit("recording-silent", { microphone: "" }));
    expect(text(q(".mic-note-silent"))).toBe("Only silence came from the microphone. Is it muted?");
  });

  it("say that the chosen microphone was missing, in the current language", async () => {
    const { bridge, q } = await mounted();
    await act(() => void bridge.emit("hotkey-press"));
    await waitFor(() =>
      expect(bridge.emit("microphone-missing", { id: "alsa_input.usb-yeti", name: "Yeti Stereo Microphone" })).toBeGreaterThan(0),
    );
    expect(text(q(".mic-note-missing"))).toBe("Yeti Stereo Microphone is not connected; the default microphone was recorded instead.");
    await act(async () => {
      await loadTranslation("de");
      await changeLanguage("de");
    });
    expect(text(q(".mic-note-missing"))).toBe(
      "Yeti Stereo Microphone ist nicht verbunden; stattdessen wurde das Standardmikrofon aufgenommen.",
    );
  });
});

describe("microphone controls for a screen reader", () => {
  it.each([
    ["the default", MICS, "", "Microphone: Default (follows the desktop)"],
    ["a device by its name", MICS, "alsa_input.usb-yeti", "Microphone: Yeti Stereo Microphone"],
    ["an unplugged device", [MICS[1]], "alsa_input.usb-yeti", "Microphone: alsa_input.usb-yeti (not connected)"],
  ])("names the picker after what it chose: %s", async (_name, list, chosen, name) => {
    const { q } = await mounted({ get_microphones: list, get_microphone: chosen });
    await waitFor(() => expect(q(".mic-picker-btn")?.getAttribute("aria-label")).toBe(name));
    // With aria-haspopup WebKit leaves the expanded state out.
    expect([q(".mic-picker-btn")?.hasAttribute("aria-haspopup"), q(".mic-picker-btn")?.getAttribute("aria-expanded")]).toEqual([
      false,
      "false",
    ]);
  });

  it("opens from the keyboard as one Tab stop, chooses with the arrows, keeps the focus on the renamed button and closes when the focus leaves", async () => {
    const { bridge, q, qa } = await mounted({ get_microphones: MICS, get_microphone: "", set_microphone: null });
    await waitFor(() => expect(q(".mic-picker-btn")).not.toBeNull());
    act(() => q<HTMLElement>(".mic-picker-btn")!.focus());
    await act(() => void fireEvent.keyDown(q(".mic-picker-btn")!, { key: "ArrowDown" }));
    await settle();
    expect(q(".mic-picker-btn")?.getAttribute("aria-expanded")).toBe("true");
    expect(q(".mic-dropdown")?.getAttribute("aria-labelledby")).toBe(q(".mic-picker-btn")?.id);
    expect(qa(".mic-option").map((b) => b.tabIndex)).toEqual([-1, -1, -1]);
    expect(text(document.activeElement)).toBe("Default (follows the desktop)");
    await act(() => void fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" }));
    // Enter on an option is the button's own click.
    await act(() => void fireEvent.click(document.activeElement!));
    await settle();
    expect(bridge.invoked("set_microphone").at(-1)).toEqual({ id: "alsa_input.usb-yeti" });
    await waitFor(() => expect(document.activeElement?.getAttribute("aria-label")).toBe("Microphone: Yeti Stereo Microphone"));

    await act(() => void fireEvent.click(q(".mic-picker-btn")!));
    expect(q(".mic-dropdown")).not.toBeNull();
    await act(() => void fireEvent.focusOut(q(".mic-picker-btn")!, { relatedTarget: q(".sounds-switch") }));
    expect(q(".mic-dropdown")).toBeNull();
  });

  it("is a switch with its state", async () => {
    const { q } = await mounted({ get_sounds: false, set_sounds: null });
    await waitFor(() => expect(q(".sounds-switch")?.getAttribute("aria-checked")).toBe("false"));
    expect([q(".sounds-switch")?.getAttribute("role"), text(q(".sounds-switch"))]).toEqual(["switch", "Sounds"]);
    await act(() => void fireEvent.click(q(".sounds-switch")!));
    expect(q(".sounds-switch")?.getAttribute("aria-checked")).toBe("true");
  });

  it("exposes the meter as a named meter whose changes are not announced", async () => {
    const { bridge, q } = await mounted();
    await act(() => void bridge.emit("hotkey-press"));
    await waitFor(() => expect(bridge.emit("input-level", { level: 0.5 })).toBeGreaterThan(0));
    const meter = q(".input-meter")!;
    expect([meter.getAttribute("role"), meter.getAttribute("aria-label"), meter.getAttribute("aria-valuenow")]).toEqual([
      "meter",
      "Input level",
      "50",
    ]);
    expect(meter.closest("[aria-live], [role=status], [role=alert]")).toBeNull();
    expect(bridge.invoked("plugin:a11y|announce").map((a) => (a as { text: string }).text)).not.toContain("50");
  });

  it.each([
    ["microphone-missing", { id: "alsa_input.usb-yeti", name: "Yeti Stereo Microphone" }, "Yeti Stereo Microphone is not connected; the default microphone was recorded instead."],
    ["recording-silent", { microphone: "Yeti Stereo Microphone" }, "Only silence came from Yeti Stereo Microphone. Is it muted?"],
    ["recording-silent", { microphone: "" }, "Only silence came from the microphone. Is it muted?"],
  ])("announces the note of %s %j", async (event, payload, said) => {
    const { bridge } = await mounted();
    await act(() => void bridge.emit("hotkey-press"));
    await waitFor(() => expect(bridge.emit(event, payload)).toBeGreaterThan(0));
    await settle();
    expect(bridge.invoked("plugin:a11y|announce").map((a) => (a as { text: string }).text)).toContain(said);
  });
});
