/*
 * Turns a Windows virtual-key code into the X keycodes that produce it under a given mapping. The
 * code first becomes ranked keysym choices, by arithmetic for letters, digits, keypad digits and
 * function keys and from a table for the rest; the mapping is then searched for those choices.
 * Everything works on arguments and constants, so no display connection is needed.
 */
#include "input/x11/keys.h"

#include <X11/keysym.h>

#include <algorithm>

namespace shell::detail {

namespace {

using Choices = std::vector<std::vector<KeySym>>;

// Codes whose key is one keysym (or one of a pair of equals).
struct Fixed {
  std::uint32_t vk;
  // Keysyms in one inner list match equally, so 0x10 finds either Shift key; 0xA4 tries XK_Meta_L
  // only after XK_Alt_L has matched nowhere.
  Choices keysyms;
};

const Fixed kFixed[] = {
    {0x08, {{XK_BackSpace}}},
    {0x09, {{XK_Tab}}},
    {0x0D, {{XK_Return}}},
    {0x10, {{XK_Shift_L, XK_Shift_R}}},
    {0x11, {{XK_Control_L, XK_Control_R}}},
    {0x12, {{XK_Alt_L, XK_Alt_R}}},
    {0x13, {{XK_Pause}}},
    {0x14, {{XK_Caps_Lock}}},
    {0x1B, {{XK_Escape}}},
    {0x20, {{XK_space}}},
    {0x21, {{XK_Prior}}},
    {0x22, {{XK_Next}}},
    {0x23, {{XK_End}}},
    {0x24, {{XK_Home}}},
    {0x25, {{XK_Left}}},
    {0x26, {{XK_Up}}},
    {0x27, {{XK_Right}}},
    {0x28, {{XK_Down}}},
    {0x2C, {{XK_Print}}},
    {0x2D, {{XK_Insert}}},
    {0x2E, {{XK_Delete}}},
    {0x5B, {{XK_Super_L}}},
    {0x5C, {{XK_Super_R}}},
    {0x5D, {{XK_Menu}}},
    {0x6A, {{XK_KP_Multiply}}},
    {0x6B, {{XK_KP_Add}}},
    {0x6D, {{XK_KP_Subtract}}},
    {0x6E, {{XK_KP_Decimal}}},
    {0x6F, {{XK_KP_Divide}}},
    {0x90, {{XK_Num_Lock}}},
    {0x91, {{XK_Scroll_Lock}}},
    {0xA0, {{XK_Shift_L}}},
    {0xA1, {{XK_Shift_R}}},
    {0xA2, {{XK_Control_L}}},
    {0xA3, {{XK_Control_R}}},
    {0xA4, {{XK_Alt_L}, {XK_Meta_L}}},
    // Layouts with an AltGr key put ISO_Level3_Shift (or, in older ones,
    // Mode_switch) where Alt_R would be.
    {0xA5, {{XK_Alt_R}, {XK_ISO_Level3_Shift, XK_Mode_switch}}},
};

}  // namespace

std::vector<std::vector<KeySym>> keysyms_of_virtual_key(std::uint32_t vk) {
  // Lowercase, as a letter key's unshifted level normally carries: 0x43 gives XK_a + 2, which is
  // XK_c.
  if (vk >= 'A' && vk <= 'Z') return {{XK_a + (vk - 'A')}};
  if (vk >= '0' && vk <= '9') return {{XK_0 + (vk - '0')}};
  if (vk >= 0x60 && vk <= 0x69) return {{XK_KP_0 + (vk - 0x60)}};
  if (vk >= 0x70 && vk <= 0x87) return {{XK_F1 + (vk - 0x70)}};  // F1 to F24
  for (const auto& f : kFixed)
    if (f.vk == vk) return f.keysyms;
  return {};
}

std::vector<KeyCode> keycodes_of_virtual_key(std::uint32_t vk, const KeyboardMapping& mapping) {
  const int per = mapping.per_keycode;
  // An unfilled mapping has per_keycode 0; testing it first avoids dividing by zero, and the
  // result is then empty.
  const int count = per > 0 ? static_cast<int>(mapping.keysyms.size()) / per : 0;
  for (const auto& choice : keysyms_of_virtual_key(vk)) {
    for (int level = 0; level < per; ++level) {
      std::vector<KeyCode> found;
      for (int i = 0; i < count; ++i) {
        // Row i belongs to keycode min_keycode + i: with a minimum of 8 and 7 keysyms per keycode,
        // keycode 10 at level 1 is index 2 * 7 + 1 = 15.
        KeySym sym = mapping.keysyms[static_cast<std::size_t>(i * per + level)];
        if (sym != NoSymbol && std::find(choice.begin(), choice.end(), sym) != choice.end())
          found.push_back(static_cast<KeyCode>(mapping.min_keycode + i));
      }
      if (!found.empty()) return found;
    }
  }
  return {};
}

}  // namespace shell::detail
