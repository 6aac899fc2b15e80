import { Footer } from "../components/footer";
import { Logo } from "../components/logo";
import { useT } from "../i18n/use-t";
import type { PageState } from "../state";

export function SignedOutView({ state }: { state: PageState }) {
  const t = useT();
  return (
    <main class="app">
      <Logo />
      <p class="sign-in-desc">{t("signIn.description")}</p>
      <div class="sign-in-panel">
        {state.signInNote ? <p class="sign-in-note">{state.signInNote}</p> : null}
        {state.signInError ? <p class="sign-in-error">{state.signInError}</p> : null}
      </div>
      <Footer />
    </main>
  );
}
