#pragma once
// How the typers name characters in what they report: a code point as
// "U+00FC", and the characters a text was typed without as
// "ü" (U+00FC), "😀" (U+1F600).
#include <string>
#include <vector>

namespace shell::detail {

std::string code_point_name(char32_t c);
std::string name_characters(const std::vector<char32_t>& characters);

}  // namespace shell::detail
