// The StatusNotifierItem's change signals on a private session bus
// (tests/fixtures/with-secret-service --no-service, see tests/unit/tray.cmake):
// a host that cannot be told of a change is not a silent failure.
#include "tray/tray_sni.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tray/tray_core.h"

namespace {

using kalvora::testing::eventually;
using shell::detail::SniItem;
using shell::detail::TrayCore;

// A connection of the test's own, so closing it leaves GLib's shared one alone.
GDBusConnection* private_connection() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // A missing address gives null, as does a failed connect, whose error is dropped; the test's
  // first assertion stops on either.
  if (!address) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

TEST(TraySignals, ASignalThatCannotBeSentIsLogged) {
  GDBusConnection* bus = private_connection();
  ASSERT_NE(bus, nullptr) << "run under tests/fixtures/with-secret-service (see tests/unit/tray.cmake)";
  TrayCore tray;
  tray.options.menu = {{"open", "Open", true}};
  tray.bus.reset(bus);
  auto sni = SniItem::create(bus, tray);
  ASSERT_TRUE(sni.has_value()) << sni.error();
  tray.sni = std::move(*sni);

  struct Case {
    const char* name;
    void (TrayCore::*change)();
    std::string logged;  // empty: nothing
  };
  const Case open_cases[] = {
      {"icon, bus open", &TrayCore::icon_changed, ""},
      {"tooltip, bus open", &TrayCore::tooltip_changed, ""},
  };
  const Case closed_cases[] = {
      {"icon, bus closed", &TrayCore::icon_changed, "[tray] the tray host was not told of the new icon: "},
      {"tooltip, bus closed", &TrayCore::tooltip_changed,
       "[tray] the tray host was not told of the new tooltip: "},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    (tray.*c.change)();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.logged.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.logged, 0), 0u) << err;
      EXPECT_NE(err.find("closed"), std::string::npos) << "the bus's own reason: " << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
  };
  for (const Case& c : open_cases) run(c);
  ASSERT_TRUE(g_dbus_connection_close_sync(bus, nullptr, nullptr));
  // close_sync() returns once the stream is closed; the connection itself
  // is marked closed a moment later by GDBus's worker thread, and a signal
  // sent before that is queued and dropped without an error.
  ASSERT_TRUE(eventually([bus] { return g_dbus_connection_is_closed(bus) != FALSE; }));
  for (const Case& c : closed_cases) run(c);
}

}  // namespace
