import { accountUser } from "../account";
import { useController } from "../controller-context";
import { useT } from "../i18n/use-t";
import type { AccountInfo } from "../state";

export function TopRightBar({ account }: { account: AccountInfo | null }) {
  const t = useT();
  const controller = useController();
  const user = account ? accountUser(account) : "";
  return (
    <div class="topright-bar">
      {user !== "" ? <span class="topright-user" role="paragraph">{user}</span> : null}
      <button type="button" class="btn-signout-topright" onClick={() => void controller.signOut()}>
        {t("app.signOut")}
      </button>
    </div>
  );
}
