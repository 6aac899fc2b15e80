import { t as lookup } from "../i18n";
import { useT } from "../i18n/use-t";
import { announce, errorText } from "../shell";
import type { Status } from "../state";
import { useCoreEvent, useKeptState } from "./microphone";

const nameIn = (payload: unknown, key: string): string => {
  const value = (typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>)[key] : undefined);
  return typeof value === "string" ? value : "";
};

function say(text: string): void {
  announce(text).catch((e) => console.warn("[announce]", errorText(e)));
}

/**
 * What the status card says about the microphone of the dictation shown: that
 * the chosen one was not there and the default was recorded, or that only
 * silence came (a muted or dead microphone). Both belong to one dictation and
 * go with the next key press; they show while that dictation does.
 */
export function MicrophoneNotes({ status }: { status: Status }) {
  const t = useT();
  const [missing, setMissing] = useKeptState<string | null>("microphone.missing", null);
  const [silent, setSilent] = useKeptState<string | null>("microphone.silent", null);

  useCoreEvent("hotkey-press", () => {
    setMissing(null);
    setSilent(null);
  });
  // Said as they come: the user is dictating into another window and does
  // not see the card.
  useCoreEvent("microphone-missing", (payload) => {
    const name = nameIn(payload, "name") || nameIn(payload, "id");
    setMissing(name);
    say(lookup("microphone.missing", { name }));
  });
  useCoreEvent("recording-silent", (payload) => {
    const name = nameIn(payload, "microphone");
    setSilent(name);
    say(name !== "" ? lookup("microphone.silent", { name }) : lookup("microphone.silentUnnamed"));
  });

  if (status === "idle") return null;
  return (
    <>
      {missing !== null ? <p class="mic-note mic-note-missing">{t("microphone.missing", { name: missing })}</p> : null}
      {silent !== null ? (
        <p class="mic-note mic-note-silent">
          {silent !== "" ? t("microphone.silent", { name: silent }) : t("microphone.silentUnnamed")}
        </p>
      ) : null}
    </>
  );
}
