#include "app/announcer.h"

#include <gio/gio.h>

#include <cstdio>
#include <functional>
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

// The reply (null when the call failed, with its error) as `done` takes it,
// on the main context; nothing `done` throws reaches GLib, it is logged as
// `failed`.
using Done = std::function<void(GVariant* reply, GError* error)>;
struct Call {
  Done done;
  const char* failed;
};

void call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
          GVariant* args, const GVariantType* reply_type, GDBusCallFlags flags, int timeout_ms,
          const char* failed, Done done) {
  g_dbus_connection_call(
      bus, name, path, interface, method, args, reply_type, flags, timeout_ms, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        try {
          GError* raw = nullptr;
          std::unique_ptr<GVariant, void (*)(GVariant*)> reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw), g_variant_unref);
          GErrorPtr error(raw);
          c->done(reply.get(), error.get());
        } catch (...) {
          std::fprintf(stderr, "%s\n", c->failed);
        }
      },
      new Call{std::move(done), failed});
}

}  // namespace

Announcer::Announcer(std::string app_name, std::string app_id)
    : app_name_(std::move(app_name)), app_id_(std::move(app_id)) {}

void Announcer::announce(const std::string& text) {
  GObjectPtr<GDBusConnection> bus(session_bus());
  if (!bus) return;
  // Asked at every announcement rather than watched: a screen reader started
  // or stopped in between is seen, and the question costs one round trip.
  // Orca turns IsEnabled on when it starts; GNOME also sets ScreenReaderEnabled.
  call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "GetAll",
       g_variant_new("(s)", "org.a11y.Status"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
       2000, "[a11y] announce failed", [self = shared_from_this(), text](GVariant* reply, GError*) {
         if (!reply) return;  // no accessibility bus: no assistive technology to tell
         GVariant* props = g_variant_get_child_value(reply, 0);
         const bool on = variant_true(props, "IsEnabled") || variant_true(props, "ScreenReaderEnabled");
         g_variant_unref(props);
         if (on) self->notify(text);
       });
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
  call(bus.get(), kNotifications, kNotificationsPath, kNotifications, "Notify",
       g_variant_new("(susss^asa{sv}i)", app_name_.c_str(), 0u, app_id_.c_str(), text.c_str(), "", no_actions,
                     &hints, kShownMs),
       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, "[a11y] notify failed",
       [self = shared_from_this()](GVariant* reply, GError* error) {
         if (reply || self->warned_) return;
         self->warned_ = true;
         std::fprintf(stderr, "[a11y] notify failed: %s\n", error_text(error).c_str());
       });
}

}  // namespace shell::detail
