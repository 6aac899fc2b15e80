#pragma once
// Starting the program at login: an XDG autostart entry in the user's
// configuration folder.
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell {

// Writes (on) or removes (off) the entry "<app id>.desktop" in
// $XDG_CONFIG_HOME/autostart. Its Exec names this program's own file (the
// AppImage a runtime started, never the folder it runs from) followed by
// `args`. Answers the entry's path. Removing an entry that is not there
// succeeds.
Result<std::string> set_autostart(const Settings& settings, bool on, const std::vector<std::string>& args);

}  // namespace shell
