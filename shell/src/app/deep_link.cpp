// Deep links: run-time registration of the program's URL schemes with the
// desktop, and the URLs a launch carried.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/core.h"
#include "app/gobject_ptr.h"

namespace shell {

namespace detail {

std::vector<std::string> deep_links_in(const Settings& settings, const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    GCharPtr scheme(g_uri_parse_scheme(argv[i].c_str()));
    if (!scheme) continue;
    for (const auto& s : settings.deep_link_schemes)
      if (g_ascii_strcasecmp(scheme.get(), s.c_str()) == 0) {
        links.push_back(argv[i]);
        break;
      }
  }
  return links;
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// One argument of a desktop entry's Exec line (an AppImage may sit in any
// folder): quoted, with the four characters the quoting rule reserves
// escaped, and then every backslash doubled for the string-value rule that
// readers apply first. A "%" would need doubling; callers keep it out.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    value += c;
    if (c == '\\') value += '\\';
  }
  return value;
}

std::string own_appimage() {
  const char* appimage = g_getenv("APPIMAGE");
  const char* appdir = g_getenv("APPDIR");
  if (!appimage || !*appimage || !appdir || !*appdir) return {};
  // The kernel's link to our own file has every symbolic link resolved, so
  // the folder is compared resolved too.
  std::unique_ptr<char, decltype(&std::free)> dir(realpath(appdir, nullptr), &std::free);
  if (!dir || std::string_view(dir.get()) == "/") return {};
  const std::string inside = std::string(dir.get()) + "/";
  return self_exe().compare(0, inside.size(), inside) == 0 ? appimage : std::string();
}

std::string program_file() {
  if (std::string appimage = own_appimage(); !appimage.empty()) return appimage;
  // A program kept in <prefix>/libexec/NAME/NAME is started by its command,
  // <prefix>/bin/NAME: that is what an entry names, as a user would.
  const std::string exe = self_exe();
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return exe;
  const std::string name = exe.substr(slash + 1);
  const std::string kept = "/libexec/" + name;
  const std::string dir = exe.substr(0, slash);
  if (dir.size() <= kept.size() || dir.compare(dir.size() - kept.size(), kept.size(), kept) != 0) return exe;
  const std::string command = dir.substr(0, dir.size() - kept.size()) + "/bin/" + name;
  return access(command.c_str(), X_OK) == 0 ? command : exe;
}

Result<std::string> program_exec_argument() {
  std::string exe = program_file();
  if (exe.empty()) return err("cannot find the program's own path");
  if (exe.find_first_of("\n\r%") != std::string::npos)
    return err("program path has characters a desktop entry cannot carry: " + exe);
  return exec_argument(exe);
}

Result<std::string> write_desktop_entry(const std::string& dir, const std::string& file_name,
                                        const std::string& entry) {
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return err("cannot create " + dir + ": " + g_strerror(errno));
  const std::string path = dir + "/" + file_name;
  GError* raw = nullptr;
  if (!g_file_set_contents(path.c_str(), entry.c_str(), -1, &raw)) {
    GErrorPtr e(raw);
    return err(error_text(e.get()));
  }
  return path;
}

}  // namespace detail

namespace {

// Read as a key file, not through GIO's index of desktop entries: probing
// through GIO would build that index before the entry below is written, and
// it would learn of the entry only when its file monitor next runs.
// `written_here`: hidden and without an icon, as only the entry below is (a
// launcher the user hid through a menu editor keeps its icon).
bool is_launcher_for(const std::string& path, const std::vector<std::string>& types, bool* written_here) {
  GKeyFile* raw = g_key_file_new();
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(raw, g_key_file_free);
  if (!g_key_file_load_from_file(raw, path.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  *written_here =
      g_key_file_get_boolean(raw, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, nullptr) &&
      !g_key_file_has_key(raw, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, nullptr);
  gsize n = 0;
  GStrv declared = g_key_file_get_string_list(raw, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE,
                                              &n, nullptr);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> owned(declared, g_strfreev);
  for (const auto& type : types) {
    bool found = false;
    for (gsize i = 0; i < n && !found; ++i) found = type == declared[i];
    if (!found) return false;
  }
  return true;
}

// The entry a package installed under the program's id, if it declares every
// scheme: the one the menu shows. The user's own folder counts too (a copy
// the user edited or hid), except for an entry of the kind written below,
// which is no launcher.
std::string installed_entry(const std::string& file_name, const std::string& own_entry,
                            const std::vector<std::string>& types) {
  std::vector<std::string> dirs = {g_get_user_data_dir()};
  for (auto d = g_get_system_data_dirs(); d && *d; ++d) dirs.emplace_back(*d);
  for (const auto& dir : dirs) {
    std::string path = dir + "/applications/" + file_name;
    bool written_here = false;
    if (!is_launcher_for(path, types, &written_here)) continue;
    if (path == own_entry && written_here) continue;
    return path;
  }
  return {};
}

Result<void> make_default(GAppInfo* info, const std::vector<std::string>& types) {
  for (const auto& type : types) {
    GError* raw = nullptr;
    if (!g_app_info_set_as_default_for_type(info, type.c_str(), &raw)) {
      detail::GErrorPtr e(raw);
      return err(detail::error_text(e.get()));
    }
  }
  return ok();
}

}  // namespace

Result<void> AppHandle::register_deep_link_schemes() const {
  const Settings& s = core_->settings;
  if (s.deep_link_schemes.empty()) return ok();
  std::vector<std::string> types;
  for (const auto& scheme : s.deep_link_schemes) types.push_back("x-scheme-handler/" + scheme);
  const std::string file_name = s.app_id + ".desktop";
  const std::string dir = std::string(g_get_user_data_dir()) + "/applications";
  const std::string path = dir + "/" + file_name;

  // An entry of our own under the same id would hide the package's launcher
  // from the menu, so where a package declares the schemes it only becomes
  // their handler, and an entry an earlier run left is taken away.
  if (std::string installed = installed_entry(file_name, path, types); !installed.empty()) {
    bool written_here = false;
    if (installed != path && is_launcher_for(path, types, &written_here) && written_here &&
        unlink(path.c_str()) != 0 && errno != ENOENT)
      return err("cannot remove " + path + ": " + g_strerror(errno));
    detail::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(installed.c_str()));
    if (!info) return err("cannot load the desktop entry " + installed);
    return make_default(G_APP_INFO(info.get()), types);
  }

  auto exec = detail::program_exec_argument();
  if (!exec) return err(exec.error());
  std::string mime;
  for (const auto& type : types) mime += type + ";";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + s.product_name + "\nExec=" + *exec +
                            " %u\nMimeType=" + mime + "\nNoDisplay=true\nTerminal=false\n";
  if (auto written = detail::write_desktop_entry(dir, file_name, entry); !written)
    return err(written.error());
  detail::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return err("cannot load the desktop entry " + path);
  return make_default(G_APP_INFO(info.get()), types);
}

void AppHandle::handle_deep_link_arguments(const std::vector<std::string>& argv) const {
  auto links = detail::deep_links_in(core_->settings, argv);
  if (links.empty()) return;
  core_->start_links = links;
  emit("deep-link://new-url", Json(links));
}

Result<void> AppHandle::open_url(const std::string& url) const {
  detail::GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  for (const char* name : detail::kAppImageVariables) g_app_launch_context_unsetenv(context.get(), name);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), context.get(), &raw)) {
    detail::GErrorPtr e(raw);
    return err(detail::error_text(e.get()));
  }
  return ok();
}

}  // namespace shell
