// The keymaps the virtual keyboard types with, read back through
// libxkbcommon as a compositor would: every key must give back its
// character, each keymap must hold exactly the characters of its part, and
// no key may be one that an application reading the physical key acts on.
#include "input/wayland/virtual_keyboard_keymap.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <set>
#include <string>

namespace {

using shell::detail::plan_virtual_keyboard_text;

std::string utf8_of(xkb_keysym_t sym) {
  if (sym == XKB_KEY_Return) return "\n";
  char utf8[8] = {};
  xkb_keysym_to_utf8(sym, utf8, sizeof utf8);
  return utf8;
}

struct Typed {
  std::string text;  // what the keys give, a Return as "\n"
  std::vector<std::size_t> keys_per_keymap;
  bool only_the_parts_characters = true;
};

Typed type_back(const std::vector<shell::detail::KeymapChunk>& chunks) {
  Typed typed;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  for (const auto& chunk : chunks) {
    xkb_keymap* keymap = xkb_keymap_new_from_string(xkb, chunk.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    EXPECT_NE(keymap, nullptr) << chunk.keymap;
    if (!keymap) break;
    xkb_state* state = xkb_state_new(keymap);
    std::size_t mapped = 0;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
         ++code) {
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, code);
      if (sym == XKB_KEY_NoSymbol) continue;
      ++mapped;
    }
    typed.keys_per_keymap.push_back(mapped);
    std::set<std::uint32_t> used(chunk.keys.begin(), chunk.keys.end());
    if (used.size() != mapped) typed.only_the_parts_characters = false;
    for (std::uint32_t key : chunk.keys) typed.text += utf8_of(xkb_state_key_get_one_sym(state, key + 8));
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(xkb);
  return typed;
}

// Starts at U+4E00 on each call, so a shorter run repeats the beginning of a longer one.
std::string many_distinct(std::size_t n) {
  std::string s;
  for (gunichar c = 0x4e00; c < 0x4e00 + n; ++c) {
    char buf[8];
    // g_unichar_to_utf8 writes no terminator, so the returned length is needed.
    s.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  }
  return s;
}

TEST(VirtualKeyboardKeymap, EveryKeyGivesBackItsCharacterAndEachKeymapHoldsOnlyItsPartsCharacters) {
  constexpr std::size_t kKeys = shell::detail::kKeysPerKeymap;
  const std::string cjk = many_distinct(450);
  struct Case {
    const char* name;
    std::string text;
    std::string typed;
    std::vector<std::size_t> keys_per_keymap;
  };
  const Case cases[] = {
      {"mixed scripts and a line break", "Grüße aus 東京 — ok ✓\nok", "Grüße aus 東京 — ok ✓\nok", {16}},
      {"one keymap's worth", many_distinct(kKeys), many_distinct(kKeys), {kKeys}},
      {"one keymap's worth and one more", many_distinct(kKeys + 1), many_distinct(kKeys + 1), {kKeys, 1}},
      {"every kind of line break is one Return", "a\r\nb\rc\n\n", "a\nb\nc\n\n", {4}},
      {"a repeated character is one key", "aaaa", "aaaa", {1}},
      {"more distinct characters than one keymap holds",
       cjk + "a" + many_distinct(3),
       cjk + "a" + many_distinct(3),
       {kKeys, kKeys, kKeys, kKeys, 454 - 4 * kKeys}},
      {"nothing", "", "", {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_virtual_keyboard_text(c.text);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    const Typed typed = type_back(*plan);
    EXPECT_EQ(typed.text, c.typed) << c.name;
    EXPECT_EQ(typed.keys_per_keymap, c.keys_per_keymap) << c.name;
    EXPECT_TRUE(typed.only_the_parts_characters) << c.name;
  }
}

// Applications that read the physical key as well as the character (Chromium
// and Electron for anything but letters and digits) must find a key there
// that means no action: on Backspace, Tab, Return, Escape, a modifier, an
// arrow, a function key or an input-method key the character deletes, moves
// or vanishes. The keys are read as xkeyboard-config's US keyboard has them,
// Num Lock on, and its Japanese one for the keys a US keyboard lacks.
bool acts(xkb_keysym_t sym) {
  static const std::set<xkb_keysym_t> actions = {
      XKB_KEY_BackSpace,
      XKB_KEY_Tab,
      XKB_KEY_Return,
      XKB_KEY_Escape,
      XKB_KEY_Delete,
      XKB_KEY_Insert,
      XKB_KEY_Home,
      XKB_KEY_End,
      XKB_KEY_Page_Up,
      XKB_KEY_Page_Down,
      XKB_KEY_Left,
      XKB_KEY_Right,
      XKB_KEY_Up,
      XKB_KEY_Down,
      XKB_KEY_KP_Enter,
      XKB_KEY_Num_Lock,
      XKB_KEY_Scroll_Lock,
      XKB_KEY_Caps_Lock,
      XKB_KEY_Print,
      XKB_KEY_Pause,
      XKB_KEY_Menu,
      XKB_KEY_Multi_key,
      XKB_KEY_Henkan,
      XKB_KEY_Muhenkan,
      XKB_KEY_Hiragana,
      XKB_KEY_Katakana,
      XKB_KEY_Hangul,
      XKB_KEY_Hangul_Hanja,
      XKB_KEY_Zenkaku_Hankaku,
      XKB_KEY_Hiragana_Katakana,
      XKB_KEY_Undo,
      XKB_KEY_Redo,
      XKB_KEY_Find,
      XKB_KEY_XF86Copy,
      XKB_KEY_XF86Cut,
      XKB_KEY_XF86Paste,
      XKB_KEY_XF86Back,
      XKB_KEY_XF86Forward,
      XKB_KEY_XF86Reload,
      XKB_KEY_XF86Refresh,
      XKB_KEY_XF86HomePage,
      XKB_KEY_XF86Search,
      XKB_KEY_XF86Close,
      XKB_KEY_XF86PowerOff,
      XKB_KEY_XF86Sleep,
      XKB_KEY_XF86WakeUp,
      XKB_KEY_XF86Suspend,
      XKB_KEY_XF86Explorer,
      XKB_KEY_XF86Favorites,
  };
  return actions.count(sym) || (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F35) ||
         (sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) ||
         (sym >= XKB_KEY_ISO_Lock && sym <= XKB_KEY_ISO_Last_Group_Lock);
}

TEST(VirtualKeyboardKeymap, NoKeyMeansAnActionOnARealKeyboard) {
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names layouts[] = {{"evdev", "pc105", "us", "", ""}, {"evdev", "jp106", "jp", "", ""}};
  std::vector<xkb_state*> states;
  std::vector<xkb_keymap*> keymaps;
  for (const auto& names : layouts) {
    xkb_keymap* keymap = xkb_keymap_new_from_names(xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap, nullptr) << names.layout;
    xkb_state* state = xkb_state_new(keymap);
    const xkb_mod_index_t num_lock = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_NUM);
    ASSERT_NE(num_lock, XKB_MOD_INVALID);
    xkb_state_update_mask(state, 0, 0, 1u << num_lock, 0, 0, 0);
    keymaps.push_back(keymap);
    states.push_back(state);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"ASCII punctuation, many distinct",
       "a-b_c (1/2) \"q\" 'x' <y> {z} [w] 100% $5 #3 ~ ^ | \\ @ & * + = ? ! ; :"},
      {"line breaks and tabs", "a\tb\nc\r\n"},
      {"more than one keymap holds", many_distinct(300)},
  };
  std::set<std::uint32_t> used;
  for (const auto& [name, text] : cases) {
    auto plan = plan_virtual_keyboard_text(text);
    ASSERT_TRUE(plan.has_value()) << name;
    for (const auto& chunk : *plan) {
      for (std::uint32_t key : chunk.keys) {
        used.insert(key);
        // The US keyboard where it has the key, as Chromium reads keys.
        std::size_t layout = 0;
        xkb_keysym_t sym = xkb_state_key_get_one_sym(states[0], key + 8);
        if (sym == XKB_KEY_NoSymbol) sym = xkb_state_key_get_one_sym(states[layout = 1], key + 8);
        char sym_name[64] = {};
        xkb_keysym_get_name(sym, sym_name, sizeof sym_name);
        EXPECT_FALSE(acts(sym)) << name << ": key " << key << " is " << sym_name << " on a "
                                << layouts[layout].layout << " keyboard";
      }
    }
  }
  EXPECT_EQ(used.size(), shell::detail::kKeysPerKeymap) << "every key was used";
  for (xkb_state* state : states) xkb_state_unref(state);
  for (xkb_keymap* keymap : keymaps) xkb_keymap_unref(keymap);
  xkb_context_unref(xkb);
}

TEST(VirtualKeyboardKeymap, TextThatCannotBeTypedWholeIsRefusedBeforeAnyKey) {
  // Each row starts with typable text, so a planner that stopped at the bad part and returned the
  // rest would fail here. "\xe6\x9d" is a three-byte character missing its last byte.
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xff", "the text is not valid UTF-8"},
      {"ok \xe6\x9d", "the text is not valid UTF-8"},
      {"bell \x07", "the text holds a control character no key types (U+0007)"},
      {"escape \x1b[1m", "the text holds a control character no key types (U+001B)"},
  };
  for (const auto& [text, error] : cases) {
    auto plan = plan_virtual_keyboard_text(text);
    ASSERT_FALSE(plan.has_value()) << text;
    EXPECT_EQ(plan.error(), error);
  }
}

}  // namespace

// Shift+Insert must read as that on the keymap we send and at the same
// codes on a real US keyboard, as applications reading the physical key see
// them; and pressing our Left Shift must set the mask we send with it.
TEST(VirtualKeyboardKeymap, PasteKeysAreShiftAndInsertOnOursAndOnARealKeyboard) {
  const shell::detail::PasteKeys keys = shell::detail::paste_keys();
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names us{"evdev", "pc105", "us", "", ""};
  xkb_keymap* ours = xkb_keymap_new_from_string(xkb, keys.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(ours, nullptr) << keys.keymap;
  xkb_keymap* real = xkb_keymap_new_from_names(xkb, &us, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(real, nullptr);
  for (xkb_keymap* keymap : {ours, real}) {
    xkb_state* state = xkb_state_new(keymap);
    EXPECT_EQ(xkb_state_key_get_one_sym(state, keys.shift + 8), XKB_KEY_Shift_L);
    xkb_state_update_key(state, keys.shift + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED), keys.shift_mask);
    EXPECT_EQ(xkb_state_mod_name_is_active(state, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE), 1);
    EXPECT_EQ(xkb_state_key_get_one_sym(state, keys.insert + 8), XKB_KEY_Insert);
    xkb_state_unref(state);
  }
  xkb_keymap_unref(real);
  xkb_keymap_unref(ours);
  xkb_context_unref(xkb);
}
