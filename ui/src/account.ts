import type { AccountInfo } from "./state";

const filled = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";

/** Who is signed in, for the top-right bar: the name, or the e-mail when there is no name. */
export function accountUser(account: AccountInfo): string {
  return filled(account.name) ? account.name : (account.email ?? "");
}

/** The card's first line: the e-mail, or the name when there is no e-mail. */
export function accountEmail(account: AccountInfo): string {
  return filled(account.email) ? account.email : (account.name ?? "");
}

/** The usage text's values: minutes used rounded half up, the limit as received. */
export function usageValues(account: AccountInfo): { used: string; limit: string } {
  return { used: String(Math.round(account.usageMinutes)), limit: String(account.limitMinutes) };
}

/**
 * How full the usage bar is, in percent, unrounded: at most 100, and 0 when
 * there is no limit. A negative usage (which no real account has) gives an
 * empty bar, not a width the style would ignore.
 */
export function usagePercent(account: AccountInfo): number {
  if (!(account.limitMinutes > 0)) return 0;
  return Math.max(0, Math.min(100, (account.usageMinutes / account.limitMinutes) * 100));
}
