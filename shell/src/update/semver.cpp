/*
 * Parses version text into numbers and identifier lists, orders two versions and writes them back
 * as text. Parsing peels the text from its end: build metadata first, then the pre-release, then
 * the three-part core. Comparison goes from the weightiest field to the least and stops at the
 * first difference. Unlike SemVer precedence, build metadata takes part in the order.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace shell::detail {

namespace {

bool all_digits(std::string_view s) {
  // The empty check matters: all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// `s` is the part to read, `text` the whole version for the message. "0" passes and "01" does not;
// a value above 18446744073709551615 is refused as too large rather than wrapped.
Result<std::uint64_t> number(std::string_view s, std::string_view text) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return err("invalid version \"" + std::string(text) + "\": \"" + std::string(s) + "\" is not a number");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size())
    return err("invalid version \"" + std::string(text) + "\": " + std::string(s) + " is too large");
  return n;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks can refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numbers compare by value; written with leading zeros (allowed in build
// metadata) the shorter writing comes first, so that different texts never
// compare equal.
int compare_numbers(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  std::string_view ta = trim(a), tb = trim(b);
  // Without leading zeros the longer number is the larger, and equal lengths compare as text, so
  // no digit count can overflow. For "007" and "7" the trimmed forms tie and the written lengths
  // put "7" first.
  if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
  if (int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// Identifier by identifier: numeric ones by value and before alphanumeric
// ones, alphanumeric ones in ASCII order; a list that is a prefix of the
// other comes first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With "alpha.1" and "alpha.beta" the first pair ties, then the numeric "1" puts the first list
  // ahead.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb)
      c = compare_numbers(a[i], b[i]);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  std::string_view rest = text;
  SemVer v;
  // The plus is sought before the hyphen because metadata may hold hyphens: in "1.0.0+a-b" a
  // hyphen search first would cut inside the metadata.
  auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id))
        return err("invalid version \"" + std::string(text) + "\": bad build metadata");
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // Leading zeros are refused here but not in build metadata. Splitting at the first hyphen
      // leaves later ones inside identifiers, so "1.0.0-x-y" has the single identifier "x-y".
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return err("invalid version \"" + std::string(text) + "\": bad pre-release");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3)
    return err("invalid version \"" + std::string(text) + "\": expected major.minor.patch");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(core[i], text);
    if (!n) return err(n.error());
    *fields[i] = *n;
  }
  return v;
}

// The resulting order runs, for example, 1.0.0-rc.1, 1.0.0-rc.2, 1.0.0, 1.0.0+5, 1.0.1-a.
int compare(const SemVer& a, const SemVer& b) {
  if (int c = compare_u64(a.major, b.major)) return c;
  if (int c = compare_u64(a.minor, b.minor)) return c;
  if (int c = compare_u64(a.patch, b.patch)) return c;
  // A release sorts after its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // No metadata sorts before any.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

// Gives back exactly the text that parse_semver accepted, since the core allows no leading zeros
// and identifiers are kept as written.
std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + join(v.pre);
  if (!v.build.empty()) out += "+" + join(v.build);
  return out;
}

}  // namespace shell::detail
