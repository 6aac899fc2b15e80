import { announce, deepLink, errorText, invoke, listen, openUrl, relaunch, updater, type Unlisten } from "./shell";
import { changeLanguage, currentLanguage, loadTranslation, LOCALE_STORAGE_KEY, t } from "./i18n";
import { announcement } from "./announcements";
import { readDictations, type AccountInfo } from "./state";
import type { Store } from "./store";

export const STATUS_RESET_MS = 4000;

export type SignInMethod = "google" | "email";

const LOGIN_URL_COMMANDS: Record<SignInMethod, string> = {
  google: "auth_google_login_url",
  email: "auth_login_url",
};

/**
 * Runs the page's side of the conversation with the core: the first display's
 * calls, the event subscriptions, the sign-in callback and the timer that
 * returns the status card to idle. It only dispatches; the views read the store.
 */
export class PageController {
  private resetTimer: ReturnType<typeof setTimeout> | undefined;
  private unlistens: Unlisten[] = [];
  private stopped = false;
  private dictationsAsked = 0;
  private resultArriving = false;

  constructor(private readonly store: Store) {}

  /** Starts every first-display call at once; settles when all of them (and what they lead to) have. */
  start(): Promise<void> {
    const { dispatch } = this.store;
    const work: Promise<unknown>[] = [];
    this.announceChanges();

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
      invoke<{ vk?: unknown; bound?: unknown }>("get_hotkey").then(
        (result) => {
          if (typeof result?.vk === "number") dispatch({ type: "hotkey", vk: result.vk, bound: boundKey(result) });
        },
        () => {},
      ),
    );

    work.push(invoke("set_locale", { locale: currentLanguage() }).catch((e) => console.warn("[locale]", errorText(e))));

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
        listen("hotkey-bound", (payload) => dispatch({ type: "hotkey-bound", bound: boundKey(payload) })),
      ),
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
          this.resultArriving = true;
          try {
            dispatch({ type: "transcription-result", result: payload });
          } finally {
            this.resultArriving = false;
          }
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

    work.push(this.checkForUpdate());

    work.push(
      this.loadDictations(),
      this.subscribe(listen("dictations-changed", () => void this.loadDictations())),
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
    dispatch({ type: "callback-started" });
    try {
      await invoke("auth_handle_callback_url", { url });
    } catch (e) {
      dispatch({ type: "callback-failed", error: errorText(e) });
      return;
    }
    dispatch({ type: "callback-succeeded" });
    await this.loadAccount();
  }

  /** A sign-in button: the service's start page opens in the browser; the callback finishes it. */
  async signIn(method: SignInMethod): Promise<void> {
    const { dispatch } = this.store;
    dispatch({ type: "sign-in-started" });
    try {
      const url = await invoke<string>(LOGIN_URL_COMMANDS[method]);
      await openUrl(url);
    } catch (e) {
      dispatch({ type: "sign-in-failed", error: errorText(e) });
      return;
    }
    dispatch({ type: "sign-in-opened" });
  }

  /** The top-right button; a failure leaves everything as it was, silently. */
  async signOut(): Promise<void> {
    try {
      await invoke("auth_sign_out");
    } catch {
      return;
    }
    this.store.dispatch({ type: "signed-out" });
  }

  /** The account card's button: the plans page in the browser; a failure shows nothing. */
  openManage(url: string): void {
    openUrl(url).catch(() => {});
  }

  toggleHotkeyMenu(): void {
    this.store.dispatch({ type: "hotkey-menu", open: !this.store.getState().hotkeyMenuOpen });
  }

  closeHotkeyMenu(): void {
    this.store.dispatch({ type: "hotkey-menu", open: false });
  }

  /** A key chosen in the picker; when the core refuses it, the list stays open on the old key. */
  async chooseHotkey(vk: number): Promise<void> {
    try {
      await invoke("set_hotkey", { vk });
    } catch {
      return;
    }
    this.store.dispatch({ type: "hotkey-chosen", vk });
  }

  /**
   * A language chosen in the switcher: its texts first, then the switch, the
   * stored choice and the core's copy. Resolves whether the switch happened;
   * a translation that cannot be loaded changes nothing.
   */
  async chooseLanguage(code: string): Promise<boolean> {
    try {
      await loadTranslation(code);
    } catch {
      return false;
    }
    await changeLanguage(code);
    try {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, code);
    } catch {
      // Storage may be unavailable; the language still applies to this page.
    }
    // The core's copy is for dictation; the page does not wait for it.
    invoke("set_locale", { locale: code }).catch((e) => console.warn("[locale]", errorText(e)));
    return true;
  }

  /** Once per page start: an offered update puts up the banner; no update or a failure shows nothing. */
  private async checkForUpdate(): Promise<void> {
    let update: updater.Update | null;
    try {
      update = await updater.check();
    } catch {
      return;
    }
    if (update) {
      const offered = update;
      this.store.dispatch({
        type: "update-available",
        update: { version: offered.version, install: () => void this.installUpdate(offered) },
      });
    }
  }

  /**
   * The banner's button: download, verify, install, restart. A failure shows
   * nothing and leaves the button disabled until the program is started again.
   */
  async installUpdate(update: updater.Update): Promise<void> {
    if (this.store.getState().updating) return;
    this.store.dispatch({ type: "update-started" });
    try {
      await update.downloadAndInstall();
      await relaunch();
    } catch (e) {
      console.warn("[update]", errorText(e));
    }
  }

  /** The recent list as the core has it now; of overlapping loads the last one asked wins. */
  async loadDictations(): Promise<void> {
    const asked = ++this.dictationsAsked;
    try {
      const list = await invoke<unknown>("get_dictations");
      if (asked === this.dictationsAsked) this.store.dispatch({ type: "dictations", dictations: readDictations(list) });
    } catch (e) {
      console.warn("[dictations]", errorText(e));
    }
  }

  /**
   * A kept recording sent again; the core changes the list as it goes. A
   * text that arrives counts like any result, so the usage is read again.
   */
  async retryDictation(id: string): Promise<void> {
    let entry: unknown;
    try {
      entry = await invoke("retry_dictation", { id });
    } catch (e) {
      console.warn("[dictations]", errorText(e));
      this.say(t("recentA11y.retryFailed", { error: errorText(e) }));
      return;
    }
    const sent = entry as { state?: unknown; text?: unknown; error?: unknown } | null;
    if (sent?.state === "failed") {
      this.say(t("recentA11y.retryFailed", { error: typeof sent.error === "string" ? sent.error : "" }));
    }
    if (sent?.state === "sent") {
      const text = typeof sent.text === "string" ? sent.text : "";
      this.say(text === "" ? t("a11y.nothingRecognised") : t("a11y.transcribed", { text }));
      invoke<AccountInfo>("get_account").then(
        (account) => this.store.dispatch({ type: "account", account }),
        () => {},
      );
    }
  }

  async discardDictation(id: string): Promise<void> {
    try {
      await invoke("discard_dictation", { id });
    } catch (e) {
      console.warn("[dictations]", errorText(e));
    }
  }

  /** Puts a text of the list on the clipboard; resolves whether it is there. */
  async copyText(text: string): Promise<boolean> {
    try {
      await invoke("copy_text", { text });
      this.say(t("recentA11y.copied"));
      return true;
    } catch (e) {
      console.warn("[dictations]", errorText(e));
      return false;
    }
  }

  private say(text: string): void {
    announce(text).catch((e) => console.warn("[announce]", errorText(e)));
  }

  // Nothing on the page itself is spoken while the user dictates into another
  // application, so each change worth hearing goes to the shell's announcer.
  private announceChanges(): void {
    let last = this.store.getState();
    this.unlistens.push(
      this.store.subscribe(() => {
        const now = this.store.getState();
        const text = announcement(last, now, this.resultArriving);
        last = now;
        if (text !== null) this.say(text);
      }),
    );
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

// The desktop's words for its key arrive from outside the page's types.
function boundKey(payload: unknown): string | null {
  const bound = typeof payload === "object" && payload !== null ? (payload as { bound?: unknown }).bound : undefined;
  return typeof bound === "string" ? bound : null;
}
