import { useT } from "../i18n/use-t";
import type { TextKey } from "../i18n";
import type { Status } from "../state";

// Success and error have no label of their own: their line is the result text.
const STATUS_LABELS: Record<Status, TextKey | null> = {
  idle: "status.idle",
  recording: "status.recording",
  uploading: "status.transcribing",
  success: null,
  error: null,
};

export function StatusCard({ status, statusText }: { status: Status; statusText: string }) {
  const t = useT();
  const label = STATUS_LABELS[status];
  const text = statusText !== "" ? statusText : label ? t(label) : "";
  return (
    <div class={`status-card status-${status}`}>
      <div class="status-row">
        <div class="status-dot" />
        <p class="status-text">{text}</p>
      </div>
    </div>
  );
}
