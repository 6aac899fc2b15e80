#pragma once
// The shell's record of the one tray icon, shared by its two ways onto the
// desktop. Main thread only, except where a member says otherwise.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/core.h"
#include "app/gobject_ptr.h"
#include "shell/tray.h"

namespace shell::detail {

class SniItem;
class XembedIcon;

struct TrayCore {
  TrayCore();
  ~TrayCore();

  // Not owning: the application keeps its trays, not the other way round.
  std::weak_ptr<AppCore> app;
  // The icon and tooltip are the current ones; both ways read them here.
  TrayOptions options;

  GObjectPtr<GDBusConnection> bus;
  std::unique_ptr<SniItem> sni;
  std::unique_ptr<XembedIcon> xembed;
  guint watcher_watch = 0;
  // Bumped whenever the watcher comes or goes, so that the answer to an
  // earlier registration is not taken for the current one.
  std::uint64_t watcher_generation = 0;
  bool said_no_host = false;

  void watcher_appeared(const std::string& owner);
  void watcher_vanished();
  void registered(std::uint64_t generation, const Result<void>& result);
  void use_xembed();

  void icon_changed();
  void tooltip_changed();
  void menu_activated(const std::string& item_id);
  void clicked(const TrayEvent& event);
};

}  // namespace shell::detail
