// The page state and every change to it. Views only render this state; the
// controller turns bridge answers and events into the actions below.

import type { TextKey } from "./i18n";

export type Status = "idle" | "recording" | "uploading" | "success" | "error";

/** The account summary that "get_account" returns. */
export interface AccountInfo {
  name: string | null;
  email: string | null;
  plan: string;
  planLabel: string;
  usageMinutes: number;
  limitMinutes: number;
  manageUrl: string;
}

/** The payload of "transcription-result". */
export interface TranscriptionResult {
  success: boolean;
  text: string;
  error?: string | null;
}

/**
 * A line the page writes from its own texts, kept as its key and values and
 * looked up when shown, so that it follows a language switch. Texts from the
 * core are kept as they came instead: they are never translated.
 */
export interface PageText {
  key: TextKey;
  values?: Record<string, string | number>;
}

/** One entry of "get_dictations": a text of this session, or a kept recording of a failed dictation. */
export interface DictationEntry {
  id: string;
  /** RFC 3339, UTC. */
  ended_at: string;
  seconds: number;
  state: "sent" | "failed" | "sending";
  text: string;
  error: string | null;
}

export interface PageState {
  signedIn: "pending" | boolean;
  status: Status;
  /** Replaces the status label when not empty. */
  statusText: string;
  signInBusy: boolean;
  signInNote: PageText | null;
  signInError: string | null;
  account: AccountInfo | null;
  hotkeyVk: number;
  /**
   * The key as the desktop bound it, in the desktop's words, where the
   * desktop decides (its global shortcuts); null where the choice is the key.
   */
  hotkeyBound: string | null;
  hotkeyMenuOpen: boolean;
  /** A newer version on offer, with what installs it; set once, never cleared. */
  pendingUpdate: PendingUpdate | null;
  /** The offered update is being installed; never goes back. */
  updating: boolean;
  /** A recording runs (between "hotkey-press" and "hotkey-release"). */
  recording: boolean;
  /** Released recordings whose result has not arrived yet. */
  pending: number;
  /** The recent dictations, newest first, as the core lists them. */
  dictations: DictationEntry[];
}

export interface PendingUpdate {
  version: string;
  install(): void;
}

export const DEFAULT_HOTKEY_VK = 165;

export const initialState: PageState = {
  signedIn: "pending",
  status: "idle",
  statusText: "",
  signInBusy: false,
  signInNote: null,
  signInError: null,
  account: null,
  hotkeyVk: DEFAULT_HOTKEY_VK,
  hotkeyBound: null,
  hotkeyMenuOpen: false,
  pendingUpdate: null,
  updating: false,
  recording: false,
  pending: 0,
  dictations: [],
};

export type Action =
  | { type: "auth-status"; signedIn: boolean }
  | { type: "account"; account: AccountInfo }
  | { type: "hotkey"; vk: number; bound: string | null }
  | { type: "hotkey-bound"; bound: string | null }
  | { type: "hotkey-menu"; open: boolean }
  | { type: "hotkey-chosen"; vk: number }
  | { type: "sign-in-started" }
  | { type: "sign-in-opened" }
  | { type: "sign-in-failed"; error: string }
  | { type: "signed-out" }
  | { type: "callback-started" }
  | { type: "callback-succeeded" }
  | { type: "callback-failed"; error: string }
  | { type: "hotkey-press" }
  | { type: "hotkey-release" }
  | { type: "transcription-result"; result: unknown }
  | { type: "status-reset" }
  | { type: "auth-changed" }
  | { type: "update-available"; update: PendingUpdate }
  | { type: "update-started" }
  | { type: "dictations"; dictations: DictationEntry[] };

export const STATUS_TEXT_LIMIT = 100;
export const UNKNOWN_ERROR = "Unknown error";

/**
 * The recognised text as the status line shows it: at most 100 UTF-16 code
 * units, then "…". A character of two units that straddles the cut is left
 * out whole: half of it would be drawn as a missing-glyph box.
 */
export function cutStatusText(text: string): string {
  if (text.length <= STATUS_TEXT_LIMIT) return text;
  let end = STATUS_TEXT_LIMIT;
  if (isHighSurrogate(text.charCodeAt(end - 1)) && isLowSurrogate(text.charCodeAt(end))) end -= 1;
  return `${text.slice(0, end)}…`;
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// The payload comes from outside the page's type system, so each field is
// read for what it is rather than trusted.
function resultStatus(payload: unknown): Pick<PageState, "status" | "statusText"> {
  const result = (typeof payload === "object" && payload !== null ? payload : {}) as Partial<Record<keyof TranscriptionResult, unknown>>;
  if (result.success === true) {
    return { status: "success", statusText: cutStatusText(typeof result.text === "string" ? result.text : "") };
  }
  return { status: "error", statusText: result.error == null ? UNKNOWN_ERROR : String(result.error) };
}

export function reduce(state: PageState, action: Action): PageState {
  switch (action.type) {
    case "auth-status":
      return { ...state, signedIn: action.signedIn };
    case "account":
      return { ...state, account: action.account };
    case "hotkey":
      return { ...state, hotkeyVk: action.vk, hotkeyBound: action.bound };
    case "hotkey-bound":
      return { ...state, hotkeyBound: action.bound };
    case "hotkey-menu":
      return state.hotkeyMenuOpen === action.open ? state : { ...state, hotkeyMenuOpen: action.open };
    case "hotkey-chosen":
      return { ...state, hotkeyVk: action.vk, hotkeyMenuOpen: false };
    case "sign-in-started":
      return { ...state, signInBusy: true, signInError: null };
    case "sign-in-opened":
      return { ...state, signInBusy: false, signInNote: { key: "signIn.browserOpened" } };
    case "sign-in-failed":
      return { ...state, signInBusy: false, signInError: action.error, signInNote: null };
    case "signed-out":
      return { ...state, signedIn: false, account: null };
    case "callback-started":
      return { ...state, signInBusy: true, signInError: null, signInNote: { key: "signIn.finishing" } };
    case "callback-succeeded":
      return { ...state, signedIn: true, signInNote: null, signInBusy: false };
    case "callback-failed":
      // A refused link changes nothing: whoever is signed in stays so, and the
      // view with them (a link from any web page must not sign the user out).
      return {
        ...state,
        signedIn: state.signedIn === true,
        signInError: action.error,
        signInNote: null,
        signInBusy: false,
      };
    case "hotkey-press":
      return { ...state, recording: true, status: "recording", statusText: "" };
    case "hotkey-release":
      return { ...state, recording: false, pending: state.pending + 1, status: "uploading", statusText: "" };
    case "transcription-result": {
      // With nothing pending it reports a recording that could not start.
      // While another dictation still records or transcribes, the card
      // keeps showing that: its state is the real one.
      const pending = Math.max(0, state.pending - 1);
      if (state.recording) return { ...state, pending, status: "recording", statusText: "" };
      if (pending > 0) return { ...state, pending, status: "uploading", statusText: "" };
      return { ...state, pending, ...resultStatus(action.result) };
    }
    case "status-reset":
      // Only a shown result goes back to idle.
      return state.status === "success" || state.status === "error" ? { ...state, status: "idle", statusText: "" } : state;
    case "update-available":
      return state.pendingUpdate ? state : { ...state, pendingUpdate: action.update };
    case "update-started":
      return state.updating ? state : { ...state, updating: true };
    case "dictations":
      return { ...state, dictations: action.dictations };
    case "auth-changed":
      // The account stays: it is hidden while signed out and replaced by the next sign-in.
      return {
        ...state,
        signedIn: false,
        status: "idle",
        statusText: "",
        signInBusy: false,
        signInNote: null,
        signInError: null,
      };
  }
}

const DICTATION_STATES: ReadonlySet<unknown> = new Set(["sent", "failed", "sending"]);

/** The entries of a "get_dictations" answer that have the shape the list shows; anything else is left out. */
export function readDictations(payload: unknown): DictationEntry[] {
  if (!Array.isArray(payload)) return [];
  return payload.flatMap((item: unknown): DictationEntry[] => {
    const e = (typeof item === "object" && item !== null ? item : {}) as Record<string, unknown>;
    if (typeof e.id !== "string" || typeof e.ended_at !== "string" || !DICTATION_STATES.has(e.state)) return [];
    return [
      {
        id: e.id,
        ended_at: e.ended_at,
        seconds: typeof e.seconds === "number" ? e.seconds : 0,
        state: e.state as DictationEntry["state"],
        text: typeof e.text === "string" ? e.text : "",
        error: typeof e.error === "string" ? e.error : null,
      },
    ];
  });
}
