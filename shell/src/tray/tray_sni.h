#pragma once
// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) with its
// menu exported through libdbusmenu (com.canonical.dbusmenu). Main thread only.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "tray/tray_core.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace shell::detail {

class SniItem {
 public:
  // Exports the item and its menu on `bus` and asks for a bus name of its
  // own. Nothing is shown until register_with() succeeds.
  static Result<std::unique_ptr<SniItem>> create(GDBusConnection* bus, TrayCore& tray);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Asks the watcher owned by `watcher` to show the item; `done` gets its answer.
  void register_with(const std::string& watcher, std::function<void(Result<void>)> done);

  Result<void> icon_changed();
  Result<void> tooltip_changed();

 private:
  SniItem(GDBusConnection* bus, TrayCore& tray) : bus_(bus), tray_(tray) {}
  Result<void> emit(const char* signal);
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer self);

  GDBusConnection* bus_;
  TrayCore& tray_;
  std::string name_;
  guint object_ = 0;
  guint name_owner_ = 0;
  DbusmenuServer* menu_ = nullptr;
};

}  // namespace shell::detail
