#pragma once
// Start-up of the program, its setup step and the command dispatcher.
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace kalvora {

// What the command line asks of a start.
struct Options {
  // The window is made hidden: the tray is there, and the tray or a second
  // launch shows it (a start at login).
  bool hidden = false;
};

// Starts the program; does not return while it runs.
[[noreturn]] void run(const Options& options = {});

// The shell's settings for this program, from the deployment values.
shell::Settings shell_settings();

// The one command handler: takes the program's own commands.
bool dispatch(shell::Invoke& call);

// Runs once the shell is ready and the main window exists.
shell::Result<void> setup(const shell::AppHandle& app);

// Runs in the first instance when the program is started again.
void on_second_launch(const shell::AppHandle& app, const std::vector<std::string>& argv,
                      const std::string& cwd);

}  // namespace kalvora
