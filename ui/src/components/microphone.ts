import { useEffect, useRef, useState } from "preact/hooks";
import { bridgeIdentity, invoke, listen } from "../shell";

/** A capture device of the desktop's sound server, as "get_microphones" lists it. */
export interface Microphone {
  id: string;
  name: string;
  default: boolean;
}

// The list comes from outside the page's types: each entry is read for what it is.
export function readMicrophones(payload: unknown): Microphone[] {
  if (!Array.isArray(payload)) return [];
  return payload.flatMap((entry): Microphone[] => {
    const m = (typeof entry === "object" && entry !== null ? entry : {}) as Record<string, unknown>;
    if (typeof m.id !== "string" || m.id === "") return [];
    return [{ id: m.id, name: typeof m.name === "string" && m.name !== "" ? m.name : m.id, default: m.default === true }];
  });
}

// Values that outlive a component: the view is made anew when the language
// changes, and a note about the dictation shown must survive that. Kept per
// page.
const kept = new WeakMap<object, Map<string, unknown>>();
const noBridge = {};

/** Like useState, but the value survives the component being made anew. */
export function useKeptState<T>(key: string, initial: T): [T, (value: T) => void] {
  const owner = bridgeIdentity() ?? noBridge;
  let bag = kept.get(owner);
  if (!bag) kept.set(owner, (bag = new Map()));
  const store = bag;
  const [value, setValue] = useState<T>(() => (store.has(key) ? (store.get(key) as T) : initial));
  return [
    value,
    (next: T) => {
      store.set(key, next);
      setValue(next);
    },
  ];
}

/** Subscribes to one core event while the component is shown. */
export function useCoreEvent(event: string, handler: (payload: unknown) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let unlisten: (() => void) | null = null;
    let live = true;
    listen(event, (payload) => latest.current(payload)).then(
      (u) => (live ? (unlisten = u) : u()),
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, [event, enabled]);
}

/**
 * The microphones and the chosen one, kept current as devices come and go.
 * A chosen device that is gone keeps the name it was last listed with.
 */
export function useMicrophones() {
  const [list, setList] = useState<Microphone[]>([]);
  const [chosen, setChosen] = useState("");
  const names = useRef(new Map<string, string>());
  const changed = useRef(false);

  const take = (next: Microphone[]) => {
    next.forEach((m) => names.current.set(m.id, m.name));
    setList(next);
  };

  useCoreEvent("microphones-changed", (payload) => {
    changed.current = true;
    take(readMicrophones(payload));
  });

  const readChosen = () =>
    invoke<unknown>("get_microphone").then(
      (id) => {
        if (typeof id === "string") setChosen(id);
      },
      () => {},
    );

  useEffect(() => {
    // A change that arrived meanwhile is newer than this answer.
    invoke<unknown>("get_microphones").then(
      (l) => {
        if (!changed.current) take(readMicrophones(l));
      },
      () => {},
    );
    void readChosen();
  }, []);

  return {
    list,
    chosen,
    nameOf: (id: string) => names.current.get(id) ?? id,
    /** Resolves whether the core took the choice; after a refusal the shown choice is the core's. */
    async choose(id: string): Promise<boolean> {
      try {
        await invoke("set_microphone", { id });
      } catch {
        await readChosen();
        return false;
      }
      setChosen(id);
      return true;
    },
  };
}
