#pragma once
// Windows virtual-key codes, the key identity the program stores, and the X
// keys that carry them in the current keyboard layout.
#include <X11/X.h>

#include <cstdint>
#include <vector>

namespace shell::detail {

// The keysyms a layout may give the key, best first: each inner list is one
// choice, taken when no key of the layout carries anything of a better one
// (Right Alt is Alt_R where the layout has it, else its AltGr keysyms). Empty
// for a code that has no X keysym.
std::vector<std::vector<KeySym>> keysyms_of_virtual_key(std::uint32_t vk);

// The keyboard mapping as XGetKeyboardMapping gives it: per_keycode keysyms
// for each keycode from min_keycode on.
struct KeyboardMapping {
  int min_keycode = 8;
  int per_keycode = 0;
  std::vector<KeySym> keysyms;
};

// The keycodes that make the key: those carrying the best available keysym
// choice, at the lowest shift level where any key carries it (so the digit
// 2 of a layout that puts it on a shifted level is still found, while a
// keysym that another key only has at a higher level does not count).
std::vector<KeyCode> keycodes_of_virtual_key(std::uint32_t vk, const KeyboardMapping& mapping);

}  // namespace shell::detail
