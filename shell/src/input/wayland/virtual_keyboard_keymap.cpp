#include "input/wayland/virtual_keyboard_keymap.h"

#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <iterator>
#include <map>

#include "input/characters.h"

namespace shell::detail {

namespace {

// The keys the text's characters go on, in the order they are handed out.
// Some applications read the physical key as well as the character:
// Chromium, and so every Electron application, takes the key's US meaning
// for characters other than letters and digits, so a character on
// Backspace's code deleted and one on Left Ctrl's was lost, as on editing,
// function, lock, input-method and power keys. First the keys that type a
// character on a US keyboard (main block, keypad), then the extra character
// keys of ISO and Japanese keyboards, then media and office keys (Chromium
// 156 typed every character put there), the space bar last: a character on
// it presses a focused button. X11 applications under Xwayland read every key
// of a text with the keymap they have when they get to the keys, the last
// one where a text needs several: so there are as many keys as can be had.
constexpr std::uint32_t kKeys[] = {
    2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,   // 1 … 0 - =
    16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,   // q … p [ ]
    30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,   // a … l ; ' `
    43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,        // \ z … m , . /
    71,  72,  73,  75,  76,  77,  79,  80,  81,  82,  83,        // keypad 7 … 0 .
    55,  74,  78,  98,  117, 118, 121, 179, 180,                 // keypad * - + / = ± , ( )
    86,  89,  124,                                               // ISO < >, JIS ろ and ¥
    113, 114, 115, 163, 164, 165, 166, 167, 168, 207, 208, 209,  // mute, volume, media
    120, 128, 132, 134, 138, 140, 150, 152, 155, 161, 169, 171,  // scale, stop … config
    224, 225, 227, 228, 229, 230, 231, 232, 233, 234, 235, 244,  // brightness … documents
    57,                                                          // the space bar
};
static_assert(std::size(kKeys) == kKeysPerKeymap);

// XKB keycodes are evdev codes plus 8.
constexpr std::uint32_t kXkbOffset = 8;

// Xwayland hands the keymap to the X server's own compiler, which takes no
// keymap without X's four standard key types and a compatibility map that
// holds something; it then keeps the keymap it had, and X11 applications read
// our keys with it.
constexpr const char* kTypesAndCompat =
    "  xkb_types \"kalvora\" {\n"
    "    virtual_modifiers NumLock;\n"
    "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
    "    type \"TWO_LEVEL\" {\n"
    "      modifiers = Shift; map[Shift] = Level2;\n"
    "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\";\n"
    "    };\n"
    "    type \"ALPHABETIC\" {\n"
    "      modifiers = Shift + Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
    "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\";\n"
    "    };\n"
    "    type \"KEYPAD\" {\n"
    "      modifiers = Shift + NumLock;\n"
    "      map[None] = Level1; map[Shift] = Level2; map[NumLock] = Level2; map[Shift + NumLock] = Level1;\n"
    "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Number\";\n"
    "    };\n"
    "  };\n"
    "  xkb_compatibility \"kalvora\" {\n"
    "    interpret Any + AnyOf(all) { action = SetMods(modifiers = modMapMods, clearLocks); };\n"
    "  };\n";

std::string keymap_of(const std::vector<xkb_keysym_t>& syms) {
  std::string codes;
  std::string symbols;
  std::uint32_t highest = kXkbOffset;
  for (std::size_t i = 0; i < syms.size(); ++i) {
    char name[64];
    if (xkb_keysym_get_name(syms[i], name, sizeof name) < 0)
      std::snprintf(name, sizeof name, "0x%08x", syms[i]);
    const std::string key = "<K" + std::to_string(i) + ">";
    const std::uint32_t code = kKeys[i] + kXkbOffset;
    if (code > highest) highest = code;
    codes += "    " + key + " = " + std::to_string(code) + ";\n";
    symbols += "    key " + key + " { [ " + name + " ] };\n";
  }
  return "xkb_keymap {\n"
         "  xkb_keycodes \"kalvora\" {\n    minimum = 8;\n    maximum = " +
         std::to_string(highest) + ";\n" + codes + "  };\n" + kTypesAndCompat +
         "  xkb_symbols \"kalvora\" {\n" + symbols + "  };\n};\n";
}

}  // namespace

PasteKeys paste_keys() {
  constexpr std::uint32_t kShift = 42;
  constexpr std::uint32_t kInsert = 110;
  const std::string shift = std::to_string(kShift + kXkbOffset);
  const std::string insert = std::to_string(kInsert + kXkbOffset);
  std::string keymap =
      "xkb_keymap {\n"
      "  xkb_keycodes \"kalvora\" {\n    minimum = 8;\n    maximum = " +
      insert + ";\n    <LFSH> = " + shift + ";\n    <INS> = " + insert + ";\n  };\n" + kTypesAndCompat +
      "  xkb_symbols \"kalvora\" {\n"
      "    key <LFSH> { [ Shift_L ] };\n"
      "    key <INS> { [ Insert ] };\n"
      "    modifier_map Shift { <LFSH> };\n"
      "  };\n};\n";
  // Shift is the first of X's eight real modifiers in every keymap.
  return {std::move(keymap), kShift, kInsert, 1u << 0};
}

Result<std::vector<KeymapChunk>> plan_virtual_keyboard_text(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return err("the text is not valid UTF-8");
  std::vector<KeymapChunk> chunks;
  std::vector<xkb_keysym_t> syms;
  std::map<xkb_keysym_t, std::uint32_t> key_of;
  auto close_chunk = [&] {
    if (syms.empty()) return;
    chunks.back().keymap = keymap_of(syms);
    syms.clear();
    key_of.clear();
  };
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    xkb_keysym_t sym;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && p + 1 < end && p[1] == '\n') ++p;
      sym = XKB_KEY_Return;
    } else if (c == '\t') {
      sym = XKB_KEY_Tab;
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      return err("the text holds a control character no key types (" + code_point_name(c) + ")");
    } else {
      sym = xkb_utf32_to_keysym(c);
      if (sym == XKB_KEY_NoSymbol) return err("the text holds a character no keysym stands for");
    }
    auto found = key_of.find(sym);
    if (found == key_of.end()) {
      if (syms.size() == kKeysPerKeymap) close_chunk();
      if (syms.empty()) chunks.push_back({});
      found = key_of.emplace(sym, kKeys[syms.size()]).first;
      syms.push_back(sym);
    }
    chunks.back().keys.push_back(found->second);
  }
  close_chunk();
  return chunks;
}

}  // namespace shell::detail
