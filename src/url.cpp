/*
 * Breaks absolute URL text into its parts and writes them back, following the URL standard's
 * parser for the case without a base URL. parse_url decodes and trims the text, then run_parser
 * walks it one code point at a time through a state machine, percent-encoding each part as it is
 * read. Hosts go to parse_host, which chooses between IPv6, opaque, domain and IPv4 forms and
 * normalises the result. href() only joins parts that are already encoded. parse_form_urlencoded
 * uses the same byte decoders for query strings. The functions work on their arguments and local
 * variables, so no call depends on an earlier one.
 */
#include "url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kalvora {

namespace {

// Failure descriptions, in the wording WHATWG-following parsers commonly use.
constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kInvalidDomainChar = "invalid domain character";

// Lies above the last Unicode code point, so nothing utf8_decode produces can equal it. The
// character tests below are false for it, which lets the parsers look ahead without a separate
// bounds check.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// ASCII only and independent of the locale, unlike isalpha: a non-ASCII letter is not a letter
// here.
bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t to_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Expects a real code point and does not test for surrogates or values above 0x10FFFF; utf8_decode
// yields neither. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// The Encoding standard's UTF-8 decoder in replacement mode, BOM kept. GLib's
// g_utf8_make_valid replaces different spans than this decoder does, and the
// number of U+FFFD must match what browsers produce.
std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them, and it returns to 80..BF once that byte is accepted or refused.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        // C0 and C1 are not accepted as lead bytes, because they could only begin overlong forms
        // of ASCII.
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a byte below A0 would be an overlong form; after ED a byte above 9F would
        // encode a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a byte below 90 would be an overlong form; after F4 a byte above 8F would pass
        // U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out.push_back(kReplacement);
      }
      ++i;
      continue;
    }
    // The index stays put here, so no input byte is swallowed. Example: E2 82 41 gives one U+FFFD
    // for the cut-off pair, then "A".
    if (b < lower || b > upper) {
      // The byte that broke the sequence starts over on its own.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(kReplacement);
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++seen;
    ++i;
    if (seen == needed) {
      out.push_back(cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input ending inside a sequence gives a single U+FFFD, however many of its bytes were present.
  if (needed != 0) out.push_back(kReplacement);
  return out;
}

// Percent-decoding of the URL standard: a '%' not followed by two hex digits
// stays as it is. g_uri_unescape_bytes refuses such input instead, so GLib
// cannot stand in here.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      // Jumps over the two digits, so a decoded '%' is not decoded again: "%2541" becomes "%41".
      // The result is raw bytes that may not be valid UTF-8, which is why callers pass it on to
      // utf8_decode.
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The sets of the URL standard. query is contained in path, and path in userinfo. fragment stands
// apart from query: it encodes '`' but leaves '#' alone.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, DEL and non-ASCII are encoded in every set, so percent_encode copies only printable
  // ASCII. '%' is in no set, so escapes already in the input pass through unchanged instead of
  // becoming "%25".
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return query;
    case EncodeSet::special_query:
      return query || c == '\'';
    case EncodeSet::path:
      return path;
    case EncodeSet::userinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return true;
}

// A code point is encoded as its UTF-8 bytes with upper-case digits: U+00E9 appends "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
}

// '%' is absent here because an opaque host may keep its escapes. Domains are percent-decoded
// first, so is_forbidden_domain refuses any '%' still left.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Returns at least one part, even for empty input, so callers may use back() unchecked. The parts
// are views into the argument and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Anything at or above 2^32 fails as an address part, so larger numbers are
// held at a cap instead of overflowing.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// Reads hexadecimal after "0x", octal after a leading "0", otherwise decimal: "010" is 8 and "08"
// gives nothing. A bare "0x" has no digits left and counts as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char ch : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(ch));
  return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // The shift widths below rely on there being one to four numbers.
  if (parts.size() > 4) return err(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return err(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err(kInvalidIpv4);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. piece is the next slot to fill; compress is the slot just
// after "::", or -1 while none was seen. The "::" uses up one slot itself, so it stands for at
// least one zero piece.
Result<Ipv6> parse_ipv6(const std::u32string& in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return err(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Keeps every write to address[piece] in bounds, and refuses a ninth piece.
    if (piece == 8) return err(kInvalidIpv6);
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress != -1) return err(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return err(kInvalidIpv6);
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two slots, so it must start at slot 6 or earlier.
      if (piece > 6) return err(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return err(kInvalidIpv6);
          }
        }
        if (!is_digit(at(p))) return err(kInvalidIpv6);
        while (is_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused: "01" is not an IPv4 part here, although parse_ipv4_number
            // accepts it as octal.
            return err(kInvalidIpv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return err(kInvalidIpv6);
          ++p;
        }
        // Two decimal parts share one piece: 192 then 168 gives 192 * 0x100 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return err(kInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // One trailing ':' is an error. In "1::" the second colon is still ahead at this point, so
      // that form passes.
      if (at(p) == kEof) return err(kInvalidIpv6);
    } else if (at(p) != kEof) {
      return err(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end and leaves zeros in the gap. For "1::2", piece is
  // 3 and compress is 2, so one swap exchanges slots 2 and 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return err(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = (j == i) ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The piece before the run has already written its own ':', so one more completes "::"; only
      // a run at the very start needs both.
      out += (i == 0) ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0x0F]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// Domain to ASCII without IDNA tables: ASCII labels are only lower-cased, as
// UTS #46 does for them. Anything needing real IDNA processing (non-ASCII code
// points, or "xn--" labels whose Punycode would have to be validated) is
// refused rather than passed on unchecked.
Result<std::string> domain_to_ascii(const std::u32string& domain) {
  std::string ascii;
  for (char32_t c : domain) {
    if (c > 0x7F) return err(kInvalidIdn);
    ascii += static_cast<char>(to_lower(c));
  }
  // Runs after lower-casing, so "XN--" is caught as well, in whichever label it stands.
  for (std::string_view label : split(ascii, '.')) {
    if (label.substr(0, 4) == "xn--") return err(kInvalidIdn);
  }
  for (char ch : ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(ch))) return err(kInvalidDomainChar);
  }
  return ascii;
}

Result<std::string> parse_host(const std::u32string& input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, which keeps size() - 2 below from wrapping around.
    if (input.back() != ']') return err(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return err(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Hosts of non-special schemes keep their case and are never read as IPv4. An empty one is
  // accepted and stays empty.
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host(c)) return err(kInvalidDomainChar);
      percent_encode(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  // Percent-decoding works on bytes, and several escapes may form one character, hence the trip
  // through UTF-8 and back. The forbidden-character check comes after it, so "a%2Fb" is refused
  // for its decoded '/'.
  auto ascii = domain_to_ascii(utf8_decode(percent_decode(to_utf8(input))));
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return err(address.error());
    return serialize_ipv4(*address);
  }
  return ascii;
}

// "file" is special but has no default port, so it has to be named separately.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// percent_encode leaves "%2e" as it is, so the escaped spellings reach the path buffer and have to
// count as dots.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
         s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser without a base URL and without a state override; the
// states that only a base URL can reach are left out.
Result<Url> run_parser(const std::u32string& input) {
  Url url;
  std::vector<std::string> segments;
  std::u32string buffer;
  std::string path_buffer;  // path segments are percent-encoded as they are read
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? input[static_cast<std::size_t>(i)] : kEof; };

  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 && segments[0].size() == 2 &&
        is_alpha(static_cast<unsigned char>(segments[0][0])) && segments[0][1] == ':') {
      return;
    }
    if (!segments.empty()) segments.pop_back();
  };

  State state = State::scheme_start;
  std::ptrdiff_t p = 0;
  // Each pass handles one code point. A state that meets one belonging to the next state steps p
  // back, and the loop's increment then presents it again.
  for (;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return err(kRelativeWithoutBase);
        buffer.push_back(to_lower(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            // The first '/' is consumed here. If no second one follows, path starts right after
            // it, so "web:/x" has the single segment "x".
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // Without a base URL the no-scheme state can only fail.
          return err(kRelativeWithoutBase);
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials, so it is put back in escaped
          // form: "a@b@host" has the username "a%40b".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first ':' separates username from password. Later ones are encoded, so
            // "u:p:q@" gives the password "p%3Aq".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return err(kEmptyHost);
          // What was collected since the last '@' is host and port, so go back to its first code
          // point and read it again in host state. The extra 1 offsets the loop's increment.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err(kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return err(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return err(kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return err(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // A ':' with no digits after it leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after every digit, so a long number cannot overflow; leading zeros are
              // harmless.
              if (port > 65535) return err(kInvalidPort);
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return err(kInvalidPort);
        }
        break;

      case State::file:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(to_utf8(buffer))) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            path_buffer = to_utf8(buffer);
            buffer.clear();
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return err(host.error());
            // parse_host has already lower-cased the name, so any spelling of localhost becomes
            // the empty host.
            url.host = (*host == "localhost") ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(path_buffer)) {
            shorten_path();
            // A dot segment at the end leaves an empty segment behind, which keeps the trailing
            // slash: "/a/b/.." becomes "/a/".
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(path_buffer) && !slash) {
            segments.emplace_back();
          } else if (!is_single_dot(path_buffer)) {
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(path_buffer)) {
              // The older "C|" spelling is stored as "C:", the form shorten_path looks for.
              path_buffer[1] = ':';
            }
            segments.push_back(std::move(path_buffer));
          }
          // Also puts the buffer back into a known state after the move above.
          path_buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          percent_encode(path_buffer, c, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          // Only controls and non-ASCII are encoded here, so spaces inside an opaque path stay as
          // they are.
          percent_encode(url.path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          // Safe to dereference because each transition into this state sets the query to an empty
          // string first; fragment works the same way.
          percent_encode(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Tested after the state has run, so each state sees kEof once. One that stepped back at the
    // end is below n again, and the next state gets its own kEof pass.
    if (p >= n) break;
  }

  // An opaque path was written to url.path directly; other paths are joined only now, because ".."
  // may remove segments until the end.
  if (!url.opaque_path) {
    for (const std::string& segment : segments) url.path += "/" + segment;
  }
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  // An empty host still writes "//"; only an absent one leaves it out.
  if (host) {
    out += "//";
    if (has_username() || has_password()) {
      out += username;
      if (has_password()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  const std::u32string decoded = utf8_decode(text);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && decoded[begin] <= 0x20) ++begin;
  while (end > begin && decoded[end - 1] <= 0x20) --end;
  std::u32string input;
  input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    // Dropped wherever they stand, even inside the scheme or host, so a URL broken across lines
    // still parses. Spaces within the text are kept.
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  return run_parser(input);
}

// Pairs keep their input order, and repeated names stay separate. Splitting comes before decoding,
// so "%26" and "%3D" inside a name or value do not act as separators.
FormPairs parse_form_urlencoded(std::string_view input) {
  auto decode = [](std::string_view raw) {
    std::string bytes(raw);
    for (char& ch : bytes) {
      // Has to come before percent-decoding, so that "%2B" still yields a literal plus.
      if (ch == '+') ch = ' ';
    }
    return to_utf8(utf8_decode(percent_decode(bytes)));
  };
  FormPairs pairs;
  for (std::string_view sequence : split(input, '&')) {
    // "a=1&&b=2" gives two pairs, and empty input gives none.
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(sequence), std::string());
    } else {
      // Only the first '=' separates: "k=a=b" gives "k" and "a=b".
      pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace kalvora
