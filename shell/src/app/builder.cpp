// Assembling and running the shell: the GtkApplication with single instance,
// the main window and its web view, the setup step, exit and restart.
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/core.h"
#include "app/gobject_ptr.h"
#include "app/webview.h"
#include "shell/http.h"

namespace shell {

namespace {

using detail::AppCore;

AppCore* g_core_ptr = nullptr;  // the one running shell, for GTK callbacks
std::string g_startup_error;    // why the primary instance could not start

// GtkApplication's startup calls gtk_init(), which exits with status 1 from
// inside g_application_register when the display cannot be opened, before
// the program can say what failed. This handler opens the display in its
// place (startup runs only in the primary instance: a second launch needs no
// display) and leaves the failure for run() to report.
void on_startup(GApplication* app, gpointer) {
  if (gtk_init_check(nullptr, nullptr)) {
    g_signal_chain_from_overridden_handler(app);
    return;
  }
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland))
    g_startup_error = "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  else
    g_startup_error = std::string("cannot open display: ") + (x11 && *x11 ? x11 : wayland);
  // GApplication's own part only, which marks the startup as done; GTK's
  // part needs the display.
  G_APPLICATION_CLASS(g_type_class_peek(G_TYPE_APPLICATION))->startup(app);
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

std::string random_key() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<detail::WindowRecord*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  Window handle = *AppHandle(g_core_ptr->shared_from_this()).get_window(rec->label);
  for (auto& h : std::vector(rec->handlers)) {
    try {
      h(handle, event);
    } catch (...) {
      std::fprintf(stderr, "[shell] window event handler failed\n");
    }
  }
  return event.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<detail::WindowRecord*>(data);
  rec->window = nullptr;
  rec->view = nullptr;
}

void create_main_window(AppCore& core) {
  const WindowSettings& ws = core.settings.window;
  auto& rec = core.windows[ws.label];
  rec.label = ws.label;
  GtkWidget* win = gtk_application_window_new(core.gtk_app);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, ws.title.c_str());
  gtk_window_set_default_size(w, ws.width, ws.height);
  if (ws.min_width > 0 || ws.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = ws.min_width;
    hints.min_height = ws.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, ws.resizable);
  gtk_window_set_deletable(w, ws.closable);
  gtk_window_set_decorated(w, ws.decorated);
  gtk_window_set_keep_above(w, ws.always_on_top);
  gtk_window_set_position(w, ws.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (ws.maximized) gtk_window_maximize(w);
  if (ws.fullscreen) gtk_window_fullscreen(w);
  rec.window = win;
  rec.view = detail::make_web_view(core);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(rec.view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &rec);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), &rec);
  if (ws.visible) {
    gtk_widget_show_all(win);
    if (ws.focused) gtk_window_present(w);
  } else {
    gtk_widget_show(GTK_WIDGET(rec.view));
  }
}

// One call on the bus daemon about our own name; false (and a log line) on failure.
bool bus_name_call(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  if (reply) g_variant_unref(reply);
  detail::GErrorPtr e(raw);
  if (e) std::fprintf(stderr, "[shell] restart: %s of the bus name failed: %s\n", method, e->message);
  return !e;
}

[[noreturn]] void fatal(const std::string& text, int status) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);

  if (g_application_command_line_get_is_remote(cmdline)) {
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (core->on_second_launch) {
      try {
        core->on_second_launch(AppHandle(core->shared_from_this()), args, cwd ? cwd : "");
      } catch (...) {
        std::fprintf(stderr, "[shell] second-launch handler failed\n");
      }
    }
    return 0;
  }
  if (core->setup_done) return 0;

  g_application_hold(gapp);
  auto links = detail::deep_links_in(core->settings, core->argv);
  if (!links.empty()) core->start_links = links;
  core->web_context = detail::make_web_context(*core);
  create_main_window(*core);

  if (core->setup) {
    Result<void> result = err("setup step failed");
    try {
      result = core->setup(AppHandle(core->shared_from_this()));
    } catch (const std::exception& e) {
      result = err(e.what());
    }
    if (!result)
      fatal("Failed to setup app: error encountered during setup hook: " + result.error(), 101);
  }
  core->setup_done = true;
  return 0;
}

}  // namespace

Builder::Builder() : app_(std::make_shared<detail::AppCore>()) {
  detail::ignore_relative_base_directories();
  detail::skip_unused_webkit_renderer();
  http::choose_certificates();
}

Builder& Builder::single_instance(SecondLaunch on_second_launch) {
  app_.core()->facilities.push_back(detail::Facility::SingleInstance);
  app_.core()->on_second_launch = std::move(on_second_launch);
  return *this;
}
Builder& Builder::opener() {
  app_.core()->facilities.push_back(detail::Facility::Opener);
  return *this;
}
Builder& Builder::deep_link() {
  app_.core()->facilities.push_back(detail::Facility::DeepLink);
  return *this;
}
Builder& Builder::updater() {
  app_.core()->facilities.push_back(detail::Facility::Updater);
  return *this;
}
Builder& Builder::process() {
  app_.core()->facilities.push_back(detail::Facility::Process);
  return *this;
}
Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  app_.core()->dispatcher = std::move(dispatcher);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  app_.core()->setup = std::move(step);
  return *this;
}
Builder& Builder::launch_check(LaunchCheck check) {
  app_.core()->launch_check = std::move(check);
  return *this;
}

Result<void> Builder::run(Context context) {
  auto core = app_.core();
  g_core_ptr = core.get();
  core->settings = std::move(context.settings);
  core->resource_root = std::move(context.resource_root);
  core->main_thread = std::this_thread::get_id();
  core->argv = own_command_line();
  core->bridge_key = random_key();

  std::string trace_prefix;
  for (char c : core->settings.product_name)
    trace_prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  core->trace_startup = g_getenv((trace_prefix + "_TRACE_STARTUP").c_str()) != nullptr;
  if (const char* view = g_getenv((trace_prefix + "_TRACE_FIRST_VIEW").c_str()))
    core->trace_first_view = view;

  std::vector<std::string> args = core->argv;
#ifdef SHELL_AUTOMATION
  for (auto it = args.begin(); it != args.end(); ++it)
    if (*it == "--automation") {
      core->automation = true;
      args.erase(it);
      break;
    }
  core->argv = args;
#endif

  const char* id = core->settings.app_id.c_str();
  if (!g_application_id_is_valid(id))
    return err("invalid application identifier \"" + core->settings.app_id + "\"");

  // Single instance, the secret store and the tray all live on the session
  // bus; without one GApplication would quietly run every launch as its own
  // first instance, and a sign-in's deep link could never reach the window.
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!bus) {
    detail::GErrorPtr e(raw);
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string why = address && *address ? "" : " (DBUS_SESSION_BUS_ADDRESS is not set)";
    return err("cannot connect to the session bus" + why + ": " + detail::error_text(e.get()));
  }
  g_object_unref(bus);  // GIO keeps the shared connection for GApplication

  g_type_class_unref(g_type_class_ref(GTK_TYPE_APPLICATION));
  g_signal_override_class_handler("startup", GTK_TYPE_APPLICATION, G_CALLBACK(on_startup));
  core->gtk_app = gtk_application_new(id, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(core->gtk_app, "command-line", G_CALLBACK(on_command_line), core.get());

  if (!g_application_register(G_APPLICATION(core->gtk_app), nullptr, &raw)) {
    detail::GErrorPtr e(raw);
    return err(detail::error_text(e.get()));
  }
  if (core->launch_check) {
    const bool first = !g_application_get_is_remote(G_APPLICATION(core->gtk_app));
    if (auto refusal = core->launch_check(args, first)) fatal(*refusal, 1);
  }
  if (!g_startup_error.empty()) return err(g_startup_error);

  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(core->gtk_app), static_cast<int>(args.size()), cargs.data());
  // A second launch ends here with the first instance's answer; the first
  // instance only gets here if its loop ran dry.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void AppHandle::exit(int status) const {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

Result<void> AppHandle::restart() const {
  std::string exe = detail::program_file();
  if (exe.empty()) return err("restart: cannot find the program's own file");
  std::vector<std::string> args = own_command_line();
  if (args.empty())
    args.push_back(exe);
  else
    args[0] = exe;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  // The new process must become the first instance, not find this one on the
  // bus and hand its arguments over; the bus has dropped the name once the
  // call returns.
  GDBusConnection* bus =
      core_->gtk_app ? g_application_get_dbus_connection(G_APPLICATION(core_->gtk_app)) : nullptr;
  const char* name =
      core_->gtk_app ? g_application_get_application_id(G_APPLICATION(core_->gtk_app)) : nullptr;
  const bool released = bus && name && bus_name_call(bus, "ReleaseName", g_variant_new("(s)", name));

  gchar** env = g_get_environ();
  for (const char* variable : detail::kAppImageVariables) env = g_environ_unsetenv(env, variable);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> owned_env(env, g_strfreev);
  GError* raw = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, cargs.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &raw)) {
    detail::GErrorPtr e(raw);
    // This process goes on, so it stays the first instance.
    if (released) bus_name_call(bus, "RequestName", g_variant_new("(su)", name, 0u));
    return err("restart: " + detail::error_text(e.get()));
  }
  g_spawn_close_pid(pid);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace shell
