// The shell's own commands for the page, namespaced by facility, and the
// permission check that admits them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/announcer.h"
#include "app/core.h"

namespace shell::detail {

namespace {

// What each permission identifier grants. An entry ending in "|*" grants the
// whole facility.
struct Grant {
  const char* permission;
  std::vector<const char*> commands;
};

const std::vector<Grant>& grants() {
  static const std::vector<Grant> table = {
      {"core:default",
       {// read-only window, web view and application queries
        "plugin:window|title", "plugin:window|is_visible", "plugin:window|is_focused", "plugin:window|inner_size",
        "plugin:window|outer_size", "plugin:window|is_maximized", "plugin:window|is_minimized",
        "plugin:window|is_fullscreen", "plugin:window|is_resizable", "plugin:window|is_decorated",
        "plugin:window|scale_factor", "plugin:window|get_all_windows", "plugin:webview|get_all_webviews",
        "plugin:app|version", "plugin:app|name", "plugin:app|identifier",
        // events
        "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
        // menu, tray, image, path and resource defaults
        "plugin:menu|*", "plugin:tray|*", "plugin:image|*", "plugin:path|*", "plugin:resources|*"}},
      {"opener:allow-open-url", {"plugin:opener|open_url"}},
      {"opener:allow-reveal-item-in-dir", {"plugin:opener|reveal_item_in_dir"}},
      {"deep-link:allow-get-current", {"plugin:deep-link|get_current"}},
      {"updater:allow-check", {"plugin:updater|check"}},
      {"updater:allow-download", {"plugin:updater|download"}},
      {"updater:allow-install", {"plugin:updater|install"}},
      {"updater:allow-download-and-install", {"plugin:updater|download_and_install"}},
      {"process:allow-restart", {"plugin:process|restart"}},
      {"a11y:allow-announce", {"plugin:a11y|announce"}},
  };
  return table;
}

// Keeping the "|" in the prefix confines a wildcard to one facility: "plugin:menu|*" becomes
// "plugin:menu|", which covers "plugin:menu|new" but not "plugin:menubar|new". A pattern without
// the ending must equal the command.
bool grant_covers(const char* pattern, std::string_view command) {
  std::string_view p(pattern);
  if (p.size() >= 2 && p.substr(p.size() - 2) == "|*") {
    auto prefix = p.substr(0, p.size() - 1);  // keeps the "|"
    return command.substr(0, prefix.size()) == prefix;
  }
  return p == command;
}

// Null while no window is recorded under the configured label. The pointer is into the map and
// lasts until that entry is erased.
WindowRecord* main_window(AppCore& core) {
  auto it = core.windows.find(core.settings.window.label);
  return it == core.windows.end() ? nullptr : &it->second;
}

// A null result means there is no answer, either for want of a window or because the query is
// unknown; `dispatch_facility` then reports the command as not found. It calls GTK, so it belongs
// on the main thread.
Json window_query(AppCore& core, const std::string& what) {
  WindowRecord* w = main_window(core);
  if (!w || !w->window) return nullptr;
  GtkWindow* win = GTK_WINDOW(w->window);
  // GTK returns null for a window without a title; an empty string keeps that apart from the null
  // that means no answer.
  if (what == "title") return gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  // GTK's booleans are plain integers; without the casts the page would receive 1 or 0 instead of
  // true or false.
  if (what == "is_visible") return static_cast<bool>(gtk_widget_get_visible(w->window));
  if (what == "is_focused") return static_cast<bool>(gtk_window_is_active(win));
  if (what == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(win));
  if (what == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(win));
  if (what == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(win));
  if (what == "scale_factor") return gtk_widget_get_scale_factor(w->window);
  if (what == "inner_size" || what == "outer_size") {
    int width = 0, height = 0;
    // The inner size is what the web view was allocated. Without a view, it falls back to the
    // window size used for the outer size.
    if (what == "inner_size" && w->view) {
      width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
      height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
    } else {
      gtk_window_get_size(win, &width, &height);
    }
    return Json{{"width", width}, {"height", height}};
  }
  if (what == "get_all_windows") {
    Json labels = Json::array();
    for (auto& [label, rec] : core.windows) labels.push_back(label);
    return labels;
  }
  return nullptr;
}

}  // namespace

// Denies by default: an empty permission list admits nothing, and an identifier that is not in the
// table grants nothing.
bool permitted(const Settings& settings, std::string_view command) {
  for (const auto& granted : settings.permissions)
    for (const auto& g : grants())
      if (granted == g.permission)
        for (const char* c : g.commands)
          if (grant_covers(c, command)) return true;
  return false;
}

void dispatch_facility(AppCore& core, Invoke& call) {
  const std::string& cmd = call.command();
  if (!permitted(core.settings, cmd)) {
    call.reject(command_not_allowed(cmd));
    return;
  }
  AppHandle app(core.shared_from_this());
  const auto sep = cmd.find('|');
  const std::string facility = cmd.substr(7, sep == std::string::npos ? std::string::npos : sep - 7);
  const std::string op = sep == std::string::npos ? "" : cmd.substr(sep + 1);

  if (facility == "event") {
    if (op == "listen") {
      auto event = arg_string(call, "event");
      if (!event) return call.reject(event.error());
      auto id = arg_u32(call, "handler");
      if (!id) return call.reject(id.error());
      {
        std::lock_guard<std::mutex> guard(core.bus_lock);
        core.page_listeners[*id] = *event;
      }
      return call.resolve(*id);
    }
    if (op == "unlisten") {
      auto id = arg_u32(call, "eventId");
      if (!id) return call.reject(id.error());
      {
        std::lock_guard<std::mutex> guard(core.bus_lock);
        core.page_listeners.erase(*id);
      }
      return call.resolve(nullptr);
    }
    if (op == "emit" || op == "emit_to") {
      auto event = arg_string(call, "event");
      if (!event) return call.reject(event.error());
      const Json& args = call.args();
      app.emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
      return call.resolve(nullptr);
    }
  } else if (facility == "deep-link" && op == "get_current" && core.has(Facility::DeepLink)) {
    auto links = app.current_deep_links();
    return call.resolve(links ? Json(*links) : Json(nullptr));
  } else if (facility == "opener" && op == "open_url" && core.has(Facility::Opener)) {
    auto url = arg_string(call, "url");
    if (!url) return call.reject(url.error());
    auto opened = app.open_url(*url);
    if (!opened) return call.reject(opened.error());
    return call.resolve(nullptr);
  } else if (facility == "window") {
    Json answer = window_query(core, op);
    if (!answer.is_null()) return call.resolve(answer);
  } else if (facility == "app") {
    if (op == "version") return call.resolve(core.settings.version);
    if (op == "name") return call.resolve(core.settings.product_name);
    if (op == "identifier") return call.resolve(core.settings.app_id);
  } else if (facility == "updater" && core.has(Facility::Updater)) {
    return dispatch_updater(core, call, op);
  } else if (facility == "a11y" && op == "announce") {
    auto text = arg_string(call, "text");
    if (!text) return call.reject(text.error());
    if (!core.announcer) core.announcer = std::make_shared<Announcer>(core.settings.product_name, core.settings.app_id);
    core.announcer->announce(*text);
    return call.resolve(nullptr);
  } else if (facility == "process" && op == "restart" && core.has(Facility::Process)) {
    auto restarted = app.restart();
    return call.reject(restarted.error());
  }
  call.reject(command_not_found(cmd));
}

}  // namespace shell::detail
