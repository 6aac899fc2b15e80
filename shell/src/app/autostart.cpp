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
  auto exec = detail::program_exec_argument();
  if (!exec) return err(exec.error());
  for (const auto& a : args) *exec += " " + detail::exec_argument(a);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + settings.product_name +
                            "\nExec=" + *exec + "\nIcon=" + settings.app_id +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return detail::write_desktop_entry(dir, settings.app_id + ".desktop", entry);
}

}  // namespace shell
