#pragma once
// The dictation key read from the kernel's input devices (/dev/input/event*),
// for sessions whose user may already read them (the input group): true
// hold-to-talk with any key on any compositor. Read only, never grabbed, and
// only the chosen key is looked at.
#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/keyhook.h"

namespace shell::detail {

// The kernel's key codes (KEY_*) that make a virtual-key code; empty for one
// that has none. The codes name key positions, as on a US keyboard.
std::vector<unsigned> evdev_codes_of(std::uint32_t vk);

// The key's state from the events of every keyboard: one Down when the key
// goes down on any of them, repeats ignored, one Up when that same key on
// that same keyboard comes up or the keyboard goes away.
class EvdevKeyState {
 public:
  std::optional<KeyEdge> on_event(int device, const input_event& event, const std::vector<unsigned>& chosen);
  std::optional<KeyEdge> on_device_gone(int device);
  // After events were dropped: whether the held key is still down, as the
  // device says now.
  std::optional<KeyEdge> on_resync(int device, bool still_down);
  bool held() const { return held_device_ >= 0; }
  unsigned held_code() const { return held_code_; }
  int held_device() const { return held_device_; }

 private:
  int held_device_ = -1;
  unsigned held_code_ = 0;
};

// Whether an open device is a keyboard with one of the chosen codes.
using IsKeyboard = std::function<bool(int fd, const std::vector<unsigned>& codes)>;
bool evdev_is_keyboard(int fd, const std::vector<unsigned>& codes);

// Whether this user can read a keyboard in `folder` that has one of `codes`.
bool evdev_keyboards_readable(const std::string& folder, const std::vector<unsigned>& codes,
                              IsKeyboard is_keyboard);

// Watches `folder` (laid out like /dev/input: event* entries, keyboards
// plugged in later appear there) for the chosen key. Fails where no
// keyboard there can be read, with what the user can do about it.
Result<std::unique_ptr<KeyHook>> start_evdev_key_hook_in(const std::string& folder,
                                                         KeyHookCallbacks callbacks, IsKeyboard is_keyboard);


}  // namespace shell::detail
