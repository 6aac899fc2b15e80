import type { ShellBridge, Unlisten } from "../shell";

/** One recorded bridge call, invoke and listen alike, in the order the page made them. */
export type BridgeCall =
  | { kind: "invoke"; name: string; args: Record<string, unknown> | undefined }
  | { kind: "listen"; name: string };

/** How the fake answers a command: a value, a rejection, or a function of the arguments. */
export type Answer = unknown;

const REJECT = Symbol("reject");
interface Rejection {
  [REJECT]: unknown;
}

/** An answer that rejects with the given error, as the core rejects with its error text. */
export function rejectWith(error: unknown): Rejection {
  return { [REJECT]: error };
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

/** A promise the test settles by hand, to hold a command's answer back. */
export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Stands in for the native shell's window.__SHELL__: records every call,
 * answers commands from a table and lets the test fire events. A command
 * missing from the table is rejected the way the shell rejects unknown ones.
 */
export class FakeShellBridge implements ShellBridge {
  readonly calls: BridgeCall[] = [];
  readonly unlistened: string[] = [];
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private held: Array<() => void> | null = null;

  constructor(private readonly answers: Record<string, Answer | ((args: Record<string, unknown> | undefined) => Answer)> = {}) {}

  install(): this {
    window.__SHELL__ = this;
    return this;
  }

  answer(cmd: string, answer: Answer | ((args: Record<string, unknown> | undefined) => Answer)): void {
    this.answers[cmd] = answer;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ kind: "invoke", name: cmd, args });
    if (!(cmd in this.answers)) return Promise.reject(`Command ${cmd} not found`);
    const entry = this.answers[cmd];
    const answer = typeof entry === "function" ? (entry as (a: typeof args) => Answer)(args) : entry;
    if (typeof answer === "object" && answer !== null && REJECT in answer) {
      return Promise.reject((answer as Rejection)[REJECT]);
    }
    return Promise.resolve(answer);
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    this.calls.push({ kind: "listen", name: event });
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const own = (payload: unknown) => handler(payload);
    set.add(own);
    const unlisten = () => {
      this.unlistened.push(event);
      set.delete(own);
    };
    const held = this.held;
    if (held) return new Promise((resolve) => held.push(() => resolve(unlisten)));
    return Promise.resolve(unlisten);
  }

  /** From now on, listen() answers only when releaseSubscriptions() is called. */
  holdSubscriptions(): void {
    this.held = [];
  }

  releaseSubscriptions(): void {
    const held = this.held ?? [];
    this.held = null;
    held.forEach((release) => release());
  }

  /** Delivers an event to every current listener of its name; returns how many got it. */
  emit(event: string, payload: unknown = null): number {
    const set = this.handlers.get(event);
    set?.forEach((handler) => handler(payload));
    return set?.size ?? 0;
  }

  /** The invoke calls of one command, in order. */
  invoked(cmd: string): Array<Record<string, unknown> | undefined> {
    return this.calls.flatMap((c) => (c.kind === "invoke" && c.name === cmd ? [c.args] : []));
  }
}
