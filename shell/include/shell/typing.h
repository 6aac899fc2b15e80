#pragma once
// Typing text into the window that has the keyboard focus, as the keyboard
// would. Each way a session can offer that is a backend of its own in
// shell/src/input/. On X11 through the program's own XTest typer, which lends
// a spare key to any character the layout lacks; on wlroots compositors through a virtual
// keyboard whose keymap holds exactly the characters of the text. Either way
// every Unicode character arrives exactly, whatever the user's layout.
#include <memory>
#include <string>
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

// The session's typer: the first typing backend that comes up here, chosen
// at the first call and kept for the life of the process (a virtual keyboard
// made anew for each text would cost the first key of the text on a seat that
// had no other keyboard). Fails with text_typer_report() where no backend can
// type into every application. A handle may be dropped and opened again at no
// cost; type() calls through every handle run one at a time. Any thread.
Result<std::unique_ptr<TextTyper>> open_text_typer();

// One sentence for the log, without a tag: the typing backend in use and why
// the ones before it were not, or why none is. Chooses if nothing has yet.
// Any thread.
std::string text_typer_report();

}  // namespace shell
