import { accountEmail, usagePercent, usageValues } from "../account";
import { useController } from "../controller-context";
import { useT } from "../i18n/use-t";
import type { AccountInfo } from "../state";

/** The signed-in account: who, which plan, the month's usage, and the way to the plans page. */
export function AccountCard({ account }: { account: AccountInfo }) {
  const t = useT();
  const controller = useController();
  const open = () => controller.openManage(account.manageUrl);
  return (
    <div class="account-card">
      <div class="account-row">
        <span class="account-email" role="paragraph">{accountEmail(account)}</span>
        <span class={`account-plan plan-${account.plan}`} role="paragraph">{account.planLabel}</span>
      </div>
      <div class="account-usage">{t("account.usage", usageValues(account))}</div>
      <div class="usage-bar">
        <div class="usage-bar-fill" style={{ width: `${usagePercent(account)}%` }} />
      </div>
      {account.plan === "free" ? (
        <button type="button" class="btn-upgrade" onClick={open}>
          {t("account.upgrade")}
        </button>
      ) : (
        <div class="account-actions">
          <button type="button" class="btn-manage" onClick={open}>
            {t("account.manage")}
          </button>
        </div>
      )}
    </div>
  );
}
