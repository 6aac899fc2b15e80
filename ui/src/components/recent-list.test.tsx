import { act, fireEvent, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import german from "../i18n/locales/de.json";
import { startI18n } from "../i18n";
import type { DictationEntry } from "../state";
import { deferred, rejectWith } from "../test/fake-shell-bridge";
import { mounted, settle } from "../test/mount-app";
import { COPIED_MS, endedLabel, firstWords } from "./recent-list";

beforeEach(() => {
  startI18n({ stored: null, preferred: "en-US" });
});
afterEach(() => {
  vi.useRealTimers();
});

const SENT: DictationEntry = {
  id: "a",
  ended_at: "2027-01-04T21:37:00.123Z",
  seconds: 2.35,
  state: "sent",
  text: "Hello there",
  error: null,
};
const FAILED: DictationEntry = {
  id: "b",
  ended_at: "2027-01-04T21:30:00.000Z",
  seconds: 12,
  state: "failed",
  text: "",
  error: "HTTP 500 Internal Server Error: down",
};
const SENDING: DictationEntry = { ...FAILED, id: "c", state: "sending", error: null };

const items = (qa: (s: string) => HTMLElement[]) =>
  qa(".recent-item").map((li) => ({
    class: li.className,
    text: li.querySelector(".recent-text")?.textContent ?? null,
    error: li.querySelector(".recent-error")?.textContent ?? null,
    note: li.querySelector(".recent-note")?.textContent ?? null,
    length: li.querySelector(".recent-length")?.textContent ?? null,
    buttons: [...li.querySelectorAll("button")].map(
      (b) => `${b.className}${b.getAttribute("aria-disabled") === "true" ? " disabled" : ""} ${b.textContent}`,
    ),
  }));

describe("recent list", () => {
  it("shows the texts to copy and the kept recordings with their error, Retry and Discard, in the core's order", async () => {
    const { q, qa } = await mounted({ get_dictations: [SENT, FAILED, SENDING] });
    expect(q(".recent-title")?.textContent).toBe("Recent");
    expect(items(qa)).toEqual([
      { class: "recent-item recent-sent", text: "Hello there", error: null, note: null, length: "2.4 s", buttons: ["btn-copy Copy"] },
      {
        class: "recent-item recent-failed",
        text: null,
        error: "HTTP 500 Internal Server Error: down",
        note: "Not sent",
        length: "12 s",
        buttons: ["btn-retry Retry", "btn-discard Discard"],
      },
      {
        class: "recent-item recent-sending",
        text: null,
        error: null,
        note: "Sending…",
        length: "12 s",
        buttons: ["btn-retry disabled Retry", "btn-discard disabled Discard"],
      },
    ]);
    // Right below the status card, whose result it keeps.
    expect(qa("main.app > *").map((el) => el.className).slice(-5)).toEqual([
      "status-card status-idle",
      "recent-card",
      "dictation-settings",
      "account-card",
      "app-footer",
    ]);
  });

  it.each([
    ["nothing kept or sent", []],
    ["an answer that is no list", { id: "a" }],
    ["entries of another shape", [{ id: 5, ended_at: "x", state: "sent" }, { ...SENT, state: "lost" }]],
    ["a failed load", rejectWith("Command get_dictations not found")],
  ])("is not shown for %s", async (_name, answer) => {
    const { q } = await mounted({ get_dictations: answer });
    expect(q(".recent-card")).toBeNull();
  });

  it("follows dictations-changed, keeping the answer to the last load when two overlap", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [() => first.promise, () => second.promise];
    const { bridge, qa } = await mounted({ get_dictations: [] });
    bridge.answer("get_dictations", () => answers.shift()!());
    await act(() => void bridge.emit("dictations-changed"));
    await act(() => void bridge.emit("dictations-changed"));
    await act(() => second.resolve([FAILED]));
    await act(() => first.resolve([SENT]));
    await settle();
    expect(items(qa).map((i) => i.class)).toEqual(["recent-item recent-failed"]);
    expect(bridge.invoked("get_dictations")).toHaveLength(3);
  });

  it.each([
    ["sent", true],
    ["failed", false],
  ])("Retry sends the recording again; when it ends %s, the usage is read again: %s", async (state, reads) => {
    const { bridge, q } = await mounted({
      get_dictations: [FAILED],
      retry_dictation: (args: Record<string, unknown> | undefined) => ({ ...FAILED, id: args?.id, state }),
    });
    const accountReads = bridge.invoked("get_account").length;
    await act(() => void fireEvent.click(q(".btn-retry")!));
    await settle();
    expect(bridge.invoked("retry_dictation")).toEqual([{ id: "b" }]);
    expect(bridge.invoked("get_account").length - accountReads).toBe(reads ? 1 : 0);
  });

  it("Discard asks the core to remove the entry", async () => {
    const { bridge, q } = await mounted({ get_dictations: [FAILED], discard_dictation: null });
    await act(() => void fireEvent.click(q(".btn-discard")!));
    expect(bridge.invoked("discard_dictation")).toEqual([{ id: "b" }]);
  });

  it("Copy puts the text on the clipboard and says so for a moment; a refused copy says nothing", async () => {
    const { bridge, q } = await mounted({ get_dictations: [SENT], copy_text: null });
    vi.useFakeTimers();
    await act(() => void fireEvent.click(q(".btn-copy")!));
    await settle();
    expect(bridge.invoked("copy_text")).toEqual([{ text: "Hello there" }]);
    expect(q(".btn-copy")?.textContent).toBe("Copied");
    await act(() => void vi.advanceTimersByTime(COPIED_MS));
    expect(q(".btn-copy")?.textContent).toBe("Copy");

    bridge.answer("copy_text", rejectWith("copy: no display"));
    await act(() => void fireEvent.click(q(".btn-copy")!));
    await settle();
    expect(q(".btn-copy")?.textContent).toBe("Copy");
  });

  it("speaks the interface language, while the core's error text stays as it came", async () => {
    startI18n({ stored: "de", modules: { "./locales/de.json": async () => ({ default: german }) } });
    const { q } = await mounted({ get_dictations: [SENT, FAILED] });
    await waitFor(() => expect(q(".recent-title")?.textContent).toBe("Zuletzt"));
    expect([q(".btn-copy"), q(".btn-retry"), q(".btn-discard")].map((b) => b?.textContent)).toEqual([
      "Kopieren",
      "Erneut senden",
      "Verwerfen",
    ]);
    expect(q(".recent-length")?.textContent).toBe("2,4 s");
    expect(q(".recent-error")?.textContent).toBe("HTTP 500 Internal Server Error: down");
  });
});

describe("recent list for a screen reader", () => {
  const LONG: DictationEntry = { ...SENT, id: "d", text: "  one two three\nfour five six seven eight " };
  const said = (bridge: { invoked(c: string): unknown[] }) =>
    bridge.invoked("plugin:a11y|announce").map((a) => (a as { text: string }).text);

  it("names each button after the entry it acts on, and keeps a sending entry's buttons focusable", async () => {
    const { q, qa } = await mounted({ get_dictations: [SENT, LONG, FAILED, SENDING] });
    const at = endedLabel(FAILED.ended_at);
    expect(qa(".recent-item button").map((b) => [b.getAttribute("aria-label"), b.hasAttribute("disabled")])).toEqual([
      ["Copy: Hello there", false],
      ["Copy: one two three four five six…", false],
      [`Retry the dictation of ${at}`, false],
      [`Discard the dictation of ${at}`, false],
      [`Retry the dictation of ${at}`, false],
      [`Discard the dictation of ${at}`, false],
    ]);
    expect(q(".recent-card")?.getAttribute("aria-labelledby")).toBe(q(".recent-title")?.id);
  });

  it.each([
    ["", ""],
    ["word", "word"],
    ["a b c d e f", "a b c d e f"],
    ["a  b\tc d e f g", "a b c d e f…"],
  ])("firstWords(%j) is %j", (text, words) => {
    expect(firstWords(text)).toBe(words);
  });

  it("does nothing on a click of a sending entry's Retry or Discard", async () => {
    const { bridge, q } = await mounted({ get_dictations: [SENDING], retry_dictation: null, discard_dictation: null });
    await act(() => void fireEvent.click(q(".btn-retry")!));
    await act(() => void fireEvent.click(q(".btn-discard")!));
    expect([bridge.invoked("retry_dictation"), bridge.invoked("discard_dictation")]).toEqual([[], []]);
  });

  it.each([
    ["sent with a text", { state: "sent", text: "Hi again", error: null }, "Transcribed: Hi again"],
    ["sent with nothing recognised", { state: "sent", text: "", error: null }, "Nothing was recognised"],
    ["failed again", { state: "failed", text: "", error: "HTTP 502" }, "Sending again failed: HTTP 502"],
  ])("announces a retry that ended %s", async (_name, outcome, words) => {
    const { bridge, q } = await mounted({ get_dictations: [FAILED], retry_dictation: { ...FAILED, ...outcome } });
    await act(() => void fireEvent.click(q(".btn-retry")!));
    await settle();
    expect(said(bridge)).toContain(words);
  });

  it("announces a retry the core refused, and a copy", async () => {
    const { bridge, q } = await mounted({
      get_dictations: [SENT, FAILED],
      retry_dictation: rejectWith("no such dictation"),
      copy_text: null,
    });
    await act(() => void fireEvent.click(q(".btn-retry")!));
    await act(() => void fireEvent.click(q(".btn-copy")!));
    await settle();
    expect(said(bridge)).toEqual(["Sending again failed: no such dictation", "Copied to the clipboard"]);
  });

  // The list as the core gives it after the action, and where the focus lands.
  it.each([
    ["a discarded entry: the entry now in its place", [SENT, FAILED, { ...FAILED, id: "e" }], ".btn-discard", [SENT, { ...FAILED, id: "e" }], '[data-id="e"] .btn-retry'],
    ["the last entry discarded: the one before", [SENT, FAILED], ".btn-discard", [SENT], '[data-id="a"] .btn-copy'],
    ["the only entry discarded: the status line", [FAILED], ".btn-discard", [], ".status-text"],
    ["a sent retry: its Copy", [SENT, FAILED], ".btn-retry", [SENT, { ...FAILED, state: "sent", text: "Yes" }], '[data-id="b"] .btn-copy'],
  ])("moves the focus after %s", async (_name, before, button, after, target) => {
    const { bridge, q } = await mounted({ get_dictations: before, discard_dictation: null, retry_dictation: null });
    const pressed = q<HTMLElement>(`[data-id="b"] ${button}`)!;
    act(() => pressed.focus());
    expect(document.activeElement).toBe(pressed);
    bridge.answer("get_dictations", () => after);
    await act(() => void fireEvent.click(pressed));
    await act(() => void bridge.emit("dictations-changed"));
    await settle();
    expect(document.activeElement).toBe(q(target));
  });

  it("leaves the focus alone when an entry goes while the focus is elsewhere", async () => {
    const { bridge, q } = await mounted({ get_dictations: [SENT, FAILED] });
    const copy = q(".btn-copy")!;
    act(() => q<HTMLElement>(".btn-retry")!.focus());
    act(() => copy.focus());
    bridge.answer("get_dictations", () => [SENT]);
    await act(() => void bridge.emit("dictations-changed"));
    await settle();
    expect(document.activeElement).toBe(copy);
  });
});

describe("endedLabel", () => {
  it("gives the time alone for today, the day too before, and nothing for a date it cannot read", () => {
    const now = new Date(2027, 0, 4, 23, 0);
    const today = new Date(2027, 0, 4, 9, 5).toISOString();
    const before = new Date(2027, 0, 2, 9, 5).toISOString();
    expect(endedLabel(today, now)).toMatch(/^09:05( AM)?$/);
    expect(endedLabel(before, now)).toMatch(/Jan/);
    expect(endedLabel(before, now)).toMatch(/09:05/);
    expect(endedLabel("yesterday", now)).toBe("");
  });
});
