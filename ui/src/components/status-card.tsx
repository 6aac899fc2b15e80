import { useLayoutEffect, useRef } from "preact/hooks";
import { focusLost } from "../focus";
import { useT, useTextDirection } from "../i18n/use-t";
import type { TextKey } from "../i18n";
import type { Status } from "../state";
import { HotkeyPicker } from "./hotkey-picker";
import { InputMeter } from "./input-meter";
import { MicrophoneNotes } from "./microphone-notes";

// Success and error have no label of their own: their line is the result text.
const STATUS_LABELS: Record<Status, TextKey | null> = {
  idle: "status.idle",
  recording: "status.recording",
  uploading: "status.transcribing",
  success: null,
  error: null,
};

// The tray's three images, as the page's public assets.
const TRAY_STATES: ReadonlyArray<{ image: string; text: TextKey }> = [
  { image: "/tray-default.png", text: "tray.idle" },
  { image: "/tray-recording.png", text: "tray.recording" },
  { image: "/tray-transcribing.png", text: "tray.transcribing" },
];

export interface StatusCardProps {
  status: Status;
  statusText: string;
  hotkeyVk: number;
  hotkeyBound: string | null;
  hotkeyMenuOpen: boolean;
}

export function StatusCard({ status, statusText, hotkeyVk, hotkeyBound, hotkeyMenuOpen }: StatusCardProps) {
  const t = useT();
  // The document stays left to right in every language, so these two rows of
  // boxes are turned for a right-to-left reader themselves: a bidi embedding
  // in the texts cannot reach across the key's box.
  const lineDir = useTextDirection();
  const label = STATUS_LABELS[status];
  const line = useRef<HTMLParagraphElement>(null);
  const picker = useRef<boolean>(false);

  // The picker goes while a dictation runs: a focus that was on it waits on
  // the status line, which then reads what happens, and goes back after.
  useLayoutEffect(() => {
    if (status !== "idle") {
      if (focusLost()) {
        picker.current = true;
        line.current?.focus();
      }
    } else if (picker.current) {
      picker.current = false;
      if (document.activeElement === line.current || focusLost())
        document.querySelector<HTMLElement>(".status-card .hotkey-clickable")?.focus();
    }
  }, [status]);

  const text = statusText !== "" ? statusText : label ? t(label) : "";
  return (
    <div class={`status-card status-${status}`}>
      <div class="status-row">
        <div class="status-dot" />
        <p class="status-text" role="status" tabIndex={-1} ref={line}>
          {text}
        </p>
      </div>
      {status === "recording" ? <InputMeter /> : null}
      <MicrophoneNotes status={status} />
      {status === "idle" ? (
        <>
          <p class="hint" dir={lineDir}>
            {t("hint.hold")} <HotkeyPicker vk={hotkeyVk} bound={hotkeyBound} open={hotkeyMenuOpen} /> {t("hint.toRecord")}
          </p>
          <p class="tray-guide" dir={lineDir}>
            {t("tray.guide")}{" "}
            {TRAY_STATES.map((s) => (
              <span class="tray-state" key={s.image}>
                <img class="tray-icon" src={s.image} alt="" />
                {t(s.text)}
              </span>
            ))}
          </p>
        </>
      ) : null}
    </div>
  );
}
