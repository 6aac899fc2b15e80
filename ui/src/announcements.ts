import { t as lookup } from "./i18n";
import type { PageState } from "./state";

/**
 * What a screen reader is told when the page goes from one state to the
 * next: each state of a dictation, the sign-in's notes and every error.
 * Null when nothing worth saying changed. `resultArrived` tells a new result
 * from the same one shown again (two dictations may recognise the same text).
 */
export function announcement(
  before: PageState,
  after: PageState,
  resultArrived = false,
  t: typeof lookup = lookup,
): string | null {
  if (after.status !== before.status || (resultArrived && (after.status === "success" || after.status === "error"))) {
    switch (after.status) {
      case "recording":
        return t("status.recording");
      case "uploading":
        return t("status.transcribing");
      case "success":
        return after.statusText === "" ? t("a11y.nothingRecognised") : t("a11y.transcribed", { text: after.statusText });
      case "error":
        return t("a11y.failed", { error: after.statusText });
      case "idle":
        break;
    }
  }
  if (after.signInError !== null && after.signInError !== before.signInError) {
    return t("a11y.signInFailed", { error: after.signInError });
  }
  if (after.signInNote !== null && after.signInNote?.key !== before.signInNote?.key) {
    return t(after.signInNote.key, after.signInNote.values);
  }
  return null;
}
