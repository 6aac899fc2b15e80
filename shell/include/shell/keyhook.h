#pragma once
// A global key facility: reports one chosen key going down and coming up,
// whichever application has the keyboard focus, without taking the key away
// from that application where it only modifies. On X11 it listens to XInput 2
// raw key events on the root window; it needs no root and no membership of
// the input group, and grabs only a chosen key that would type.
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

// Starts the hook; its callbacks run on a thread of its own. Fails with the
// reason where it cannot see every application's keys: no X display, a
// Wayland session (X11 sees only the keys typed into X11 windows there), or
// an X server without XInput 2.1.
Result<std::unique_ptr<KeyHook>> start_key_hook(KeyHookCallbacks callbacks);

}  // namespace shell
