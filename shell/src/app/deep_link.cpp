// Deep links: run-time registration of the program's URL schemes with the
// desktop, and the URLs a launch carried.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <climits>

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

std::string program_file() {
  const char* appimage = g_getenv("APPIMAGE");
  return appimage && *appimage ? appimage : self_exe();
}

}  // namespace detail

Result<void> AppHandle::register_deep_link_schemes() const {
  const Settings& s = core_->settings;
  if (s.deep_link_schemes.empty()) return ok();
  std::string exe = detail::program_file();
  if (exe.empty()) return err("cannot find the program's own path");
  // A line break would end the Exec line, and GIO looks for the program
  // before it undoes the "%%" of a percent sign, so it would not load the
  // entry: such a path is refused rather than registered wrongly.
  if (exe.find_first_of("\n\r%") != std::string::npos)
    return err("program path has characters a desktop entry cannot carry: " + exe);

  std::string mime;
  for (const auto& scheme : s.deep_link_schemes) mime += "x-scheme-handler/" + scheme + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + s.product_name +
                      "\nExec=" + detail::exec_argument(exe) + " %u\nMimeType=" + mime +
                      "\nNoDisplay=true\nTerminal=false\n";

  std::string dir = std::string(g_get_user_data_dir()) + "/applications";
  std::string path = dir + "/" + s.app_id + ".desktop";
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return err("cannot create " + dir + ": " + g_strerror(errno));
  GError* raw = nullptr;
  if (!g_file_set_contents(path.c_str(), entry.c_str(), -1, &raw)) {
    detail::GErrorPtr e(raw);
    return err(detail::error_text(e.get()));
  }
  detail::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return err("cannot load the desktop entry " + path);
  for (const auto& scheme : s.deep_link_schemes) {
    std::string type = "x-scheme-handler/" + scheme;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &raw)) {
      detail::GErrorPtr e(raw);
      return err(detail::error_text(e.get()));
    }
  }
  return ok();
}

void AppHandle::handle_deep_link_arguments(const std::vector<std::string>& argv) const {
  auto links = detail::deep_links_in(core_->settings, argv);
  if (links.empty()) return;
  core_->start_links = links;
  emit("deep-link://new-url", Json(links));
}

Result<void> AppHandle::open_url(const std::string& url) const {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    detail::GErrorPtr e(raw);
    return err(detail::error_text(e.get()));
  }
  return ok();
}

}  // namespace shell
