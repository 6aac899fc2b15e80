import { Footer } from "../components/footer";
import { Logo } from "../components/logo";
import { SignInPanel } from "../components/sign-in-panel";
import { UpdateBanner } from "../components/update-banner";
import { useT } from "../i18n/use-t";
import type { PageState } from "../state";

export function SignedOutView({ state }: { state: PageState }) {
  const t = useT();
  return (
    <main class="app">
      <UpdateBanner state={state} />
      <Logo />
      <p class="sign-in-desc">{t("signIn.description")}</p>
      <SignInPanel signInBusy={state.signInBusy} signInNote={state.signInNote} signInError={state.signInError} />
      <Footer />
    </main>
  );
}
