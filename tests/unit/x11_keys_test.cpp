// Which X keys carry a stored virtual-key code, on keyboard mappings made
// like the layouts that set the traps: an AltGr layout without Alt_R, a
// layout with digits on the shifted level, a letter repeated at a higher
// level of another key.
#include "input/x11/keys.h"

#include <X11/keysym.h>
// X.h's None would hide gtest's type of that name; these tests need NoSymbol.
#undef None

#include <gtest/gtest.h>

#include <map>

namespace {

using shell::detail::KeyboardMapping;
using shell::detail::keycodes_of_virtual_key;

constexpr int kPer = 4;

// keycode -> its keysyms by level (missing levels are NoSymbol).
KeyboardMapping mapping(const std::map<int, std::vector<KeySym>>& keys) {
  KeyboardMapping m{8, kPer, std::vector<KeySym>(static_cast<std::size_t>(256 - 8) * kPer, NoSymbol)};
  for (const auto& [code, syms] : keys)
    for (std::size_t level = 0; level < syms.size(); ++level)
      m.keysyms[static_cast<std::size_t>(code - 8) * kPer + level] = syms[level];
  return m;
}

// A US-like layout, as Xvfb's default evdev keymap has it.
const KeyboardMapping kUs = mapping({
    {9, {XK_Escape}},
    {10, {XK_1, XK_exclam}},
    {11, {XK_2, XK_at}},
    {16, {XK_7, XK_ampersand}},
    {24, {XK_q, XK_Q}},
    {38, {XK_a, XK_A}},
    {45, {XK_k, XK_K}},
    {37, {XK_Control_L}},
    {50, {XK_Shift_L}},
    {62, {XK_Shift_R}},
    {64, {XK_Alt_L, XK_Meta_L}},
    {66, {XK_Caps_Lock}},
    {67, {XK_F1}},
    {68, {XK_F2}},
    {69, {XK_F3}},
    {70, {XK_F4}},
    {71, {XK_F5}},
    {72, {XK_F6}},
    {73, {XK_F7}},
    {74, {XK_F8}},
    {75, {XK_F9}},
    {76, {XK_F10}},
    {95, {XK_F11}},
    {96, {XK_F12}},
    {92, {XK_ISO_Level3_Shift}},
    {105, {XK_Control_R}},
    {108, {XK_Alt_R, XK_Meta_R}},
    {203, {XK_Mode_switch}},
});

// The same keyboard with an AltGr layout: Right Alt gives ISO_Level3_Shift,
// digits sit on the shifted level of their keys (as in French), and "q"
// also sits at level 3 of another key.
const KeyboardMapping kAltGr = mapping({
    {10, {XK_ampersand, XK_1}},
    {11, {XK_eacute, XK_2}},
    {24, {XK_a, XK_A}},
    {38, {XK_q, XK_Q}},
    {58, {XK_comma, XK_question, XK_q}},
    {64, {XK_Alt_L, XK_Meta_L}},
    {92, {XK_ISO_Level3_Shift}},
    {108, {XK_ISO_Level3_Shift}},
});

// An old layout whose Right Alt is Mode_switch.
const KeyboardMapping kModeSwitch = mapping({{108, {XK_Mode_switch}}});

using Codes = std::vector<KeyCode>;

TEST(VirtualKeys, ThePickerKeysOnAUsLayout) {
  const std::pair<std::uint32_t, Codes> table[] = {
      {165, {108}}, {164, {64}}, {163, {105}}, {162, {37}}, {161, {62}}, {160, {50}}, {20, {66}},
      {112, {67}},  {113, {68}}, {114, {69}},  {115, {70}}, {116, {71}}, {117, {72}}, {118, {73}},
      {119, {74}},  {120, {75}}, {121, {76}},  {122, {95}}, {123, {96}},
  };
  for (const auto& [vk, codes] : table) EXPECT_EQ(keycodes_of_virtual_key(vk, kUs), codes) << "vk " << vk;
}

TEST(VirtualKeys, LettersDigitsAndEitherShift) {
  EXPECT_EQ(keycodes_of_virtual_key('A', kUs), Codes{38});
  EXPECT_EQ(keycodes_of_virtual_key('K', kUs), Codes{45});
  EXPECT_EQ(keycodes_of_virtual_key('7', kUs), Codes{16});
  EXPECT_EQ(keycodes_of_virtual_key(0x10, kUs), (Codes{50, 62}));
  EXPECT_EQ(keycodes_of_virtual_key(0x1B, kUs), Codes{9});
}

TEST(VirtualKeys, RightAltIsAltGrWhereTheLayoutHasNoAltR) {
  // With Alt_R present, the level-3 key elsewhere is not Right Alt.
  EXPECT_EQ(keycodes_of_virtual_key(165, kUs), Codes{108});
  EXPECT_EQ(keycodes_of_virtual_key(165, kAltGr), (Codes{92, 108}));
  EXPECT_EQ(keycodes_of_virtual_key(165, kModeSwitch), Codes{108});
}

TEST(VirtualKeys, TheLowestLevelThatCarriesTheKeyWins) {
  EXPECT_EQ(keycodes_of_virtual_key('2', kAltGr), Codes{11});  // shifted, but the only one
  EXPECT_EQ(keycodes_of_virtual_key('Q', kAltGr), Codes{38});  // not the comma key's level 3
  EXPECT_EQ(keycodes_of_virtual_key('A', kAltGr), Codes{24});
}

TEST(VirtualKeys, CodesWithoutAKeyOnThisKeyboardGiveNone) {
  for (std::uint32_t vk : {0u, 0x07u, 0xFFu, 4294967295u})
    EXPECT_TRUE(keycodes_of_virtual_key(vk, kUs).empty()) << vk;
  EXPECT_TRUE(keycodes_of_virtual_key(163, kAltGr).empty());  // no Right Ctrl there
  EXPECT_TRUE(keycodes_of_virtual_key(124, kUs).empty());     // F13 is not on it
  EXPECT_TRUE(keycodes_of_virtual_key(165, KeyboardMapping{}).empty());
}

}  // namespace
