/*
 * Builds the account summary and its JSON form. get_account reads the stored token, fetches the
 * raw answer and hands it to to_account_info, which fills gaps with the free plan's values;
 * to_json then writes it with null for a missing text. A read prepared in advance replaces the
 * token and request steps when it can still be sent.
 */
#include "account.h"

#include <cmath>
#include <utility>

#include "token_store.h"

namespace kalvora {
namespace {

constexpr const char* DEFAULT_PLAN = "free";
constexpr const char* PREMIUM_PLAN = "premium";
constexpr double DEFAULT_LIMIT_MINUTES = 30;
constexpr const char* PLANS_PATH = "/en/dashboard/plans";

shell::Json optional_text(const std::optional<std::string>& text) {
  return text ? shell::Json(*text) : shell::Json(nullptr);
}

// The JSON writer prints every float with a fraction ("30.0"); whole
// minutes go out as integers so they read "30", the shortest form. Non-finite
// values have no JSON form and become null.
shell::Json minutes(double value) {
  if (!std::isfinite(value)) return nullptr;
  // Up to 2^53 a double holds whole numbers exactly and the cast below is in range. 30.0 goes out
  // as 30, while 30.5 stays a float, and so does -0.0, whose sign an integer would lose.
  constexpr double EXACT_INTEGERS = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= EXACT_INTEGERS &&
      !(value == 0 && std::signbit(value))) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace

AccountInfo to_account_info(const RawAccountResponse& raw, const std::string& site_url) {
  AccountInfo info;
  info.success = raw.success;
  if (raw.user) {
    info.email = raw.user->email;
    info.name = raw.user->name;
  }
  // A plan other than "premium" keeps its own text in `plan` but is labelled Free.
  info.plan = raw.subscription ? raw.subscription->plan : DEFAULT_PLAN;
  info.planLabel = info.plan == PREMIUM_PLAN ? "Premium" : "Free";
  if (raw.usage) {
    info.usageMinutes = raw.usage->minutesUsed;
    info.limitMinutes = raw.usage->minuteLimit;
  } else {
    info.usageMinutes = 0;
    info.limitMinutes = DEFAULT_LIMIT_MINUTES;
  }
  info.manageUrl = site_url + PLANS_PATH;
  return info;
}

shell::Json to_json(const AccountInfo& info) {
  shell::Json out = shell::Json::object();
  out["success"] = info.success;
  out["email"] = optional_text(info.email);
  out["name"] = optional_text(info.name);
  out["plan"] = info.plan;
  out["planLabel"] = info.planLabel;
  out["usageMinutes"] = minutes(info.usageMinutes);
  out["limitMinutes"] = minutes(info.limitMinutes);
  out["manageUrl"] = info.manageUrl;
  return out;
}

Result<AccountInfo> get_account(const Service& service) {
  auto token = load_token();
  if (!token) return err(std::move(token).error());
  if (!token->has_value()) return err("not signed in");
  auto raw = fetch_account(service, **token);
  if (!raw) return err(std::move(raw).error());
  return to_account_info(*raw, service.site_url);
}

Result<AccountInfo> get_account(const Service& service, AccountRead* prepared) {
  auto raw = prepared ? prepared->send() : std::nullopt;
  if (!raw) return get_account(service);
  // An unsent read falls back to a new request above; one that was sent and failed is reported
  // here, not repeated.
  if (!*raw) return err(std::move(*raw).error());
  return to_account_info(**raw, service.site_url);
}

}  // namespace kalvora
