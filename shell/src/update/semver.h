#pragma once
// Semantic versions (semver.org 2.0.0) as the updater compares them: the
// release numbers, then the pre-release, then the build metadata, so that two
// versions are equal only when they read the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell::detail {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"
};

// Strict: "1.2" or "01.2.3" are refused. Leading "v" characters are not part
// of a version; callers that accept them strip them first.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare(const SemVer& a, const SemVer& b);

// The normal form, without a leading "v".
std::string to_string(const SemVer& v);

}  // namespace shell::detail
