#pragma once
// The keymaps a virtual keyboard types a text with: each holds exactly the
// characters of its part of the text, one key each, so the text never
// depends on the user's layout.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell::detail {

// Keys in one keymap: a text with more distinct characters is typed in
// parts, a keymap each.
constexpr std::size_t kKeysPerKeymap = 107;

struct KeymapChunk {
  std::string keymap;               // XKB text, self-contained (no includes)
  std::vector<std::uint32_t> keys;  // evdev key codes, in typing order
};

// Splits UTF-8 text into keymaps and keys. A line break ("\n", "\r\n" or
// "\r") is Return. Fails, before anything is typed, on text that is not
// UTF-8 or holds a control character no key stands for.
Result<std::vector<KeymapChunk>> plan_virtual_keyboard_text(std::string_view text);

// Left Shift and Insert, and nothing else: Shift+Insert pastes in Chromium,
// GTK and Qt applications and terminals alike.
struct PasteKeys {
  std::string keymap;        // XKB text, self-contained
  std::uint32_t shift;       // evdev key code of Left Shift
  std::uint32_t insert;      // evdev key code of Insert
  std::uint32_t shift_mask;  // the modifier mask Left Shift sets
};
PasteKeys paste_keys();

}  // namespace shell::detail
