import { Logo } from "../components/logo";

/** Shown until "auth_status" answers. */
export function LoadingView() {
  return (
    <main class="app">
      <Logo />
    </main>
  );
}
