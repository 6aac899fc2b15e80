// The account summary: the mapping and its JSON form run anywhere; the
// GetAccount suites need a secret store made by
// tests/fixtures/with-secret-service (see tests/unit/account.cmake).
#include "account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "token_store.h"
#include "test_support.h"

namespace kalvora {
namespace {

using nlohmann::json;

// The site is passed to to_account_info, and PLANS below must stay this address plus
// "/en/dashboard/plans", because the expected manageUrl is compared as a whole.
const std::string SITE = "https://site.test";
const std::string PLANS = "https://site.test/en/dashboard/plans";

struct MappingCase {
  const char* name;
  std::string answer;  // the account endpoint's body
  json expected;       // to_json of the summary
};

TEST(AccountMapping, MapsTheAnswers) {
  const json null = nullptr;
  // Builds the expected summary. The two minute counts are doubles, and manageUrl is fixed because
  // no answer in the table can change it.
  auto summary = [&](bool success, json email, json name, std::string plan, std::string label, double used,
                     double limit) {
    return json{{"success", success}, {"email", email},       {"name", name},          {"plan", plan},
                {"planLabel", label}, {"usageMinutes", used}, {"limitMinutes", limit}, {"manageUrl", PLANS}};
  };
  // The rows pin the defaults. With usage absent or null the limit is 30, but a usage object
  // without minuteLimit gives 0. A missing or null subscription gives plan "free", while an empty
  // one gives "". The label is "Premium" for the exact lower-case "premium"; "Premium" and "team"
  // keep their plan text but are labelled "Free".
  const std::vector<MappingCase> cases = {
      {"empty answer", "{}", summary(false, null, null, "free", "Free", 0, 30)},
      {"full answer",
       R"({"success":true,"user":{"email":"a@b.c","name":"Ann"},"usage":{"minutesUsed":12.5,"minuteLimit":60},"subscription":{"plan":"premium"}})",
       summary(true, "a@b.c", "Ann", "premium", "Premium", 12.5, 60)},
      {"empty subscription", R"({"success":true,"subscription":{}})",
       summary(true, null, null, "", "Free", 0, 30)},
      {"plan in capitals", R"({"subscription":{"plan":"Premium"}})",
       summary(false, null, null, "Premium", "Free", 0, 30)},
      {"unknown plan", R"({"subscription":{"plan":"team"}})",
       summary(false, null, null, "team", "Free", 0, 30)},
      {"null subscription", R"({"subscription":null})", summary(false, null, null, "free", "Free", 0, 30)},
      {"usage without limit", R"({"usage":{"minutesUsed":3}})",
       summary(false, null, null, "free", "Free", 3, 0)},
      {"empty usage", R"({"usage":{}})", summary(false, null, null, "free", "Free", 0, 0)},
      {"null usage", R"({"usage":null})", summary(false, null, null, "free", "Free", 0, 30)},
      {"null e-mail", R"({"user":{"email":null,"name":"A"}})",
       summary(false, null, "A", "free", "Free", 0, 30)},
      {"empty user", R"({"user":{}})", summary(false, null, null, "free", "Free", 0, 30)},
      {"success false still maps",
       R"({"success":false,"user":{"email":"x@y.z"},"usage":{"minutesUsed":1,"minuteLimit":2}})",
       summary(false, "x@y.z", null, "free", "Free", 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = parse_account_response(c.answer);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    // Dumping and parsing again compares the values that a reader of the JSON would get. Key order
    // plays no part, and a 30 read back as an integer equals the expected 30.0.
    EXPECT_EQ(json::parse(to_json(to_account_info(*raw, SITE)).dump()), c.expected);
  }
}

TEST(AccountMapping, ManageUrlIsTheSiteWhateverThePlan) {
  // The empty braces are a default answer with no user, usage or subscription, so this is the free
  // plan.
  AccountInfo free_plan = to_account_info({}, "https://kalvora.example");
  RawAccountResponse premium;
  premium.subscription = RawSubscription{"premium"};
  AccountInfo premium_plan = to_account_info(premium, "https://kalvora.example");
  EXPECT_EQ(free_plan.manageUrl, "https://kalvora.example/en/dashboard/plans");
  EXPECT_EQ(premium_plan.manageUrl, free_plan.manageUrl);
}

TEST(AccountJson, KeysInOrderAndNumbersInShortestForm) {
  AccountInfo info;
  info.success = true;
  info.email = "a@b.c";
  info.plan = "free";
  info.planLabel = "Free";
  info.usageMinutes = 12.5;
  info.limitMinutes = 30;
  info.manageUrl = PLANS;
  // Comparing the dumped text, not parsed JSON, is what makes key order and number form count
  // here. The unset name must appear as null, not be left out.
  EXPECT_EQ(
      to_json(info).dump(),
      R"({"success":true,"email":"a@b.c","name":null,"plan":"free","planLabel":"Free","usageMinutes":12.5,)"
      R"("limitMinutes":30,"manageUrl":"https://site.test/en/dashboard/plans"})");

  struct NumberCase {
    double value;
    const char* text;
  };
  // Each text is the shortest that reads back to the same double: 0.1 + 0.2 needs 17 digits, while
  // whole values such as 30 lose their ".0". NaN and the infinities have no JSON number, so they
  // become null.
  const std::vector<NumberCase> numbers = {
      {0, "0"},
      {30, "30"},
      {-2, "-2"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {12.345, "12.345"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    info.usageMinutes = n.value;
    const json out = to_json(info);
    EXPECT_EQ(out["usageMinutes"].dump(), n.text);
    // Whatever the form, it reads back to the same value.
    if (std::isfinite(n.value)) {
      // Non-finite values are left out because their text is null, which cannot be read as a
      // double.
      EXPECT_EQ(json::parse(out["usageMinutes"].dump()).get<double>(), n.value);
    }
  }
}

// ---------------------------------------------------------------------------
// get_account's own steps before the request; they need the secret store.

using kalvora::testing::fixture_mode;

TEST(GetAccount, NoTokenIsNotSignedIn) {
  // This must come before clear_token(): a failed ASSERT leaves the test, so a run outside the
  // fixture does not clear a real stored token.
  ASSERT_EQ(fixture_mode(), "keyring") << "run under tests/fixtures/with-secret-service";
  ASSERT_TRUE(clear_token().has_value());
  const auto r = get_account(deployed_service());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not signed in");
}

TEST(GetAccountNoBus, TokenStoreErrorIsPassedOn) {
  ASSERT_EQ(fixture_mode(), "no-bus") << "run under tests/fixtures/with-secret-service --no-bus";
  // The store's own error is taken first, to compare with what get_account gives.
  const auto token = load_token();
  ASSERT_FALSE(token.has_value());
  const auto r = get_account(deployed_service());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), token.error());
  // A store that cannot be reached must not look like a user who has no token.
  EXPECT_NE(r.error(), "not signed in");
}

}  // namespace
}  // namespace kalvora
