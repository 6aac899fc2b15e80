// The application/x-www-form-urlencoded decoder. Decoding is total: every
// input gives pairs of valid UTF-8, and those pairs, percent-encoded byte for
// byte, decode to themselves.
#include <algorithm>

#include "support.h"
#include "url.h"

namespace {

// Escapes letters and digits too, so no '&', '=', '+' or '%' in the data can act as syntax when
// decoded: "a&" gives "%61%26".
std::string encode_every_byte(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte from 0x80 up shifts to an index of 8 to 15 and not to a negative one.
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string describe(const kalvora::FormPairs& pairs) {
  std::string out = "[";
  for (const auto& [name, value] : pairs) out += " " + fuzz::quoted(name) + "=" + fuzz::quoted(value);
  return out + " ]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const kalvora::FormPairs pairs = kalvora::parse_form_urlencoded(input);

  const auto separators = static_cast<std::size_t>(std::count(input.begin(), input.end(), '&'));
  // N separators cut the input into N + 1 pieces, each good for one pair at most: "a&b" may give
  // two.
  FUZZ_CHECK(pairs.size() <= separators + 1, describe(pairs));
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(fuzz::is_utf8(name) && fuzz::is_utf8(value), describe(pairs));
  }

  std::string encoded;
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty strings adds "=", so only the first pair finds this empty.
    if (!encoded.empty()) encoded += '&';
    encoded += encode_every_byte(name) + "=" + encode_every_byte(value);
  }
  const kalvora::FormPairs again = kalvora::parse_form_urlencoded(encoded);
  FUZZ_CHECK(again == pairs, describe(pairs) + " came back as " + describe(again));
  return 0;
}
