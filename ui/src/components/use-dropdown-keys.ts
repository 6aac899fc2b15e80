import { useEffect, useRef } from "preact/hooks";

export interface DropdownControl {
  open: boolean;
  onOpen(): void;
  onClose(): void;
}

/**
 * Keyboard use of a drop-down list: the trigger opens it with Enter, Space or
 * an arrow; the arrows, Home and End move through its entries (its buttons),
 * which are one Tab stop together; Escape closes it and gives the focus back
 * to the trigger; the focus leaving the control closes it.
 */
export function useDropdownKeys({ open, onOpen, onClose }: DropdownControl) {
  const triggerRef = useRef<HTMLElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const outerRef = useRef<HTMLElement>(null);
  const focusOnOpen = useRef(false);
  const tabbing = useRef(false);

  const entries = () => Array.from(listRef.current?.querySelectorAll<HTMLElement>("button") ?? []);
  const focusCurrent = () => (entries().find((e) => e.classList.contains("active")) ?? entries()[0])?.focus();

  // A list opened from the keyboard takes the focus, on its current entry;
  // one opened with the mouse leaves the focus where the mouse put it.
  useEffect(() => {
    if (!open || !focusOnOpen.current) return;
    focusOnOpen.current = false;
    focusCurrent();
  }, [open]);

  function openFromKeyboard() {
    focusOnOpen.current = true;
    onOpen();
  }

  return {
    triggerRef,
    listRef,
    outerRef,
    /**
     * On the control's outer element. An open list left by Tab would stay
     * over the control that now has the focus. A focus that goes nowhere
     * (the window left, or the element taken out) leaves the list as it is,
     * unless Tab sent it out of the page.
     */
    onFocusOut(event: FocusEvent) {
      const outer = outerRef.current;
      const to = event.relatedTarget;
      const leaving = to instanceof Node ? !outer?.contains(to) : tabbing.current;
      tabbing.current = false;
      if (open && outer && leaving) onClose();
    },
    /** For a trigger that is a real button: a click from the keyboard has no mouse detail. */
    onTriggerClick(event: MouseEvent) {
      if (open) onClose();
      else if (event.detail === 0) openFromKeyboard();
      else onOpen();
    },
    /** `activates`: the trigger is not a button, so Enter and Space are handled here. */
    onTriggerKeyDown(event: KeyboardEvent, { activates = false } = {}) {
      const key = event.key;
      tabbing.current = key === "Tab" || event.code === "Tab";
      if (activates && (key === "Enter" || key === " ")) {
        event.preventDefault();
        if (open) onClose();
        else openFromKeyboard();
      } else if (key === "ArrowDown" || key === "ArrowUp") {
        event.preventDefault();
        if (open) focusCurrent();
        else openFromKeyboard();
      } else if (key === "Escape" && open) {
        event.preventDefault();
        onClose();
      }
    },
    onListKeyDown(event: KeyboardEvent) {
      const all = entries();
      const at = all.indexOf(document.activeElement as HTMLElement);
      const moves: Record<string, number> = {
        ArrowDown: (at + 1) % all.length,
        ArrowUp: at <= 0 ? all.length - 1 : at - 1,
        Home: 0,
        End: all.length - 1,
      };
      // Shift+Tab arrives with the key "Unidentified" and the code "Tab".
      tabbing.current = event.key === "Tab" || event.code === "Tab";
      if (event.key === "Escape") {
        event.preventDefault();
        onClose();
        triggerRef.current?.focus();
      } else if (event.key in moves) {
        event.preventDefault();
        all[moves[event.key] as number]?.focus();
      }
    },
    /** Whether the focus is on one of the entries, so a choice was made from the keyboard. */
    focusInList() {
      return !!listRef.current && listRef.current.contains(document.activeElement);
    },
    focusTrigger() {
      triggerRef.current?.focus();
    },
  };
}
