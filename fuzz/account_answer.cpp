// The service's account answer: the checks of service_answer.h, and the
// summary the page gets from an accepted answer always renders as JSON.
#include "account.h"
#include "api.h"
#include "service_answer.h"

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// JSON numbers are finite, so every record read from JSON can be written.
json write_back(const kalvora::RawAccountResponse& r) {
  json out = {{"success", r.success}};
  out["user"] = r.user ? json{{"email", optional_text(r.user->email)}, {"name", optional_text(r.user->name)}}
                       : json(nullptr);
  out["usage"] = r.usage ? json{{"minutesUsed", r.usage->minutesUsed}, {"minuteLimit", r.usage->minuteLimit}}
                         : json(nullptr);
  out["subscription"] = r.subscription ? json{{"plan", r.subscription->plan}} : json(nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer =
      fuzz::check_service_answer(fuzz::as_text(data, size), kalvora::parse_account_response, write_back);
  if (!answer) return 0;
  const kalvora::AccountInfo info = kalvora::to_account_info(*answer, "https://kalvora.example");
  const std::string summary = kalvora::to_json(info).dump();
  FUZZ_CHECK(json::accept(summary), summary);
  return 0;
}
