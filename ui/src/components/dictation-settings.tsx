import "./dictation-settings.css";
import { MicrophonePicker } from "./microphone-picker";
import { SoundsSwitch } from "./sounds-switch";

/** Under the status card: which microphone a dictation records, and its sounds. */
export function DictationSettings() {
  return (
    <div class="dictation-settings">
      <MicrophonePicker />
      <SoundsSwitch />
    </div>
  );
}
