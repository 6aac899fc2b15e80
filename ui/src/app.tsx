import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { PageController } from "./controller";
import { ControllerContext } from "./controller-context";
import { focusFirst, focusLost } from "./focus";
import { useLanguage } from "./i18n/use-t";
import { createStore, useStoreState, type Store } from "./store";
import { LoadingView } from "./views/loading-view";
import { SignedInView } from "./views/signed-in-view";
import { SignedOutView } from "./views/signed-out-view";

/** The element that a press must land in to leave the hotkey list open. */
export const HOTKEY_PICKER_SELECTOR = ".hotkey-picker";

export function App({ store: given }: { store?: Store }) {
  const [store] = useState(() => given ?? createStore());
  const [controller] = useState(() => new PageController(store));
  const state = useStoreState(store);

  // A layout effect, not a plain one: it runs before the browser paints the
  // loading view, so the core looks up the sign-in while the page paints
  // instead of a frame later.
  useLayoutEffect(() => {
    let mounted = true;
    void controller.start().then(() => {
      // The end-to-end tests wait for this mark before they look at the page.
      if (mounted) document.documentElement.dataset.firstDisplay = "done";
    });
    return () => {
      mounted = false;
      controller.stop();
    };
  }, [controller]);

  // The hotkey list closes on a press outside the picker. The listener lives
  // here, not in the picker, because the list stays open while the picker is
  // hidden (status not idle): with no picker there is no outside, and the
  // list shows open again once the status is back to idle.
  const hotkeyMenuOpen = state.hotkeyMenuOpen;
  useEffect(() => {
    if (!hotkeyMenuOpen) return;
    const onPress = (event: MouseEvent) => {
      const picker = document.querySelector(HOTKEY_PICKER_SELECTOR);
      if (picker && !(event.target instanceof Node && picker.contains(event.target))) controller.closeHotkeyMenu();
    };
    window.addEventListener("mousedown", onPress);
    return () => window.removeEventListener("mousedown", onPress);
  }, [hotkeyMenuOpen, controller]);

  // A view is put in anew in a new language: a screen reader sees no change
  // of a name, only new elements.
  const language = useLanguage();
  const viewName = state.signedIn === "pending" ? "loading" : state.signedIn ? "signed-in" : "signed-out";
  const shown = useRef({ viewName, language });
  const focusedBefore = focusedControl();
  useLayoutEffect(() => {
    const before = shown.current;
    shown.current = { viewName, language };
    if (!focusLost()) return;
    if (before.viewName !== viewName && before.viewName !== "loading") {
      // After a sign-in or sign-out the focus starts on the view's first task.
      if (viewName === "signed-in") focusFirst(".status-card .hotkey-clickable", ".status-text");
      else if (viewName === "signed-out") focusFirst(".btn-google");
    } else if (before.language !== language && focusedBefore !== null) {
      focusFirst(focusedBefore);
    }
  }, [viewName, language]);

  let view;
  if (viewName === "loading") view = <LoadingView key={language} />;
  else if (viewName === "signed-in") view = <SignedInView key={language} state={state} />;
  else view = <SignedOutView key={language} state={state} />;
  return <ControllerContext.Provider value={controller}>{view}</ControllerContext.Provider>;
}

/**
 * The control that has the focus, as a selector that finds the same control
 * in a view put in anew; a list's entry stands for its list's trigger, since
 * the list is closed by then.
 */
function focusedControl(): string | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !active.closest("main.app")) return null;
  if (active.closest(".lang-switcher")) return ".lang-switcher-btn";
  if (active.closest(".hotkey-picker")) return ".hotkey-clickable";
  const name = active.classList[0];
  return name ? `main.app .${name}` : null;
}
