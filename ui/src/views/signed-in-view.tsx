import { Footer } from "../components/footer";
import { Logo } from "../components/logo";
import { StatusCard } from "../components/status-card";
import type { PageState } from "../state";

export function SignedInView({ state }: { state: PageState }) {
  return (
    <main class="app">
      <Logo />
      <StatusCard status={state.status} statusText={state.statusText} />
      <Footer />
    </main>
  );
}
