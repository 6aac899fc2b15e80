#include "auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "deployment.h"
#include "token_store.h"
#include "test_support.h"

namespace kalvora {
namespace {

using namespace std::string_literals;

TEST(AuthStartAddresses, AreServicePathsWithoutQuery) {
  const std::string base = deployment::SERVICE_URL;
  EXPECT_EQ(auth_login_url(), base + "/api/auth/desktop/kalvora/callback");
  EXPECT_EQ(auth_google_login_url(), base + "/api/auth/desktop/google");
}

struct CallbackCase {
  const char* what;
  std::string url;
  bool ok;
  std::string result;  // the token, or the error text
};

TEST(CallbackToken, Cases) {
  const std::string no_token = "callback did not include a token";
  const std::vector<CallbackCase> cases = {
      // Host, path and fragment make no difference.
      {"plain", "kalvora://callback?token=abc", true, "abc"},
      {"no host", "kalvora:?token=abc", true, "abc"},
      {"empty host", "kalvora:///some/path?token=abc", true, "abc"},
      {"host, port, path, fragment", "kalvora://any.host:99/p/q?x=1&token=abc#token=zzz", true, "abc"},
      {"opaque host with odd characters", "kalvora://a%zz!$/?token=abc", true, "abc"},
      {"scheme in capitals", "KALVORA://cb?token=abc", true, "abc"},
      {"scheme in mixed case", "KaLvOrA:?token=abc", true, "abc"},
      {"surrounding blanks stripped", " \t kalvora://cb?token=abc \n", true, "abc"},
      {"tab and newlines inside removed", "kalvora://cb?to\tken=a\nb\r", true, "ab"},

      // An error wins over a token wherever it stands.
      {"error after token", "kalvora://cb?token=abc&error=denied", false, "sign-in failed: denied"},
      {"error before token", "kalvora://cb?error=denied&token=abc", false, "sign-in failed: denied"},
      {"empty error", "kalvora://cb?token=abc&error=", false, "sign-in failed: "},
      {"error without '='", "kalvora://cb?error&token=abc", false, "sign-in failed: "},
      {"decoded error", "kalvora://cb?error=access+denied%21%20%C3%A9", false,
       "sign-in failed: access denied! \xC3\xA9"},
      {"first error counts", "kalvora://cb?error=first&error=second", false, "sign-in failed: first"},
      {"error beats a blank token", "kalvora://cb?token=&error=x", false, "sign-in failed: x"},
      {"escaped error key", "kalvora://cb?%65rror=x&token=abc", false, "sign-in failed: x"},
      {"key in capitals is not an error", "kalvora://cb?Error=x&token=abc", true, "abc"},

      // Decoding of the token value.
      {"escaped plus", "kalvora://cb?token=a%2Bb", true, "a+b"},
      {"literal plus", "kalvora://cb?token=a+b", true, "a b"},
      {"blanks around kept", "kalvora://cb?token=%20abc%20", true, " abc "},
      {"equals in value", "kalvora://cb?token=a=b==", true, "a=b=="},
      {"lone percent kept", "kalvora://cb?token=abc%", true, "abc%"},
      {"bad escape kept", "kalvora://cb?token=%zz", true, "%zz"},
      {"UTF-8 escape", "kalvora://cb?token=%E2%82%AC", true, "\xE2\x82\xAC"},
      {"broken UTF-8 replaced", "kalvora://cb?token=%FF", true, "\xEF\xBF\xBD"},
      {"raw space in query", "kalvora://cb?token=a b", true, "a b"},
      {"escaped key", "kalvora://cb?%74oken=abc", true, "abc"},
      {"first token counts", "kalvora://cb?token=abc&token=def", true, "abc"},
      {"zero width space is not white space", "kalvora://cb?token=%E2%80%8B", true, "\xE2\x80\x8B"},
      {"BOM is not white space", "kalvora://cb?token=%EF%BB%BF", true, "\xEF\xBB\xBF"},
      {"NUL is not white space", "kalvora://cb?token=%00", true, "\0"s},

      // No usable token.
      {"no query", "kalvora://cb", false, no_token},
      {"empty query", "kalvora://cb?", false, no_token},
      {"token in the fragment only", "kalvora://cb#token=abc", false, no_token},
      {"no slashes: token=x is the path", "kalvora:token=x", false, no_token},
      {"other keys only", "kalvora://cb?tok=abc&tokens=abc", false, no_token},
      {"key in capitals", "kalvora://cb?Token=abc", false, no_token},
      {"empty token", "kalvora://cb?token=", false, no_token},
      {"token without '='", "kalvora://cb?token", false, no_token},
      {"escaped blanks", "kalvora://cb?token=%20%20", false, no_token},
      {"plus signs", "kalvora://cb?token=+++", false, no_token},
      {"ASCII white space", "kalvora://cb?token=%09%0A%0B%0C%0D", false, no_token},
      {"NEL", "kalvora://cb?token=%C2%85", false, no_token},
      {"no-break space", "kalvora://cb?token=%C2%A0", false, no_token},
      {"ogham space mark", "kalvora://cb?token=%E1%9A%80", false, no_token},
      {"en quad and hair space", "kalvora://cb?token=%E2%80%80%E2%80%8A", false, no_token},
      {"line and paragraph separators", "kalvora://cb?token=%E2%80%A8%E2%80%A9", false, no_token},
      {"narrow and medium spaces", "kalvora://cb?token=%E2%80%AF%E2%81%9F", false, no_token},
      {"ideographic space", "kalvora://cb?token=%E3%80%80", false, no_token},
      {"first token blank, later one not", "kalvora://cb?token=&token=abc", false, no_token},
      {"first token white space, later one not", "kalvora://cb?token=%20&token=abc", false, no_token},

      // Not our callback.
      {"https", "https://api.kalvora.app/callback?token=abc", false, "unexpected callback scheme"},
      {"similar scheme", "kalvoras://cb?token=abc", false, "unexpected callback scheme"},
      {"scheme with suffix", "kalvora+dev://cb?token=abc", false, "unexpected callback scheme"},
      {"three words", "three plain words", false, "invalid callback url: relative URL without a base"},
      {"empty text", "", false, "invalid callback url: relative URL without a base"},
      {"bad opaque host", "kalvora://a b/?token=abc", false,
       "invalid callback url: invalid domain character"},
      {"bad port", "kalvora://cb:99999/?token=abc", false, "invalid callback url: invalid port number"},
      {"unclosed IPv6", "kalvora://[::1/?token=abc", false, "invalid callback url: invalid IPv6 address"},
      {"bad https URL before the scheme check", "https://[::1/?token=abc", false,
       "invalid callback url: invalid IPv6 address"},
  };
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto token = callback_token(c.url);
    if (c.ok) {
      ASSERT_TRUE(token.has_value()) << token.error();
      EXPECT_EQ(token.value(), c.result);
    } else {
      ASSERT_FALSE(token.has_value()) << token.value();
      EXPECT_EQ(token.error(), c.result);
    }
  }
}

// The store-backed half runs under tests/fixtures/with-secret-service (see
// tests/unit/auth.cmake): AuthCallbackStore.* with a keyring,
// AuthCallbackStoreNoService.* on a bus without one.
using kalvora::testing::fixture_mode;

std::string stored_token() {
  auto loaded = load_token();
  if (!loaded) return "<error: " + loaded.error() + ">";
  return loaded->value_or("<none>");
}

class AuthCallbackStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture_mode(), "keyring") << "run under tests/fixtures/with-secret-service";
    auto cleared = clear_token();
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
  }
};

// The token here has no leading blank: gnome-keyring 42.1 now and then drops
// leading white space from a secret it is given (plain libsecret calls show it
// too), which would make this test flaky. CallbackToken.Cases covers leading
// blanks up to the store.
TEST_F(AuthCallbackStore, StoresTheDecodedTokenUntrimmed) {
  auto handled = auth_handle_callback_url("kalvora://callback?token=a%2Bb+c%20%09");
  ASSERT_TRUE(handled.has_value()) << handled.error();
  EXPECT_EQ(stored_token(), "a+b c \t");

  handled = auth_handle_callback_url("KALVORA:?token=second");
  ASSERT_TRUE(handled.has_value()) << handled.error();
  EXPECT_EQ(stored_token(), "second");
}

TEST_F(AuthCallbackStore, FailedCallbacksLeaveTheStoreAlone) {
  const std::vector<std::string> urls = {
      "three plain words",
      "https://api.kalvora.app/?token=abc",
      "kalvora://cb?token=abc&error=denied",
      "kalvora://cb?token=%20&token=abc",
      "kalvora://cb",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(save_token("kept").has_value());
    auto handled = auth_handle_callback_url(url);
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(handled.error(), callback_token(url).error());
    EXPECT_EQ(stored_token(), "kept");
  }
  ASSERT_TRUE(clear_token().has_value());
  EXPECT_FALSE(auth_handle_callback_url("kalvora://cb?error=x").has_value());
  EXPECT_EQ(stored_token(), "<none>");
}

TEST(AuthCallbackStoreNoService, StoreFailureComesBackUnchanged) {
  ASSERT_EQ(fixture_mode(), "no-service") << "run under tests/fixtures/with-secret-service --no-service";
  const std::string store_error = save_token("abc").error();
  ASSERT_EQ(store_error.rfind("keyring entry: ", 0), 0u) << store_error;
  auto handled = auth_handle_callback_url("kalvora://cb?token=abc");
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error(), store_error);
}

}  // namespace
}  // namespace kalvora
