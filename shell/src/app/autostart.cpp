// The XDG autostart entry.
#include "shell/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "app/core.h"
#include "app/gobject_ptr.h"

namespace shell {

Result<std::string> set_autostart(const Settings& settings, bool on, const std::vector<std::string>& args) {
  const std::string dir = std::string(g_get_user_config_dir()) + "/autostart";
  const std::string path = dir + "/" + settings.app_id + ".desktop";
  if (!on) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return err("cannot remove " + path + ": " + g_strerror(errno));
    return path;
  }
  // A mounted AppImage's folder is gone after it exits, so the entry names
  // the AppImage file the runtime reports, or the installed program.
  std::string exe = detail::program_file();
  if (exe.empty()) return err("cannot find the program's own path");
  if (exe.find_first_of("\n\r%") != std::string::npos)
    return err("program path has characters a desktop entry cannot carry: " + exe);
  std::string exec = detail::exec_argument(exe);
  for (const auto& a : args) exec += " " + detail::exec_argument(a);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + settings.product_name +
                            "\nExec=" + exec + "\nIcon=" + settings.app_id +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return err("cannot create " + dir + ": " + g_strerror(errno));
  GError* raw = nullptr;
  if (!g_file_set_contents(path.c_str(), entry.c_str(), -1, &raw)) {
    detail::GErrorPtr e(raw);
    return err(detail::error_text(e.get()));
  }
  return path;
}

}  // namespace shell
