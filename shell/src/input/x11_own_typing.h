#pragma once
// Keys this process types itself (the text, and the modifiers let go around
// it) reach its own key hook like anybody's; were the dictation key among
// them, typing one result would start the next dictation. The typer marks
// its runs here, and the hook leaves out keys from the XTEST device while a
// run lasts and shortly after, until their raw events have surely arrived.
#include <atomic>
#include <chrono>

namespace shell::detail {

class OwnTyping {
 public:
  // One run of typing, from construction to destruction.
  OwnTyping();
  ~OwnTyping();
  OwnTyping(const OwnTyping&) = delete;
  OwnTyping& operator=(const OwnTyping&) = delete;

  // Whether a run is going on or ended within the grace time. Any thread.
  static bool now();

  // Raw events reach the hook within microseconds of the XSync that ends a
  // run; this leaves a wide margin for a busy machine.
  static constexpr std::chrono::milliseconds grace{250};
};

}  // namespace shell::detail
