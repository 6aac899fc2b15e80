#include "input/characters.h"

#include <glib.h>

#include <cstdio>

namespace shell::detail {

std::string code_point_name(char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return code;
}

std::string name_characters(const std::vector<char32_t>& characters) {
  std::string text;
  for (char32_t c : characters) {
    if (!text.empty()) text += ", ";
    char utf8[8] = {};
    g_unichar_to_utf8(static_cast<gunichar>(c), utf8);
    text += "\"" + std::string(utf8) + "\" (" + code_point_name(c) + ")";
  }
  return text;
}

}  // namespace shell::detail
