#include "input/wayland/virtual_keyboard_keymap.h"

#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <map>

namespace shell::detail {

namespace {

// XKB keycodes are evdev codes plus 8; ours start at evdev 1.
constexpr std::uint32_t kFirstXkbCode = 9;

std::string keymap_of(const std::vector<xkb_keysym_t>& syms) {
  std::string codes;
  std::string symbols;
  for (std::size_t i = 0; i < syms.size(); ++i) {
    char name[64];
    if (xkb_keysym_get_name(syms[i], name, sizeof name) < 0)
      std::snprintf(name, sizeof name, "0x%08x", syms[i]);
    const std::string key = "<K" + std::to_string(i) + ">";
    codes += "    " + key + " = " + std::to_string(kFirstXkbCode + i) + ";\n";
    symbols += "    key " + key + " { [ " + name + " ] };\n";
  }
  return "xkb_keymap {\n"
         "  xkb_keycodes \"kalvora\" {\n    minimum = 8;\n    maximum = " +
         std::to_string(kFirstXkbCode + (syms.empty() ? 0 : syms.size() - 1)) + ";\n" + codes +
         "  };\n"
         "  xkb_types \"kalvora\" {\n"
         "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
         "  };\n"
         "  xkb_compatibility \"kalvora\" { };\n"
         "  xkb_symbols \"kalvora\" {\n" +
         symbols + "  };\n};\n";
}

}  // namespace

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
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", c);
      return err(std::string("the text holds a control character no key types (") + code + ")");
    } else {
      sym = xkb_utf32_to_keysym(c);
      if (sym == XKB_KEY_NoSymbol) return err("the text holds a character no keysym stands for");
    }
    auto found = key_of.find(sym);
    if (found == key_of.end()) {
      if (syms.size() == kKeysPerKeymap) close_chunk();
      if (syms.empty()) chunks.push_back({});
      found = key_of.emplace(sym, kFirstXkbCode - 8 + static_cast<std::uint32_t>(syms.size())).first;
      syms.push_back(sym);
    }
    chunks.back().keys.push_back(found->second);
  }
  close_chunk();
  return chunks;
}

}  // namespace shell::detail
