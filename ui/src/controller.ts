import { deepLink, errorText, invoke, listen, type Unlisten } from "./shell";
import { currentLanguage, t } from "./i18n";
import type { AccountInfo } from "./state";
import type { Store } from "./store";

export const STATUS_RESET_MS = 4000;

/**
 * Runs the page's side of the conversation with the core: the first display's
 * calls, the event subscriptions, the sign-in callback and the timer that
 * returns the status card to idle. It only dispatches; the views read the store.
 */
export class PageController {
  private resetTimer: ReturnType<typeof setTimeout> | undefined;
  private unlistens: Unlisten[] = [];
  private stopped = false;

  constructor(private readonly store: Store) {}

  /** Starts every first-display call at once; settles when all of them (and what they lead to) have. */
  start(): Promise<void> {
    const { dispatch } = this.store;
    const work: Promise<unknown>[] = [];

    work.push(
      invoke<boolean>("auth_status").then(
        (signedIn) => {
          dispatch({ type: "auth-status", signedIn: signedIn === true });
          if (signedIn === true) return this.loadAccount();
        },
        () => dispatch({ type: "auth-status", signedIn: false }),
      ),
    );

    work.push(
      invoke<{ vk?: unknown }>("get_hotkey").then(
        (result) => {
          if (typeof result?.vk === "number") dispatch({ type: "hotkey", vk: result.vk });
        },
        () => {},
      ),
    );

    work.push(invoke("set_locale", { locale: currentLanguage() }).catch(() => {}));

    work.push(
      deepLink.getCurrent().then(
        (urls) => {
          const last = urls?.at(-1);
          if (last !== undefined) return this.handleCallback(last);
        },
        () => {},
      ),
    );
    work.push(
      this.subscribe(
        deepLink.onOpenUrl((urls) => {
          const last = urls.at(-1);
          if (last !== undefined) void this.handleCallback(last);
        }),
      ),
    );

    work.push(
      this.subscribe(
        listen("hotkey-press", () => {
          this.cancelReset();
          dispatch({ type: "hotkey-press" });
        }),
      ),
      this.subscribe(
        listen("hotkey-release", () => {
          this.cancelReset();
          dispatch({ type: "hotkey-release" });
        }),
      ),
      this.subscribe(
        listen("transcription-result", (payload) => {
          dispatch({ type: "transcription-result", result: payload });
          this.restartReset();
          if ((payload as { success?: unknown } | null)?.success === true) {
            // The usage shown follows each dictation; a failed refresh keeps the old summary.
            invoke<AccountInfo>("get_account").then(
              (account) => dispatch({ type: "account", account }),
              () => {},
            );
          }
        }),
      ),
      this.subscribe(
        listen("auth-changed", () => {
          this.cancelReset();
          dispatch({ type: "auth-changed" });
        }),
      ),
    );

    return Promise.allSettled(work).then(() => {});
  }

  /** Ends the subscriptions and the pending reset; the page is being torn down. */
  stop(): void {
    this.stopped = true;
    this.cancelReset();
    this.unlistens.splice(0).forEach((unlisten) => unlisten());
  }

  /** Finishes a browser sign-in with the deep-link URL, whatever view is showing. */
  async handleCallback(url: string): Promise<void> {
    const { dispatch } = this.store;
    dispatch({ type: "callback-started", note: t("signIn.finishing") });
    try {
      await invoke("auth_handle_callback_url", { url });
    } catch (e) {
      dispatch({ type: "callback-failed", error: errorText(e) });
      return;
    }
    dispatch({ type: "callback-succeeded" });
    await this.loadAccount();
  }

  private async loadAccount(): Promise<void> {
    try {
      const account = await invoke<AccountInfo>("get_account");
      this.store.dispatch({ type: "account", account });
    } catch (e) {
      console.warn("[account]", errorText(e));
    }
  }

  private async subscribe(subscription: Promise<Unlisten>): Promise<void> {
    const unlisten = await subscription;
    // A subscription that lands after the teardown is ended at once.
    if (this.stopped) unlisten();
    else this.unlistens.push(unlisten);
  }

  private cancelReset(): void {
    if (this.resetTimer !== undefined) clearTimeout(this.resetTimer);
    this.resetTimer = undefined;
  }

  private restartReset(): void {
    this.cancelReset();
    this.resetTimer = setTimeout(() => {
      this.resetTimer = undefined;
      this.store.dispatch({ type: "status-reset" });
    }, STATUS_RESET_MS);
  }
}
