import { useT } from "../i18n/use-t";
import type { PageState } from "../state";

/** The offer of a newer version, first in both views; it shows nothing until an update is offered. */
export function UpdateBanner({ state }: { state: PageState }) {
  const t = useT();
  const update = state.pendingUpdate;
  if (!update) return null;
  return (
    <div class="update-banner">
      <span>{t("update.available", { version: update.version })}</span>
      <button type="button" class="btn-update" disabled={state.updating} onClick={() => update.install()}>
        {t(state.updating ? "update.installing" : "update.install")}
      </button>
    </div>
  );
}
