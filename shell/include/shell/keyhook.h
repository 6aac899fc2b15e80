#pragma once
// A global key facility: reports one chosen key going down and coming up,
// whichever application has the keyboard focus, without taking the key away
// from that application where it only modifies. Each way a session can offer
// that is a backend of its own in shell/src/input/; start_key_hook picks the
// first that works here. On X11 it listens to XInput 2 raw key events on the
// root window; it needs no root and no membership of the input group, and
// grabs only a chosen key that would type.
//
// Keys are named by Windows virtual-key codes (VK_*), the portable key
// identity that settings keep; the hook finds the keys of a code through the
// keysyms of the current keyboard layout, again after every layout change.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace shell {

enum class KeyEdge { Down, Up };

struct KeyHookCallbacks {
  // The key to report, read at every key event, so that a new choice counts
  // from the next key event on. Must be quick and must not block.
  std::function<std::uint32_t()> chosen_key;
  // The chosen key went down or came up: one Down however long the key is
  // held (key repeat is not reported), one Up when it is let go.
  std::function<void(KeyEdge)> on_key;
  // Something the user should know: the connection to the display was lost
  // (no key is reported after that), or a key code has no key on this
  // keyboard (it is ignored). Each is reported once.
  std::function<void(const std::string&)> on_problem;
  // The key as the desktop bound it, in the desktop's words ("F9"), where
  // the desktop rather than this program decides which key it is (the
  // desktop's global shortcuts); empty while it bound none. May be unset.
  std::function<void(const std::string&)> on_bound = {};
};

class KeyHook {
 public:
  // Stops listening; no callback runs after it returns.
  virtual ~KeyHook() = default;
  // Waits until the key last reported down has come up, at most `limit`.
  // True when no reported key is down. Any thread.
  virtual bool wait_until_up(std::chrono::milliseconds limit) = 0;
  // The chosen key changed. Hooks that read the choice at every key event
  // need nothing; those that ask the desktop for the key ahead bind the new
  // one. Any thread; returns at once.
  virtual void choice_changed() {}
};

struct KeyHookChoice {
  // Null where no backend can see every application's keys.
  std::unique_ptr<KeyHook> hook;
  // One sentence for the log, without a tag: the backend in use and why the
  // ones tried before it were not used ("using X; not Y: why"), or, with no
  // hook, why each one was not ("no backend: Y: why; Z: why").
  std::string report;
};

// Tries the session's key backends in their order and starts the first that
// comes up; its callbacks run on a thread of its own. The backends that fail
// leave nothing running behind them: on a Wayland session nothing of X11 is
// started.
KeyHookChoice start_key_hook(KeyHookCallbacks callbacks);

}  // namespace shell
