#pragma once
// The account summary shown by the page.
#include <optional>
#include <string>

#include "api.h"
#include "result.h"
#include "shell/app.h"

namespace kalvora {

struct AccountInfo {
  bool success = false;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::string plan;
  std::string planLabel;
  double usageMinutes = 0;
  double limitMinutes = 0;
  std::string manageUrl;
};

AccountInfo to_account_info(const RawAccountResponse& raw, const std::string& site_url);
shell::Json to_json(const AccountInfo& info);

// The "get_account" command's work: token, request, mapping. Blocking.
Result<AccountInfo> get_account(const Service& service);
// The same on a read made ready ahead (a dictation's), when it still is;
// otherwise as above.
Result<AccountInfo> get_account(const Service& service, AccountRead* prepared);

}  // namespace kalvora
