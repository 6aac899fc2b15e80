#pragma once
// What the update endpoint is asked and what its answer means: the endpoint
// with its placeholders filled in, and the answer read into one offer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/semver.h"
#include "shell/app.h"

namespace shell::detail {

// The values of the endpoint's placeholders for this build.
struct UpdateTarget {
  std::string current_version;
  std::string target;  // "linux"
  std::string arch;    // "x86_64", ...
};

UpdateTarget this_target(const std::string& current_version);

// Replaces {{current_version}}, {{target}} and {{arch}}; where a placeholder
// stands percent-encoded (%7B%7Barch%7D%7D) its value is put in encoded too.
std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target);

// The platform keys an answer's `platforms` object is searched for, in order.
std::vector<std::string> platform_keys(const UpdateTarget& target);

struct UpdateOffer {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  Json raw;
};

// Reads a 2xx answer's body. The download URL and the signature must be
// there whatever the version, so a missing one fails here.
Result<UpdateOffer> read_update_answer(std::string_view body, const std::vector<std::string>& keys);

}  // namespace shell::detail
