import { useState } from "preact/hooks";
import { useT } from "../i18n/use-t";
import { useCoreEvent } from "./microphone";

/** The microphone's live input level while a recording runs: 0 is silence, 100 full scale. */
export function InputMeter() {
  const t = useT();
  const [level, setLevel] = useState(0);
  useCoreEvent("input-level", (payload) => {
    const value = (payload as { level?: unknown } | null)?.level;
    if (typeof value === "number" && Number.isFinite(value)) setLevel(Math.min(1, Math.max(0, value)));
  });
  const percent = Math.round(level * 100);
  return (
    <div
      class="input-meter"
      role="meter"
      aria-label={t("microphone.level")}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
    >
      <div class="input-meter-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}
