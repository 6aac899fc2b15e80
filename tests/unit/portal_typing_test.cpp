// The RemoteDesktop typer against fake_portal on a private session bus:
// consent asked once at the first text, a slow dialog, a refusal, the
// session closed by the desktop, and the restore token of version 2.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <fstream>
#include <optional>

#include "fake_portal.h"
#include "input/backends.h"
#include "input/wayland/layout.h"
#include "test_support.h"

namespace {

using kalvora::testing::FakePortal;
using Keys = std::vector<std::pair<int, unsigned>>;

std::string token_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string folder =
      state && *state ? std::string(state) : std::string(std::getenv("HOME")) + "/.local/state";
  return folder + "/kalvora/remote-desktop-token";
}

std::string stored_token() {
  std::ifstream in(token_file());
  std::string token;
  std::getline(in, token);
  return token;
}

std::vector<std::string> calls_of(FakePortal& portal, const std::string& method) {
  std::vector<std::string> found;
  for (const auto& call : portal.calls())
    if (call.find("\"method\": \"" + method + "\"") != std::string::npos) found.push_back(call);
  return found;
}

// Each keysym pressed and let go.
Keys pressed(std::initializer_list<int> keysyms) {
  Keys keys;
  for (int k : keysyms) {
    keys.emplace_back(k, 1);
    keys.emplace_back(k, 0);
  }
  return keys;
}

class PortalTyping : public ::testing::Test {
 protected:
  // Without a compositor the layout is unknown (this suite runs with no
  // WAYLAND_DISPLAY), so printable ASCII counts as typeable.
  void SetUp() override {
    unsetenv("WAYLAND_DISPLAY");
    std::remove(token_file().c_str());
  }
};

TEST_F(PortalTyping, AsksOnceAtTheFirstTextAndTypesKeysyms) {
  FakePortal portal({"--remote-version", "1"});
  ASSERT_TRUE(portal.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  EXPECT_TRUE(calls_of(portal, "RemoteDesktop.Start").empty()) << "no consent asked before there is text";

  ASSERT_TRUE((*typer)->type("Hi\n")) << "typing";
  ASSERT_TRUE((*typer)->type("a\tb"));
  EXPECT_EQ(portal.keysyms(), pressed({'H', 'i', XKB_KEY_Return, 'a', XKB_KEY_Tab, 'b'}));
  EXPECT_EQ(calls_of(portal, "RemoteDesktop.Start").size(), 1u);
  const auto select = calls_of(portal, "RemoteDesktop.SelectDevices");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_NE(select[0].find("\"types\": 1"), std::string::npos) << select[0];
  // Version 1 knows no tokens: none is asked for, none is stored.
  EXPECT_EQ(select[0].find("persist_mode"), std::string::npos) << select[0];
  EXPECT_EQ(select[0].find("restore_token"), std::string::npos) << select[0];
  EXPECT_EQ(stored_token(), "");
}

TEST_F(PortalTyping, KeepsTheConsentWithTheRestoreTokenAcrossStarts) {
  FakePortal portal({"--remote-version", "2"});
  ASSERT_TRUE(portal.ready());
  {
    auto typer = shell::detail::open_portal_typer();
    ASSERT_TRUE(typer) << typer.error();
    ASSERT_TRUE((*typer)->type("a"));
  }
  const std::string first = stored_token();
  ASSERT_FALSE(first.empty());
  {
    auto typer = shell::detail::open_portal_typer();  // the next start of the program
    ASSERT_TRUE(typer) << typer.error();
    ASSERT_TRUE((*typer)->type("b"));
  }
  const auto select = calls_of(portal, "RemoteDesktop.SelectDevices");
  ASSERT_EQ(select.size(), 2u);
  EXPECT_NE(select[0].find("\"persist_mode\": 2"), std::string::npos) << select[0];
  EXPECT_EQ(select[0].find("restore_token"), std::string::npos) << select[0];
  EXPECT_NE(select[1].find("\"restore_token\": \"" + first + "\""), std::string::npos) << select[1];
  // Each token is good once: the new one replaces it.
  EXPECT_NE(stored_token(), first);
  EXPECT_FALSE(stored_token().empty());
}

TEST_F(PortalTyping, WaitsForASlowConsentAndKeepsARefusal) {
  {
    FakePortal portal({"--consent-delay", "2"});
    ASSERT_TRUE(portal.ready());
    auto typer = shell::detail::open_portal_typer();
    ASSERT_TRUE(typer) << typer.error();
    ASSERT_TRUE((*typer)->type("ok"));
    EXPECT_EQ(portal.keysyms(), pressed({'o', 'k'}));
  }
  FakePortal portal({"--refuse", "--consent-delay", "1"});
  ASSERT_TRUE(portal.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  for (int i = 0; i < 2; ++i) {
    auto typed = (*typer)->type("no");
    ASSERT_FALSE(typed);
    EXPECT_NE(typed.error().find("did not allow Kalvora to type"), std::string::npos) << typed.error();
  }
  EXPECT_EQ(calls_of(portal, "RemoteDesktop.Start").size(), 1u) << "the user is not asked again in this run";
  EXPECT_TRUE(portal.keysyms().empty());
}

TEST_F(PortalTyping, StartsANewSessionAfterTheDesktopClosedOne) {
  FakePortal portal({});
  ASSERT_TRUE(portal.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  ASSERT_TRUE((*typer)->type("a"));
  const auto sessions = portal.sessions("remote");
  ASSERT_EQ(sessions.size(), 1u);
  portal.close_session(sessions[0]);
  ASSERT_TRUE(kalvora::testing::eventually([&] { return portal.sessions("remote").empty(); }));
  // Whether or not the Closed signal has arrived yet, the text goes to a
  // new session.
  ASSERT_TRUE((*typer)->type("b"));
  EXPECT_EQ(portal.sessions("remote").size(), 1u);
  EXPECT_EQ(portal.keysyms().back(), std::make_pair(int{'b'}, 0u));
}

// The portal leaves the bus (the desktop restarts it) and comes back: a text
// while it is away fails, with the reason, and the next text after its
// return goes to a new session of the new portal.
TEST_F(PortalTyping, TypesAgainOnceThePortalHasComeBack) {
  std::optional<shell::Result<std::unique_ptr<shell::TextTyper>>> typer;
  {
    FakePortal first({});
    ASSERT_TRUE(first.ready());
    typer.emplace(shell::detail::open_portal_typer());
    ASSERT_TRUE(*typer) << typer->error();
    ASSERT_TRUE((**typer)->type("a"));
    first.quit();
  }
  auto away = (**typer)->type("lost");
  ASSERT_FALSE(away);
  EXPECT_FALSE(away.error().empty());
  FakePortal second({});
  ASSERT_TRUE(second.ready());
  auto typed = (**typer)->type("back");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(second.keysyms(), pressed({'b', 'a', 'c', 'k'}));
  EXPECT_EQ(second.sessions("remote").size(), 1u);
}

// The desktop ends the session between a key's press and its release: the
// character is typed already, so the text goes on in a new session from the
// next one, and the key that went down goes up there.
TEST_F(PortalTyping, AKeyWhoseReleaseIsRefusedIsLetGoAndNoCharacterIsTypedTwice) {
  for (unsigned press : {1u, 3u, 5u}) {
    SCOPED_TRACE("the session ends after press " + std::to_string(press));
    FakePortal portal({});
    ASSERT_TRUE(portal.ready());
    auto typer = shell::detail::open_portal_typer();
    ASSERT_TRUE(typer) << typer.error();
    ASSERT_TRUE((*typer)->type("a"));
    portal.done(portal.control("EndSessionAfterPress", g_variant_new("(u)", press)));
    auto typed = (*typer)->type("Hi\nok");
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(portal.keysyms(), pressed({'a', 'H', 'i', XKB_KEY_Return, 'o', 'k'}));
    EXPECT_EQ(calls_of(portal, "RemoteDesktop.Start").size(), 2u);
    EXPECT_EQ(portal.sessions("remote").size(), 1u);
  }
}

// The portal drops keysyms the layout lacks without a word; the typer must
// say which ones it could not type instead of leaving a silent partial.
TEST_F(PortalTyping, ReportsExactlyTheCharactersTheLayoutLacks) {
  FakePortal portal({"--ascii-layout"});
  ASSERT_TRUE(portal.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  auto typed = (*typer)->type("Grüße ok ✓");
  ASSERT_FALSE(typed);
  EXPECT_EQ(
      typed.error(),
      "the keyboard layout has no key for 3 characters of the text, typed without: \"ü\" (U+00FC), \"ß\" "
      "(U+00DF), \"✓\" (U+2713)");
  EXPECT_EQ(portal.keysyms(), pressed({'G', 'r', 'e', ' ', 'o', 'k', ' '}));
}

TEST_F(PortalTyping, OpensOnlyWhereThePortalHasRemoteDesktop) {
  FakePortal portal({"--remote-version", "0"});
  ASSERT_TRUE(portal.ready());
  auto typer = shell::detail::open_portal_typer();
  ASSERT_FALSE(typer);
  EXPECT_NE(typer.error().find("the desktop offers no remote desktop portal"), std::string::npos)
      << typer.error();
}

// The layout check reads the keymap that the compositor gives every client:
// a US keymap has ü nowhere, a German one has it and ß.
TEST(LayoutKeysyms, ComeFromEveryKeyAndLevelOfTheActiveLayout) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(context, nullptr);
  struct Case {
    const char* layout;
    std::vector<xkb_keysym_t> has;
    std::vector<xkb_keysym_t> lacks;
  };
  for (const auto& c : std::vector<Case>{
           {"us", {XKB_KEY_a, XKB_KEY_A, XKB_KEY_at, XKB_KEY_Return}, {XKB_KEY_udiaeresis, XKB_KEY_ssharp}},
           {"de", {XKB_KEY_udiaeresis, XKB_KEY_Udiaeresis, XKB_KEY_ssharp, XKB_KEY_at}, {XKB_KEY_Cyrillic_a}},
       }) {
    SCOPED_TRACE(c.layout);
    xkb_rule_names names{"evdev", "pc105", c.layout, "", ""};
    xkb_keymap* map = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(map, nullptr);
    char* text = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
    const auto keysyms = shell::detail::keysyms_of_keymap(text);
    for (auto k : c.has) EXPECT_TRUE(keysyms.count(k)) << k;
    for (auto k : c.lacks) EXPECT_FALSE(keysyms.count(k)) << k;
    free(text);
    xkb_keymap_unref(map);
  }
  xkb_context_unref(context);
}

}  // namespace
