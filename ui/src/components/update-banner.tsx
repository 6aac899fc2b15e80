import { useKeptFocus } from "../focus";
import { useT } from "../i18n/use-t";
import type { PageState } from "../state";

/** The offer of a newer version, first in both views; it shows nothing until an update is offered. */
export function UpdateBanner({ state }: { state: PageState }) {
  const t = useT();
  const button = useKeptFocus<HTMLButtonElement>();
  const update = state.pendingUpdate;
  if (!update) return null;
  const install = () => {
    if (!state.updating) update.install();
  };
  return (
    <div class="update-banner">
      <span role="paragraph">{t("update.available", { version: update.version })}</span>
      {/* Marked disabled rather than disabled, which would drop the focus; put
          in anew when its text changes, so that its name follows. */}
      <button
        key={state.updating ? "updating" : "offer"}
        ref={button}
        type="button"
        class="btn-update"
        aria-disabled={state.updating ? "true" : undefined}
        aria-label={state.updating ? undefined : t("a11y.updateTo", { version: update.version })}
        onClick={install}
      >
        {t(state.updating ? "update.installing" : "update.install")}
      </button>
    </div>
  );
}
