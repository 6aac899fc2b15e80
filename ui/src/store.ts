import { useEffect, useState } from "preact/hooks";
import { initialState, reduce, type Action, type PageState } from "./state";

/** The one place the page state lives. */
export interface Store {
  getState(): PageState;
  dispatch(action: Action): void;
  subscribe(listener: () => void): () => void;
}

export function createStore(state: PageState = initialState): Store {
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reduce(state, action);
      if (next === state) return;
      state = next;
      listeners.forEach((listener) => listener());
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The store's current state; the component renders again on every change. */
export function useStoreState(store: Store): PageState {
  const [state, setState] = useState(store.getState);
  useEffect(() => {
    // A change may have landed between the first render and this subscription.
    setState(store.getState());
    return store.subscribe(() => setState(store.getState()));
  }, [store]);
  return state;
}
