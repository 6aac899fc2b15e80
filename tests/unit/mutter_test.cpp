// The portal backends against mutter 43 and the real GNOME portal
// (tests/fixtures/with-wayland-desktop GNOME): GNOME before 48 has no global
// shortcuts portal, a RemoteDesktop portal, and no clipboard that a program
// can set without a window of its own.
#include <gtest/gtest.h>

#include "input/wayland/data_control_clipboard.h"
#include "input/backends.h"
#include "key_reports.h"

namespace {

TEST(MutterSession, HasNoGlobalShortcutsSoTheKeyHookSaysWhy) {
  kalvora::testing::KeyReports reports(0x78);
  auto hook = shell::detail::start_portal_key_hook(reports.callbacks());
  ASSERT_FALSE(hook);
  EXPECT_NE(hook.error().find("the desktop offers no global shortcuts portal"), std::string::npos)
      << hook.error();
  EXPECT_TRUE(reports.edges_now().empty());
}

// Typing opens without asking anything yet: GNOME's consent dialog comes at
// the first text (and cannot be answered here: keys sent through mutter's own
// remote desktop do not reach it). There is no clipboard to fall back on, so
// characters the layout lacks are named rather than pasted.
TEST(MutterSession, TypingOpensAndHasNoClipboardFallback) {
  auto typer = shell::detail::open_portal_typer();
  ASSERT_TRUE(typer) << typer.error();
  auto clipboard = shell::detail::DataControlClipboard::open(nullptr);
  ASSERT_FALSE(clipboard);
  EXPECT_EQ(clipboard.error(), "the compositor offers no wlr data control");
}

}  // namespace
