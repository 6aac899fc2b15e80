// Semantic versions as the update check orders them.
#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell::detail {
namespace {

// Drives parse_semver, to_string and compare with fixed lists of text. Accepted strings must print
// back unchanged after a parse, malformed ones must be refused, and a list written in ascending
// order must compare that way for its pairs. Where a version is read, its parse result is asserted
// first, because a refused parse holds an error instead of a version.
TEST(SemVer, ReadsAndWritesTheNormalForm) {
  const std::vector<std::string> good = {
      "0.1.0",       "1.2.3",          "10.20.30",  "1.0.0-alpha",        "1.0.0-alpha.1",
      "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0+001", "1.0.0-rc.1+build.5", "18446744073709551615.0.0"};
  for (const auto& text : good) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(to_string(*v), text);
  }
}

TEST(SemVer, RefusesWhatIsNotOne) {
  // 18446744073709551616 is one above the largest unsigned 64-bit value, which the accepted list
  // contains, so the two entries pin the overflow limit.
  const std::vector<std::string> bad = {
      "",          "1",      "1.2",    "1.2.3.4",  "01.2.3", "1.02.3",
      "1.2.03",    "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
      "1.2.3+a_b", " 1.2.3", "1.2.3 ", "-1.2.3",   "1.2.x",  "18446744073709551616.0.0"};
  for (const auto& text : bad) EXPECT_FALSE(parse_semver(text)) << text;
}

// Each version sorts strictly before the next one.
TEST(SemVer, OrdersReleasesPreReleasesAndBuildMetadata) {
  // Numeric identifiers order by value, so beta.2 precedes beta.11. Build metadata counts too:
  // 0.1.0 sorts before 0.1.0+1, and +10 before +010.
  const std::vector<std::string> ascending = {"0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta",
                                              "0.1.0-beta",  "0.1.0-beta.2",  "0.1.0-beta.11",
                                              "0.1.0-rc.1",  "0.1.0",         "0.1.0+1",
                                              "0.1.0+2",     "0.1.0+10",      "0.1.0+010",
                                              "0.1.0+a",     "0.1.0+a.1",     "0.1.1",
                                              "0.2.0-rc.1",  "0.2.0",         "0.10.0",
                                              "1.0.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(compare(*a, *a), 0) << ascending[i];
    // Going through all later entries, not just the neighbour, makes 210 pairs from 21 versions
    // and exposes an order that is not transitive.
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[j];
      EXPECT_GT(compare(*b, *a), 0) << ascending[j] << " > " << ascending[i];
    }
  }
}

}  // namespace
}  // namespace shell::detail
