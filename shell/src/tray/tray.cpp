// The tray icon: which way it takes onto the desktop, and the calls that
// reach it from any thread. A StatusNotifierItem is shown while a watcher
// owns its name on the session bus; otherwise an XEmbed icon stands in, and
// it gives way again as soon as a watcher appears. Both are driven by bus
// and X events only: no timer runs while the icon sits idle.
#include "shell/tray.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <set>

#include "app/pixbuf.h"
#include "tray/tray_core.h"
#include "tray/tray_sni.h"
#include "tray/tray_xembed.h"

namespace shell {

namespace detail {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void log_line(const std::string& text) { std::fprintf(stderr, "[tray] %s\n", text.c_str()); }

template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] tray %s handler failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] tray %s handler failed\n", what);
  }
}

Result<void> check_text(const std::string& text, const char* what) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return err(std::string("tray: the ") + what + " is not valid UTF-8");
  return ok();
}

Result<void> check_options(const TrayOptions& o) {
  if (auto r = check_image(o.icon); !r) return err("tray: " + r.error());
  if (auto r = check_text(o.tooltip, "tooltip"); !r) return r;
  std::set<std::string> ids;
  for (const auto& item : o.menu) {
    if (!ids.insert(item.id).second) return err("tray: menu item id \"" + item.id + "\" is used twice");
    if (auto r = check_text(item.label, "menu label"); !r) return r;
  }
  return ok();
}

}  // namespace

TrayCore::TrayCore() = default;

TrayCore::~TrayCore() {
  if (watcher_watch) g_bus_unwatch_name(watcher_watch);
}

void TrayCore::watcher_appeared(const std::string& owner) {
  const std::uint64_t generation = ++watcher_generation;
  sni->register_with(owner, [this, generation](Result<void> result) { registered(generation, result); });
}

void TrayCore::watcher_vanished() {
  ++watcher_generation;
  use_xembed();
}

void TrayCore::registered(std::uint64_t generation, const Result<void>& result) {
  if (generation != watcher_generation) return;  // that watcher is gone already
  if (!result) {
    log_line("the StatusNotifierWatcher refused the icon: " + result.error());
    use_xembed();
    return;
  }
  xembed.reset();
  said_no_host = false;
}

void TrayCore::use_xembed() {
  if (!xembed && XembedIcon::possible()) xembed = std::make_unique<XembedIcon>(*this);
  if (!XembedIcon::host_present() && !said_no_host) {
    said_no_host = true;
    log_line(
        "no tray host found: no StatusNotifierWatcher on the session bus and no system tray on the display; "
        "the icon appears when one starts, and starting the program again shows its window");
  }
}

void TrayCore::icon_changed() {
  if (sni) {
    if (auto told = sni->icon_changed(); !told)
      log_line("the tray host was not told of the new icon: " + told.error());
  }
  if (xembed) xembed->icon_changed();
}

void TrayCore::tooltip_changed() {
  if (sni) {
    if (auto told = sni->tooltip_changed(); !told)
      log_line("the tray host was not told of the new tooltip: " + told.error());
  }
  if (xembed) xembed->tooltip_changed();
}

void TrayCore::menu_activated(const std::string& item_id) {
  auto core = app.lock();
  if (!core || !options.on_menu) return;
  guarded("menu", [&] { options.on_menu(AppHandle(core), item_id); });
}

void TrayCore::clicked(const TrayEvent& event) {
  auto core = app.lock();
  if (!core || !options.on_click) return;
  guarded("click", [&] { options.on_click(AppHandle(core), event); });
}

}  // namespace detail

Result<Tray> create_tray(const AppHandle& app, TrayOptions options) {
  const auto& core = app.core();
  if (core->headless || !gdk_display_get_default()) return err("tray: there is no display");
  if (auto r = detail::check_options(options); !r) return err(r.error());

  auto tray = std::make_shared<detail::TrayCore>();
  tray->app = core;
  tray->options = std::move(options);

  GError* raw = nullptr;
  tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  detail::GErrorPtr bus_error(raw);
  if (!tray->bus) {
    // No session bus: no StatusNotifierItem can ever be shown, but an
    // XEmbed tray on the display still can.
    detail::log_line("no session bus (" + detail::error_text(bus_error.get()) +
                     "); using the XEmbed tray only");
    tray->use_xembed();
  } else {
    auto sni = detail::SniItem::create(tray->bus.get(), *tray);
    if (!sni) return err(sni.error());
    tray->sni = std::move(*sni);
    auto* self = tray.get();  // kept alive by the application until the process ends
    tray->watcher_watch = g_bus_watch_name_on_connection(
        tray->bus.get(), detail::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer t) {
          static_cast<detail::TrayCore*>(t)->watcher_appeared(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer t) {
          static_cast<detail::TrayCore*>(t)->watcher_vanished();
        },
        self, nullptr);
  }
  core->trays.push_back(tray);
  return Tray(tray);
}

namespace {
// Applies `change` on the main thread and waits for it there.
Result<void> on_main_thread(const std::shared_ptr<detail::TrayCore>& core,
                            const std::function<void(detail::TrayCore&)>& change) {
  auto app = core->app.lock();
  if (!app) return err("tray: the application has ended");
  try {
    AppHandle(app).run_on_main_thread_sync([&] { change(*core); });
  } catch (const std::exception& e) {
    return err(std::string("tray: ") + e.what());
  }
  return ok();
}
}  // namespace

Result<void> Tray::set_tooltip(const std::string& text) const {
  if (auto r = detail::check_text(text, "tooltip"); !r) return r;
  return on_main_thread(core_, [&](detail::TrayCore& tray) {
    tray.options.tooltip = text;
    tray.tooltip_changed();
  });
}

Result<void> Tray::set_icon(const Image& icon) const {
  if (auto r = detail::check_image(icon); !r) return err("tray: " + r.error());
  return on_main_thread(core_, [&](detail::TrayCore& tray) {
    tray.options.icon = icon;
    tray.icon_changed();
  });
}

}  // namespace shell
