import { AccountCard } from "../components/account-card";
import { DictationSettings } from "../components/dictation-settings";
import { Footer } from "../components/footer";
import { Logo } from "../components/logo";
import { RecentList } from "../components/recent-list";
import { StatusCard } from "../components/status-card";
import { TopRightBar } from "../components/top-right-bar";
import { UpdateBanner } from "../components/update-banner";
import { useT } from "../i18n/use-t";
import type { PageState } from "../state";

export function SignedInView({ state }: { state: PageState }) {
  const t = useT();
  return (
    <main class="app">
      <UpdateBanner state={state} />
      <TopRightBar account={state.account} />
      <Logo />
      <p class="slogan">{t("slogan")}</p>
      <StatusCard
        status={state.status}
        statusText={state.statusText}
        hotkeyVk={state.hotkeyVk}
        hotkeyBound={state.hotkeyBound}
        hotkeyMenuOpen={state.hotkeyMenuOpen}
      />
      <RecentList entries={state.dictations} />
      <DictationSettings />
      {state.account ? <AccountCard account={state.account} /> : null}
      <Footer />
    </main>
  );
}
