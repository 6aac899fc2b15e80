import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { PageController } from "./controller";
import { ControllerContext } from "./controller-context";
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

  let view;
  if (state.signedIn === "pending") view = <LoadingView />;
  else view = state.signedIn ? <SignedInView state={state} /> : <SignedOutView state={state} />;
  return <ControllerContext.Provider value={controller}>{view}</ControllerContext.Provider>;
}
