import { useEffect, useId, useState } from "preact/hooks";
import { useKeptFocus } from "../focus";
import { useT } from "../i18n/use-t";
import { DropdownList } from "./dropdown-list";
import { useMicrophones } from "./microphone";
import { useDropdownKeys } from "./use-dropdown-keys";

/**
 * The microphone a dictation records: the desktop's default first, then the
 * sound server's capture devices by their names. A chosen device that is
 * unplugged stays chosen and is shown as not connected.
 */
export function MicrophonePicker() {
  const t = useT();
  const mics = useMicrophones();
  const [open, setOpen] = useState(false);
  const buttonId = useId();
  const listId = useId();
  const keys = useDropdownKeys({ open, onOpen: () => setOpen(true), onClose: () => setOpen(false) });
  useKeptFocus(keys.triggerRef);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      const el = keys.outerRef.current;
      if (el && !(event.target instanceof Node && el.contains(event.target))) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  async function choose(id: string) {
    const fromKeyboard = keys.focusInList();
    if (!(await mics.choose(id))) return;
    setOpen(false);
    if (fromKeyboard) keys.focusTrigger();
  }

  const current = mics.list.find((m) => m.id === mics.chosen);
  let label = t("microphone.default");
  if (mics.chosen !== "") {
    label = current ? current.name : t("microphone.notConnected", { name: mics.nameOf(mics.chosen) });
  }

  return (
    <div class="mic-picker" ref={keys.outerRef as preact.RefObject<HTMLDivElement>} onFocusOut={keys.onFocusOut}>
      <span class="mic-picker-label" aria-hidden="true">
        {t("microphone.label")}
      </span>
      {/* A new element for a new microphone: screen readers hear no change
          of a name. No aria-haspopup: with it WebKit leaves the expanded
          state out. */}
      <button
        type="button"
        key={label}
        class="mic-picker-btn"
        id={buttonId}
        ref={keys.triggerRef as preact.RefObject<HTMLButtonElement>}
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={t("microphoneA11y.picker", { name: label })}
        onClick={keys.onTriggerClick}
        onKeyDown={(e) => keys.onTriggerKeyDown(e)}
      >
        <span class="mic-picker-current">{label}</span>
        <span class="mic-picker-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open ? (
        <DropdownList
          class="mic-dropdown"
          optionClass="mic-option"
          id={listId}
          labelledBy={buttonId}
          listRef={keys.listRef}
          onKeyDown={keys.onListKeyDown}
          entries={[
            { key: "", label: t("microphone.default"), active: mics.chosen === "", onChoose: () => void choose("") },
            ...mics.list.map((m) => ({
              key: m.id,
              label: m.name,
              active: m.id === mics.chosen,
              onChoose: () => void choose(m.id),
            })),
          ]}
        />
      ) : null}
    </div>
  );
}
