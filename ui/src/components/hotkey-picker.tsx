import { useId } from "preact/hooks";
import { useController } from "../controller-context";
import { useKeptFocus } from "../focus";
import { HOTKEY_TABLE, keyLabel } from "../hotkeys";
import { useT } from "../i18n/use-t";
import { DropdownList } from "./dropdown-list";
import { useDropdownKeys } from "./use-dropdown-keys";

/**
 * The dictation key inside the hint line, and the list to choose another
 * from. Where the desktop decides the key (its global shortcuts), the line
 * shows the key the desktop bound, which is the one that works.
 */
export function HotkeyPicker({ vk, bound, open }: { vk: number; bound: string | null; open: boolean }) {
  const t = useT();
  const controller = useController();
  const keyId = useId();
  const listId = useId();
  const keys = useDropdownKeys({
    open,
    onOpen: () => controller.toggleHotkeyMenu(),
    onClose: () => controller.closeHotkeyMenu(),
  });
  useKeptFocus(keys.triggerRef);
  const label = bound ? bound : keyLabel(vk);

  async function choose(code: number) {
    const fromKeyboard = keys.focusInList();
    await controller.chooseHotkey(code);
    if (fromKeyboard) keys.focusTrigger();
  }

  return (
    // The key labels are English in every language; in a right-to-left hint
    // the caret would otherwise be drawn before the label instead of after it.
    <span
      class="hotkey-picker"
      dir="ltr"
      ref={keys.outerRef as preact.RefObject<HTMLSpanElement>}
      onFocusOut={keys.onFocusOut}
    >
      {/* A new element for a new key: screen readers hear no change of a name.
          No aria-haspopup: with it WebKit leaves the expanded state out. */}
      <kbd
        key={label}
        class="hotkey-clickable"
        id={keyId}
        ref={keys.triggerRef}
        role="button"
        tabIndex={0}
        aria-label={t("a11y.dictationKey", { key: label })}
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => controller.toggleHotkeyMenu()}
        onKeyDown={(e) => keys.onTriggerKeyDown(e, { activates: true })}
      >
        {label} <span class="hotkey-caret" aria-hidden="true">▾</span>
      </kbd>
      {open ? (
        <DropdownList
          class="hotkey-dropdown"
          optionClass="hotkey-option"
          id={listId}
          labelledBy={keyId}
          listRef={keys.listRef}
          onKeyDown={keys.onListKeyDown}
          entries={HOTKEY_TABLE.map((entry) => ({
            key: entry.vk,
            label: entry.label,
            active: entry.vk === vk,
            onChoose: () => void choose(entry.vk),
          }))}
        />
      ) : null}
    </span>
  );
}
