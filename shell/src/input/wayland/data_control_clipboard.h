#pragma once
// The clipboard as a way to type what the keyboard layout cannot: set
// without any window of ours through wlr data control (KDE Plasma, wlroots
// compositors), pasted, and given back.
#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace shell::detail {

class DataControlClipboard {
 public:
  // A connection of its own to WAYLAND_DISPLAY; fails where the compositor
  // offers no data control. The connection is served from the thread that
  // calls paste(), through `context` (a GMainContext run on that thread).
  static Result<std::unique_ptr<DataControlClipboard>> open(void* context);
  virtual ~DataControlClipboard() = default;

  // Puts `text` on the clipboard (and the primary selection), runs
  // `paste_keys`, waits until an application has taken the text, then puts
  // back what the clipboard and the primary selection held before. Fails
  // when no application took the text.
  virtual Result<void> paste(const std::string& text, const std::function<Result<void>()>& paste_keys) = 0;
};

}  // namespace shell::detail
