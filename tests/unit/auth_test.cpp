/*
 * Checks desktop sign-in at three levels: reading a token out of a callback link, keeping a
 * pending sign-in as a small file, and the whole flow that ends in the keyring. callback_token()
 * is tested on text alone, while the other two work in a temporary state folder set through
 * XDG_STATE_HOME. In the whole flow begin_sign_in() comes first, and auth_handle_callback_url()
 * then stores the token and uses the pending sign-in up. A link that arrives without a pending
 * sign-in, or while a token is stored, must leave the store as it was.
 */
#include "auth.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deployment.h"
#include "test_support.h"
#include "token_store.h"

namespace kalvora {
namespace {

using namespace std::string_literals;

TEST(AuthStartAddresses, AreServicePathsWithoutQuery) {
  const std::string base = deployment::SERVICE_URL;
  // Whole strings are compared, so an added query or a trailing slash would fail.
  EXPECT_EQ(auth_login_url(), base + "/api/auth/desktop/kalvora/callback");
  EXPECT_EQ(auth_google_login_url(), base + "/api/auth/desktop/google");
}

struct CallbackCase {
  const char* what;
  std::string url;
  bool ok;
  // A std::string and not a C string, so that the case expecting one NUL character keeps it. As a
  // plain literal it would be read as empty.
  std::string result;  // the token, or the error text
};

TEST(CallbackToken, Cases) {
  const std::string no_token = "callback did not include a token";
  // The cases fix an order of checks: the URL must parse, then the scheme must match, then any
  // error key wins, and only then is the first token judged. So "token=&token=abc" fails on its
  // blank first token, and a broken https link reports the parse error, not the scheme. White
  // space only decides whether a token is blank: "%20abc%20" comes back with both blanks. Raw tabs
  // and newlines vanish before parsing, which turns "to\tken=a\nb\r" into the token "ab".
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
      // The ASSERT has to precede value(), as it ends the test when there is none. The streamed
      // error() is evaluated only if the check fails, when an error does exist; the other branch
      // mirrors this.
      ASSERT_TRUE(token.has_value()) << token.error();
      EXPECT_EQ(token.value(), c.result);
    } else {
      ASSERT_FALSE(token.has_value()) << token.value();
      EXPECT_EQ(token.error(), c.result);
    }
  }
}

// Each test gets a state folder of its own.
class WithStateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the six X characters in place.
    char dir[] = "/tmp/kalvora-auth-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Only root_ exists at this point. The state folder below it is left for begin_sign_in() or
    // write_state() to create, and one test puts a plain file in its place.
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    std::error_code ec;
    // The error_code form does not throw on a file system error, so a failed cleanup does not fail
    // the test.
    std::filesystem::remove_all(root_, ec);
  }
  // A pending sign-in as an earlier run of the program left it.
  static void write_state(const std::string& text) {
    // An ofstream does not create missing folders and would fail without a word. The temporary
    // stream in the next statement closes at its end, so the text is on file before the caller
    // goes on.
    std::filesystem::create_directories(sign_in_state_path().parent_path());
    std::ofstream(sign_in_state_path()) << text;
  }
  static std::string seconds_ago(std::int64_t s) {
    // Gives the text of a state file: whole seconds since the epoch and a newline. If the clock
    // stands at 1000000 seconds, an argument of 60 gives "999940\n" and -3600 gives "1003600\n",
    // an hour ahead.
    return std::to_string(g_get_real_time() / G_USEC_PER_SEC - s) + "\n";
  }
  std::filesystem::path root_;
};

using SignInPending = WithStateFolder;

TEST_F(SignInPending, StartsInTheStateFolderAndLastsFifteenMinutes) {
  EXPECT_EQ(sign_in_state_path(), root_ / "state" / "kalvora" / "sign-in-pending");
  EXPECT_FALSE(sign_in_pending());
  ASSERT_TRUE(begin_sign_in().has_value());
  EXPECT_TRUE(sign_in_pending());
  // Nothing else is left in the folder, and only the user may read it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sign_in_state_path().parent_path()))
    names.push_back(e.path().filename());
  // The full listing is compared, so a temporary file left behind by begin_sign_in() would fail
  // here.
  EXPECT_EQ(names, std::vector<std::string>{"sign-in-pending"});
  struct stat st {};
  ASSERT_EQ(stat(sign_in_state_path().c_str(), &st), 0);
  // The mask 0077 picks the permission bits of group and others: mode 0600 gives 0, while 0644
  // would give 044 and fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  struct Case {
    const char* what;
    std::string text;
    bool pending;
  };
  // The limit is tried a minute to either side, at 14 and 16 minutes, so a slow run cannot tip a
  // case over. In "a number and more" the helper already ends its text with a newline, so the
  // extra 1 stands on a second line and the whole text must be rejected.
  const std::vector<Case> cases = {
      {"just started", seconds_ago(0), true},
      {"started 14 minutes ago", seconds_ago(14 * 60), true},
      {"started 16 minutes ago", seconds_ago(16 * 60), false},
      {"started in the future (the clock was set back)", seconds_ago(-3600), false},
      {"not a number", "soon\n", false},
      {"a number and more", seconds_ago(0) + "1\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_state(c.text);
    // Has to run before the check for the file, since asking is what removes a stale or unreadable
    // state. A live one must survive being asked about.
    EXPECT_EQ(sign_in_pending(), c.pending);
    // What cannot count any more is cleared away.
    EXPECT_EQ(std::filesystem::exists(sign_in_state_path()), c.pending);
  }
}

TEST_F(SignInPending, AFolderThatCannotBeWrittenIsAClearFailure) {
  // A plain file where a folder is needed stops even root, whom a read-only folder would not.
  std::ofstream(root_ / "state") << "a file where the folder should be";
  auto started = begin_sign_in();
  ASSERT_FALSE(started.has_value());
  // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(started.error().rfind("store sign-in state: ", 0), 0u) << started.error();
  EXPECT_FALSE(sign_in_pending());
}

// The store-backed half runs under tests/fixtures/with-secret-service (see
// tests/unit/auth.cmake): AuthCallbackStore.* with a keyring,
// AuthCallbackStoreNoService.* on a bus without one.
using kalvora::testing::fixture_mode;

// Folds the three outcomes of a load into one string, so a single EXPECT_EQ can check any of them
// and a failure prints the keyring's error.
std::string stored_token() {
  auto loaded = load_token();
  if (!loaded) return "<error: " + loaded.error() + ">";
  return loaded->value_or("<none>");
}

class AuthCallbackStore : public WithStateFolder {
 protected:
  void SetUp() override {
    WithStateFolder::SetUp();
    // Checked before clear_token(), so that a run outside the fixture stops here and does not
    // delete a token from whatever keyring is in use.
    ASSERT_EQ(fixture_mode(), "keyring") << "run under tests/fixtures/with-secret-service";
    // The keyring is not part of the temporary state folder, so a token from an earlier test would
    // otherwise still be there and block the sign-in.
    auto cleared = clear_token();
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
  }
};

// The token here has no leading blank: gnome-keyring 42.1 now and then drops
// leading white space from a secret it is given (plain libsecret calls show it
// too), which would make this test flaky. CallbackToken.Cases covers leading
// blanks up to the store.
TEST_F(AuthCallbackStore, StoresTheDecodedTokenUntrimmed) {
  ASSERT_TRUE(begin_sign_in().has_value());
  // Decoding turns %2B into a plus, the bare plus into a space, and %20%09 into a trailing space
  // and tab, which must reach the store untrimmed.
  auto handled = auth_handle_callback_url("kalvora://callback?token=a%2Bb+c%20%09");
  ASSERT_TRUE(handled.has_value()) << handled.error();
  EXPECT_EQ(stored_token(), "a+b c \t");
  EXPECT_FALSE(sign_in_pending()) << "used up";

  // Both steps are needed before a second link: a stored token would have it refused as already
  // signed in, and the first link used up the pending sign-in.
  ASSERT_TRUE(clear_token().has_value());
  ASSERT_TRUE(begin_sign_in().has_value());
  handled = auth_handle_callback_url("KALVORA:?token=second");
  ASSERT_TRUE(handled.has_value()) << handled.error();
  EXPECT_EQ(stored_token(), "second");
}

// A link from any web page: whatever the moment, it changes nothing unless
// the user started a sign-in and nobody is signed in.
TEST_F(AuthCallbackStore, ALinkWithoutAPendingSignInChangesNothing) {
  struct Case {
    const char* what;
    std::string signed_in_as;  // empty: nobody
    std::string state;         // the pending sign-in's file, "none" for no file
    std::string refusal;
  };
  // The last case has a live pending sign-in and is refused for the stored token alone. The third
  // has a state file, but one too old to count, so it gets the same refusal as no file.
  const std::vector<Case> cases = {
      {"signed out, never started", "", "none", NO_SIGN_IN},
      {"signed in, never started", "mine", "none", NO_SIGN_IN},
      {"signed out, started 16 minutes ago", "", seconds_ago(16 * 60), NO_SIGN_IN},
      {"signed in, started a minute ago", "mine", seconds_ago(60), ALREADY_SIGNED_IN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(clear_token().has_value());
    if (!c.signed_in_as.empty()) {
      ASSERT_TRUE(save_token(c.signed_in_as).has_value());
    }
    // State from the round before is removed first, so "none" really means no file. The file is
    // written by hand because begin_sign_in() could not set its start time back.
    std::filesystem::remove(sign_in_state_path());
    if (c.state != "none") write_state(c.state);
    auto handled = auth_handle_callback_url("kalvora://auth/callback?token=OTHER");
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(handled.error(), c.refusal);
    EXPECT_EQ(stored_token(), c.signed_in_as.empty() ? "<none>" : c.signed_in_as);
    // Nothing pending is left for the link after the next sign-out.
    EXPECT_FALSE(sign_in_pending());
  }

  // The first link that passes uses the sign-in up; the next is refused.
  ASSERT_TRUE(clear_token().has_value());
  ASSERT_TRUE(begin_sign_in().has_value());
  ASSERT_TRUE(auth_handle_callback_url("kalvora://cb?token=mine").has_value());
  // Signing out leaves the used-up sign-in as the only ground for refusing the next link. With the
  // token still stored, the refusal would be ALREADY_SIGNED_IN and prove nothing about it.
  ASSERT_TRUE(clear_token().has_value());
  auto again = auth_handle_callback_url("kalvora://cb?token=OTHER");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), NO_SIGN_IN);
  EXPECT_EQ(stored_token(), "<none>");
}

// The link's own checks come first and keep their texts, and a link that
// fails them does not use the sign-in up.
TEST_F(AuthCallbackStore, FailedCallbacksLeaveTheStoreAlone) {
  // One link for each way callback_token() fails: not a URL, a foreign scheme, an error key, a
  // blank first token and no token at all.
  const std::vector<std::string> urls = {
      "three plain words",
      "https://api.kalvora.app/?token=abc",
      "kalvora://cb?token=abc&error=denied",
      "kalvora://cb?token=%20&token=abc",
      "kalvora://cb",
  };
  // Without a pending sign-in the link's own error must still be the one reported, not NO_SIGN_IN.
  // With one, it must still be pending after the failure.
  for (bool pending : {false, true}) {
    for (const std::string& url : urls) {
      SCOPED_TRACE(url + (pending ? ", pending" : ""));
      ASSERT_TRUE(clear_token().has_value());
      if (pending) {
        ASSERT_TRUE(begin_sign_in().has_value());
      }
      auto handled = auth_handle_callback_url(url);
      ASSERT_FALSE(handled.has_value());
      // The expected text comes from callback_token() itself, whose exact wording
      // CallbackToken.Cases checks.
      EXPECT_EQ(handled.error(), callback_token(url).error());
      EXPECT_EQ(stored_token(), "<none>");
      EXPECT_EQ(sign_in_pending(), pending);
    }
  }
  // Needs no new begin_sign_in(): the loop's last round ran with a pending sign-in and an empty
  // store, and this link succeeds only if the failed one left both that way.
  ASSERT_TRUE(auth_handle_callback_url("kalvora://cb?token=abc").has_value());
  EXPECT_EQ(stored_token(), "abc");
}

// Built on WithStateFolder and not on AuthCallbackStore, whose SetUp demands a keyring and would
// fail here.
class AuthCallbackStoreNoService : public WithStateFolder {};

TEST_F(AuthCallbackStoreNoService, StoreFailureComesBackUnchanged) {
  ASSERT_EQ(fixture_mode(), "no-service") << "run under tests/fixtures/with-secret-service --no-service";
  // Taking error() presumes that loading fails, which the mode check above secures. The text is
  // kept to compare with the callback's error, which must match it in full, with nothing added
  // around it.
  const std::string store_error = load_token().error();
  ASSERT_EQ(store_error.rfind("keyring entry: ", 0), 0u) << store_error;
  ASSERT_TRUE(begin_sign_in().has_value());
  auto handled = auth_handle_callback_url("kalvora://cb?token=abc");
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error(), store_error);
  EXPECT_TRUE(sign_in_pending()) << "not used up by a link that was never stored";
}

}  // namespace
}  // namespace kalvora
