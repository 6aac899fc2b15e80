import { useEffect, useState } from "preact/hooks";
import { useT } from "../i18n/use-t";
import { invoke } from "../shell";

/** Whether a sound marks the start and end of a dictation and its failure; on by default. */
export function SoundsSwitch() {
  const t = useT();
  const [on, setOn] = useState(true);

  const read = () =>
    invoke<unknown>("get_sounds").then(
      (value) => {
        if (typeof value === "boolean") setOn(value);
      },
      () => {},
    );

  useEffect(() => {
    void read();
  }, []);

  async function toggle() {
    const next = !on;
    setOn(next);
    try {
      await invoke("set_sounds", { on: next });
    } catch {
      // The switch shows what the core holds, whatever the file said.
      await read();
    }
  }

  // A button in the switch role: its text is its name, its state is read
  // out, and Space and Enter turn it like a click.
  return (
    <button type="button" role="switch" class="sounds-switch" aria-checked={on} onClick={() => void toggle()}>
      <span class="sounds-switch-track" aria-hidden="true" />
      <span class="sounds-switch-label">{t("microphone.sounds")}</span>
    </button>
  );
}
