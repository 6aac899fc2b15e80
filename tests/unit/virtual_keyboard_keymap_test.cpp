// The keymaps the virtual keyboard types with, read back through
// libxkbcommon as a compositor would: every key must give back its
// character, and each keymap must hold exactly the characters of its part.
#include "input/wayland/virtual_keyboard_keymap.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <set>
#include <string>

namespace {

using shell::detail::plan_virtual_keyboard_text;

struct Typed {
  std::string text;  // what the keys give, a Return as "\n"
  std::vector<std::size_t> keys_per_keymap;
  bool only_the_text_s_characters = true;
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
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code)
      if (xkb_state_key_get_one_sym(state, code) != XKB_KEY_NoSymbol) ++mapped;
    typed.keys_per_keymap.push_back(mapped);
    std::set<std::uint32_t> used(chunk.keys.begin(), chunk.keys.end());
    if (used.size() != mapped) typed.only_the_text_s_characters = false;
    for (std::uint32_t key : chunk.keys) {
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, key + 8);
      if (sym == XKB_KEY_Return) {
        typed.text += '\n';
        continue;
      }
      char utf8[8] = {};
      xkb_keysym_to_utf8(sym, utf8, sizeof utf8);
      typed.text += utf8;
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(xkb);
  return typed;
}

std::string many_distinct(std::size_t n) {
  std::string s;
  for (gunichar c = 0x4e00; c < 0x4e00 + n; ++c) {
    char buf[8];
    s.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  }
  return s;
}

TEST(VirtualKeyboardKeymap, EveryKeyGivesBackItsCharacterAndEachKeymapHoldsOnlyItsPartsCharacters) {
  const std::string cjk = many_distinct(450);
  struct Case {
    const char* name;
    std::string text;
    std::string typed;
    std::vector<std::size_t> keys_per_keymap;
  };
  const Case cases[] = {
      {"mixed scripts and a line break", "Grüße aus 東京 — ok ✓\nok", "Grüße aus 東京 — ok ✓\nok", {16}},
      {"one keymap's worth, then one more", many_distinct(48), many_distinct(48), {47, 1}},
      {"every kind of line break is one Return", "a\r\nb\rc\n\n", "a\nb\nc\n\n", {4}},
      {"a repeated character is one key", "aaaa", "aaaa", {1}},
      {"more distinct characters than one keymap holds",
       cjk + "a" + many_distinct(3),
       cjk + "a" + many_distinct(3),
       {47, 47, 47, 47, 47, 47, 47, 47, 47, 31}},
      {"nothing", "", "", {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_virtual_keyboard_text(c.text);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    const Typed typed = type_back(*plan);
    EXPECT_EQ(typed.text, c.typed) << c.name;
    EXPECT_EQ(typed.keys_per_keymap, c.keys_per_keymap) << c.name;
    EXPECT_TRUE(typed.only_the_text_s_characters) << c.name;
  }
}

// Applications that read the physical key as well as the character (Chromium
// and Electron for anything but letters and digits) must find a plain
// printable key there: on Backspace, Tab, Return, Escape, a modifier or a
// function key the character deletes, moves or vanishes.
TEST(VirtualKeyboardKeymap, EveryKeyIsAPrintableKeyOfAUSKeyboard) {
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names us = {"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(xkb, &us, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr);
  xkb_state* state = xkb_state_new(keymap);
  const std::pair<const char*, std::string> cases[] = {
      {"ASCII punctuation, many distinct",
       "a-b_c (1/2) \"q\" 'x' <y> {z} [w] 100% $5 #3 ~ ^ | \\ @ & * + = ? ! ; :"},
      {"line breaks and tabs", "a\tb\nc\r\n"},
      {"more than one keymap holds", many_distinct(200)},
  };
  for (const auto& [name, text] : cases) {
    auto plan = plan_virtual_keyboard_text(text);
    ASSERT_TRUE(plan.has_value()) << name;
    for (const auto& chunk : *plan) {
      for (std::uint32_t key : chunk.keys) {
        char utf8[8] = {};
        xkb_state_key_get_utf8(state, key + 8, utf8, sizeof utf8);
        const gunichar c = g_utf8_get_char(utf8);
        EXPECT_TRUE(utf8[0] != 0 && g_unichar_isgraph(c))
            << name << ": key " << key << " is not a printable key on a US keyboard";
      }
    }
  }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(xkb);
}

TEST(VirtualKeyboardKeymap, TextThatCannotBeTypedWholeIsRefusedBeforeAnyKey) {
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
