import { useController } from "../controller-context";
import { useKeptFocus } from "../focus";
import { useT } from "../i18n/use-t";
import type { PageState } from "../state";
import { GoogleMark } from "./icons";

type SignInLines = Pick<PageState, "signInBusy" | "signInNote" | "signInError">;

/**
 * The two ways to sign in, and the line that tells how it goes. While busy
 * the buttons are marked disabled rather than disabled: a disabled button
 * drops the focus, and the keyboard user would be left nowhere.
 */
export function SignInPanel({ signInBusy, signInNote, signInError }: SignInLines) {
  const t = useT();
  const controller = useController();
  const google = useKeptFocus<HTMLButtonElement>();
  const signIn = (method: "google" | "email") => {
    if (!signInBusy) void controller.signIn(method);
  };
  return (
    <div class="sign-in-panel">
      {/* Put in anew when its text changes, so that its name follows. */}
      <button
        key={signInBusy ? "busy" : "ready"}
        ref={google}
        type="button"
        class="btn-google"
        aria-disabled={signInBusy ? "true" : undefined}
        onClick={() => signIn("google")}
      >
        <GoogleMark />
        {signInBusy ? t("signIn.openingBrowser") : t("signIn.google")}
      </button>
      <div class="divider">
        <span role="paragraph">{t("signIn.or")}</span>
      </div>
      <button
        type="button"
        class="btn-email"
        aria-disabled={signInBusy ? "true" : undefined}
        onClick={() => signIn("email")}
      >
        {t("signIn.email")}
      </button>
      {signInNote ? (
        <p class="sign-in-note" role="status">
          {t(signInNote.key, signInNote.values)}
        </p>
      ) : null}
      {signInError ? (
        <p class="sign-in-error" role="alert">
          {signInError}
        </p>
      ) : null}
    </div>
  );
}
