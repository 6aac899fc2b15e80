#pragma once
// Typing text into the window that has the keyboard focus, as the keyboard
// would. On X11 through XTest with libxdo, which lends a spare key to any
// character the layout lacks, so every Unicode character arrives exactly.
#include <memory>
#include <string_view>

#include "shell/result.h"

namespace shell {

class TextTyper {
 public:
  virtual ~TextTyper() = default;
  // Types UTF-8 text; a newline is typed as Return. Modifier keys that are
  // down (and Caps Lock) are let go first, so they cannot change what is
  // typed; Caps Lock is put back afterwards. Returns when the keys have
  // reached the display.
  virtual Result<void> type(std::string_view text) = 0;
};

// A typer on a connection of its own. Fails with the reason where typing
// cannot reach every application: no X display, a Wayland session, or an X
// server without XTEST.
Result<std::unique_ptr<TextTyper>> open_text_typer();

}  // namespace shell
