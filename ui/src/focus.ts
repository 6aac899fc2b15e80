import { useLayoutEffect, useRef, type MutableRef } from "preact/hooks";

/** Whether the focus has nowhere to be: its element was taken out or disabled. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/** Focuses the first element that one of the selectors finds, trying them in order. */
export function focusFirst(...selectors: string[]): boolean {
  for (const selector of selectors) {
    const el = document.querySelector<HTMLElement>(selector);
    if (el) {
      el.focus();
      return true;
    }
  }
  return false;
}

/**
 * A ref for an element that is put in anew when its name changes (the screen
 * reader sees no change of a name, only a new element): when the old one had
 * the focus, the new one gets it. Read during render, while the old element
 * is still in place.
 */
export function useKeptFocus<T extends HTMLElement>(ref?: MutableRef<T | null>): MutableRef<T | null> {
  const own = useRef<T | null>(null);
  const target = ref ?? own;
  const had = target.current !== null && target.current === document.activeElement;
  useLayoutEffect(() => {
    if (had && target.current && document.activeElement !== target.current) target.current.focus();
  });
  return target;
}
