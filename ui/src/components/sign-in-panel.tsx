import { useController } from "../controller-context";
import { useT } from "../i18n/use-t";
import type { PageState } from "../state";
import { GoogleMark } from "./icons";

type SignInLines = Pick<PageState, "signInBusy" | "signInNote" | "signInError">;

/** The two ways to sign in, and the line that tells how it goes. */
export function SignInPanel({ signInBusy, signInNote, signInError }: SignInLines) {
  const t = useT();
  const controller = useController();
  return (
    <div class="sign-in-panel">
      <button type="button" class="btn-google" disabled={signInBusy} onClick={() => void controller.signIn("google")}>
        <GoogleMark />
        {signInBusy ? t("signIn.openingBrowser") : t("signIn.google")}
      </button>
      <div class="divider">
        <span>{t("signIn.or")}</span>
      </div>
      <button type="button" class="btn-email" disabled={signInBusy} onClick={() => void controller.signIn("email")}>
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
