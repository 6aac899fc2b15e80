#include "app/announcer.h"

#include <gio/gio.h>

#include <cstdio>
#include <utility>

#include "app/gobject_ptr.h"

namespace shell::detail {

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Long enough to be read; short, because servers that show one notification
// at a time (notification-daemon) queue the next state behind this one. Each
// is left to expire rather than taken down by the next: one taken down
// before the screen reader has handled its appearing is never spoken.
constexpr int kShownMs = 2000;

GDBusConnection* session_bus() {
  GError* raw = nullptr;
  // The process's shared connection: GApplication opened it already.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  return bus;
}

bool variant_true(GVariant* dict, const char* key) {
  gboolean value = FALSE;
  return g_variant_lookup(dict, key, "b", &value) && value;
}

}  // namespace

struct Announcer::Pending {
  std::shared_ptr<Announcer> self;
  std::string text;
};

Announcer::Announcer(std::string app_name, std::string app_id)
    : app_name_(std::move(app_name)), app_id_(std::move(app_id)) {}

void Announcer::announce(const std::string& text) {
  GObjectPtr<GDBusConnection> bus(session_bus());
  if (!bus) return;
  // Asked at every announcement rather than watched: a screen reader started
  // or stopped in between is seen, and the question costs one round trip.
  // Orca turns IsEnabled on when it starts; GNOME also sets ScreenReaderEnabled.
  auto* pending = new Pending{shared_from_this(), text};
  g_dbus_connection_call(
      bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.a11y.Status"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        try {
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          GErrorPtr error(raw);
          if (!reply) return;  // no accessibility bus: no assistive technology to tell
          GVariant* props = g_variant_get_child_value(reply, 0);
          const bool on = variant_true(props, "IsEnabled") || variant_true(props, "ScreenReaderEnabled");
          g_variant_unref(props);
          g_variant_unref(reply);
          if (on) p->self->notify(p->text);
        } catch (...) {
          std::fprintf(stderr, "[a11y] announce failed\n");
        }
      },
      pending);
}

void Announcer::notify(const std::string& text) {
  GObjectPtr<GDBusConnection> bus(session_bus());
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Not kept in the desktop's list of notifications, and silent.
  g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id_.c_str()));
  const char* no_actions[] = {nullptr};
  auto* pending = new Pending{shared_from_this(), text};
  g_dbus_connection_call(
      bus.get(), kNotifications, kNotificationsPath, kNotifications, "Notify",
      g_variant_new("(susss^asa{sv}i)", app_name_.c_str(), 0u, app_id_.c_str(), text.c_str(), "", no_actions,
                    &hints, kShownMs),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        try {
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          GErrorPtr error(raw);
          if (reply) {
            g_variant_unref(reply);
          } else if (!p->self->warned_) {
            p->self->warned_ = true;
            std::fprintf(stderr, "[a11y] notify failed: %s\n", error_text(error.get()).c_str());
          }
        } catch (...) {
          std::fprintf(stderr, "[a11y] notify failed\n");
        }
      },
      pending);
}

}  // namespace shell::detail
