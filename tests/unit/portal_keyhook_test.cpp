// The global shortcuts key hook against fake_portal on a private session bus
// (tests/fixtures/with-secret-service --no-service): what KDE's and GNOME's
// real portals cannot be made to do on a headless machine.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "fake_portal.h"
#include "input/backends.h"
#include "key_reports.h"
#include "test_support.h"

namespace {

using kalvora::testing::eventually;
using kalvora::testing::FakePortal;
using shell::KeyEdge;

constexpr std::uint32_t kF9 = 0x78;
constexpr std::uint32_t kF10 = 0x79;
constexpr std::uint32_t kRightAlt = 0xA5;

// What the hook reported, F9 chosen unless a test says otherwise.
struct Seen : kalvora::testing::KeyReports {
  Seen() : KeyReports(kF9) {}
};

const std::vector<KeyEdge> kOneHold = {KeyEdge::Down, KeyEdge::Up};

// The binding is asked for after the start returns.
bool bound_once(Seen& seen) {
  return eventually([&] { return !seen.bound_now().empty(); });
}

bool has_call(FakePortal& portal, const std::string& method, const std::string& fragment = "") {
  for (const auto& call : portal.calls())
    if (call.find("\"method\": \"" + method + "\"") != std::string::npos &&
        call.find(fragment) != std::string::npos)
      return true;
  return false;
}

// The same hold on the two ways desktops bind: BindShortcuts answering with
// the binding (GNOME 48, Hyprland), or CreateSession binding at once and
// BindShortcuts answering an empty list (KDE 5.27).
TEST(PortalKeyHook, BindsTheChosenKeyAndReportsOneHoldHoweverItRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool bind_called;
  };
  for (const auto& c : std::vector<Case>{{"bind", {}, true}, {"create", {"--bind-on-create"}, false}}) {
    SCOPED_TRACE(c.name);
    FakePortal portal(c.options);
    ASSERT_TRUE(portal.ready());
    Seen seen;
    auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
    ASSERT_TRUE(hook) << hook.error();
    ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
    EXPECT_TRUE(has_call(portal, "GlobalShortcuts.CreateSession", "\"preferred_trigger\": \"F9\""));
    EXPECT_EQ(has_call(portal, "GlobalShortcuts.BindShortcuts"), c.bind_called);
    EXPECT_EQ(seen.bound_now(), std::vector<std::string>{"F9"});

    auto sessions = portal.sessions("shortcuts");
    ASSERT_EQ(sessions.size(), 1u);
    for (int i = 0; i < 5; ++i) portal.activate(sessions[0]);  // KDE repeats Activated while held
    EXPECT_TRUE(eventually([&] { return seen.edges_now().size() == 1; }));
    EXPECT_FALSE((*hook)->wait_until_up(std::chrono::milliseconds(0)));
    portal.deactivate(sessions[0]);
    EXPECT_TRUE(eventually([&] { return seen.edges_now().size() == 2; }));
    EXPECT_EQ(seen.edges_now(), kOneHold);
    EXPECT_TRUE((*hook)->wait_until_up(std::chrono::milliseconds(0)));
  }
}

// Every client of the portal sees every session's signals.
TEST(PortalKeyHook, IgnoresOtherSessionsAndOtherShortcuts) {
  FakePortal portal({});
  ASSERT_TRUE(portal.ready());
  Seen seen;
  auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
  const auto ours = portal.sessions("shortcuts").at(0);
  const std::string foreign = "/org/freedesktop/portal/desktop/session/1_99/other";
  portal.activate(foreign);
  portal.deactivate(foreign);
  portal.activate(foreign);
  portal.activate(ours, "something-else");
  portal.activate(ours);
  portal.deactivate(ours);
  ASSERT_TRUE(eventually([&] { return seen.edges_now().size() >= 2; }));
  // Signals from one sender arrive in order: the foreign ones came first.
  EXPECT_EQ(seen.edges_now(), kOneHold);
}

// The key held while the shortcut goes away comes up once: the desktop
// closing the session, or the portal leaving the bus.
TEST(PortalKeyHook, ReleasesOnceWhenTheShortcutGoesAwayMidHold) {
  for (bool portal_leaves : {false, true}) {
    SCOPED_TRACE(portal_leaves ? "portal leaves" : "session closed");
    FakePortal portal({});
    ASSERT_TRUE(portal.ready());
    Seen seen;
    auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
    ASSERT_TRUE(hook) << hook.error();
    ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
    const auto session = portal.sessions("shortcuts").at(0);
    portal.activate(session);
    ASSERT_TRUE(eventually([&] { return seen.edges_now().size() == 1; }));
    if (portal_leaves) {
      portal.quit();
    } else {
      portal.close_session(session);
    }
    EXPECT_TRUE((*hook)->wait_until_up(std::chrono::seconds(5)));
    EXPECT_EQ(seen.edges_now(), kOneHold);
    // The key is let go first, so that no recording waits on the report;
    // the report may come just after wait_until_up() returns.
    EXPECT_TRUE(eventually([&] { return seen.problems_now().find("no longer seen") != std::string::npos; }))
        << seen.problems_now();
    EXPECT_EQ(seen.edges_now(), kOneHold);
  }
}

TEST(PortalKeyHook, AModifierAloneIsReportedAndNotOfferedAsTrigger) {
  FakePortal portal({"--bind-on-create"});
  ASSERT_TRUE(portal.ready());
  Seen seen;
  seen.vk = kRightAlt;
  auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
  EXPECT_NE(seen.problems_now().find("Right Alt alone cannot be a desktop shortcut"), std::string::npos)
      << seen.problems_now();
  EXPECT_TRUE(
      has_call(portal, "GlobalShortcuts.CreateSession", "\"description\": \"Dictation (hold to talk)\""));
  EXPECT_FALSE(has_call(portal, "GlobalShortcuts.CreateSession", "preferred_trigger"));
  // What the desktop bound instead (here nothing) is what the user is shown.
  EXPECT_EQ(seen.bound_now(), std::vector<std::string>{""});
}

TEST(PortalKeyHook, ANewChoiceRebindsAtOnce) {
  FakePortal portal({});
  ASSERT_TRUE(portal.ready());
  Seen seen;
  auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
  const auto first = portal.sessions("shortcuts").at(0);
  seen.vk = kF10;
  (*hook)->choice_changed();
  ASSERT_TRUE(eventually([&] { return seen.bound_now().size() == 2; }));
  EXPECT_EQ(seen.bound_now().back(), "F10");
  // The old session closed, and a new one (under the same name) brought F10.
  const auto now = portal.sessions("shortcuts");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(has_call(portal, "Session.Close", first));
  EXPECT_TRUE(has_call(portal, "GlobalShortcuts.CreateSession", "\"preferred_trigger\": \"F10\""));
  portal.activate(now[0]);
  portal.deactivate(now[0]);
  EXPECT_TRUE(eventually([&] { return seen.edges_now().size() == 2; }));
}

// A dialog that takes seconds is waited for, and a refusal said, after the
// start; a portal without GlobalShortcuts fails the start with a reason, so
// the next backend is tried.
TEST(PortalKeyHook, WaitsForASlowDialogAndSaysWhyItBoundNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* start_error;  // null: starts
    std::vector<std::string> bound;
    const char* problem;
  };
  for (const auto& c : std::vector<Case>{
           {"slow dialog", {"--consent-delay", "2"}, nullptr, {"F9"}, nullptr},
           {"refused",
            {"--refuse", "--consent-delay", "1"},
            nullptr,
            {""},
            "the dictation key could not be bound: the user declined the dictation shortcut"},
           {"no GlobalShortcuts",
            {"--shortcuts-version", "0"},
            "the desktop offers no global shortcuts portal",
            {},
            nullptr},
       }) {
    SCOPED_TRACE(c.name);
    FakePortal portal(c.options);
    ASSERT_TRUE(portal.ready());
    Seen seen;
    auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
    if (c.start_error) {
      ASSERT_FALSE(hook);
      EXPECT_NE(hook.error().find(c.start_error), std::string::npos) << hook.error();
      continue;
    }
    ASSERT_TRUE(hook) << hook.error();
    ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
    EXPECT_EQ(seen.bound_now(), c.bound);
    if (c.problem) {
      EXPECT_NE(seen.problems_now().find(c.problem), std::string::npos) << seen.problems_now();
    }
  }
}

// The desktop's dialog may stay open as long as the user likes: the start
// does not wait for it (it runs where the window's thread waits), a key
// chosen meanwhile is bound once the dialog has been answered, and a hook
// stopped meanwhile stops at once.
TEST(PortalKeyHook, AStartDoesNotWaitForTheDesktopsDialog) {
  FakePortal portal({"--consent-delay", "30"});
  ASSERT_TRUE(portal.ready());
  Seen seen;
  auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_TRUE(eventually([&] { return has_call(portal, "GlobalShortcuts.BindShortcuts"); }));
  // Answered 30 s after it was asked: nothing can have been bound yet.
  EXPECT_TRUE(seen.bound_now().empty());
  seen.vk = kF10;
  (*hook)->choice_changed();
  hook->reset();
  EXPECT_TRUE(seen.bound_now().empty());
  EXPECT_FALSE(has_call(portal, "GlobalShortcuts.CreateSession", "F10"));
}

// The portal leaves the bus and another takes its place (the desktop
// restarted it): the key is bound again in the new one and reported there,
// without a new start; also where the desktop's backend still holds the
// session of before and ends the first CreateSession for it.
TEST(PortalKeyHook, BindsAgainWhenThePortalComesBack) {
  for (bool held_over : {false, true}) {
    SCOPED_TRACE(held_over ? "backend holds the old session" : "fresh portal");
    Seen seen;
    std::optional<shell::Result<std::unique_ptr<shell::KeyHook>>> hook;
    {
      FakePortal first({});
      ASSERT_TRUE(first.ready());
      hook.emplace(shell::detail::start_portal_key_hook(seen.callbacks()));
      ASSERT_TRUE(*hook) << hook->error();
      ASSERT_TRUE(bound_once(seen)) << seen.problems_now();
      first.quit();
    }
    ASSERT_TRUE(eventually([&] { return seen.bound_now().size() == 2; })) << seen.problems_now();
    EXPECT_EQ(seen.bound_now().back(), "");
    std::vector<std::string> options;
    if (held_over) options = {"--held-session-token", "Kalvora"};
    FakePortal second(options);
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(eventually([&] { return seen.bound_now().size() == 3; })) << seen.problems_now();
    EXPECT_EQ(seen.bound_now().back(), "F9");
    EXPECT_NE(seen.problems_now().find("the desktop's portal is back"), std::string::npos)
        << seen.problems_now();
    EXPECT_EQ(seen.problems_now().find("could not be bound"), std::string::npos) << seen.problems_now();
    const auto sessions = second.sessions("shortcuts");
    ASSERT_EQ(sessions.size(), 1u);
    second.activate(sessions[0]);
    second.deactivate(sessions[0]);
    EXPECT_TRUE(eventually([&] { return seen.edges_now().size() == 2; }));
    EXPECT_EQ(seen.edges_now(), kOneHold);
  }
}

TEST(PortalKeyHook, FailsWithoutAPortalOnTheBus) {
  Seen seen;
  auto hook = shell::detail::start_portal_key_hook(seen.callbacks());
  ASSERT_FALSE(hook);
  EXPECT_NE(hook.error().find("the desktop offers no global shortcuts portal"), std::string::npos)
      << hook.error();
}

}  // namespace
