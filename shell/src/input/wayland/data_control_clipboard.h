#pragma once
// The clipboard as a way to type what the keyboard layout cannot: set
// without any window of ours through wlr data control (KDE Plasma, wlroots
// compositors), pasted, and given back whole.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace shell::detail {

class DataControlClipboard {
 public:
  // Every type of the clipboard and of the primary selection must have come
  // within this time, and all of it be at most kMaxSaved, or the clipboard
  // is not used.
  static constexpr std::chrono::milliseconds kSaveLimit{2000};
  static constexpr std::size_t kMaxSaved = std::size_t{256} << 20;

  // A connection of its own to WAYLAND_DISPLAY; fails where the compositor
  // offers no data control. The connection is served from the thread that
  // calls save() and paste(), through `context` (a GMainContext run on that
  // thread), which also serves what was given back.
  static Result<std::unique_ptr<DataControlClipboard>> open(void* context);
  virtual ~DataControlClipboard() = default;

  // Reads what the clipboard and the primary selection hold, every type of
  // each, byte for byte. Fails, changing nothing, where that cannot be had
  // whole (an application slow to hand it over, or too much of it): then
  // the clipboard must be left alone, as it could not be given back.
  virtual Result<void> save() = 0;

  // After a save() that succeeded: puts `text` on the clipboard (and the
  // primary selection), runs `paste_keys`, waits until an application has
  // taken the text, then puts back exactly what save() read. Fails when no
  // application took the text.
  virtual Result<void> paste(const std::string& text, const std::function<Result<void>()>& paste_keys) = 0;
};

}  // namespace shell::detail
