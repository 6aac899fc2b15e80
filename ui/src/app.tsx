import { useEffect, useState } from "preact/hooks";
import { PageController } from "./controller";
import { createStore, useStoreState, type Store } from "./store";
import { LoadingView } from "./views/loading-view";
import { SignedInView } from "./views/signed-in-view";
import { SignedOutView } from "./views/signed-out-view";

export function App({ store: given }: { store?: Store }) {
  const [store] = useState(() => given ?? createStore());
  const state = useStoreState(store);

  useEffect(() => {
    const controller = new PageController(store);
    let mounted = true;
    void controller.start().then(() => {
      // The end-to-end tests wait for this mark before they look at the page.
      if (mounted) document.documentElement.dataset.firstDisplay = "done";
    });
    return () => {
      mounted = false;
      controller.stop();
    };
  }, [store]);

  if (state.signedIn === "pending") return <LoadingView />;
  return state.signedIn ? <SignedInView state={state} /> : <SignedOutView state={state} />;
}
