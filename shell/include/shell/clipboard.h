#pragma once
// The desktop's clipboard, for text the user asked to copy.
#include <string>

#include "shell/result.h"

namespace shell {

// Puts UTF-8 text on the clipboard (the one Ctrl+V pastes), owned by this
// program and offered to the desktop's clipboard manager where one runs, so
// it stays after the program ends. Main thread only.
Result<void> copy_to_clipboard(const std::string& text);

}  // namespace shell
