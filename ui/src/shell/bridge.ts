// The native shell injects window.__SHELL__ at document start. This file and
// its siblings are the only page code that knows that transport; everything
// else goes through the typed wrappers below.

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __SHELL__?: ShellBridge;
  }
}

export const NO_BRIDGE_ERROR =
  "the Kalvora shell bridge (window.__SHELL__) is not available: this page works only inside the Kalvora program";

// Looked up on every call rather than at import, so that a plain browser can
// still load the page and get a rejection it can show.
function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__SHELL__;
}

/**
 * Stands for the page's connection to the core, for values that must live
 * as long as the page and no longer (one per page; a test's page each its
 * own). Opaque: nothing is to be called on it.
 */
export function bridgeIdentity(): object | undefined {
  return bridge();
}

// Runs a bridge call so that a synchronous throw becomes a rejection too: the
// callers handle failures only through the promise.
function call<T>(use: (b: ShellBridge) => Promise<unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_ERROR);
  return new Promise<T>((resolve, reject) => {
    try {
      resolve(use(b) as Promise<T>);
    } catch (e) {
      reject(e);
    }
  });
}

/** Calls a command; resolves with its JSON result, rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  // The core decodes arguments from a JSON object by name, so an argument-less
  // call still sends an empty object.
  return call<T>((b) => b.invoke(cmd, args ?? {}));
}

/** Subscribes to an event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return call<Unlisten>((b) => b.listen(event, (payload) => handler(payload as T)));
}

/** The text of a rejection, as the page shows it: core errors arrive as strings. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
