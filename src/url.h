#pragma once
// Absolute URLs as the WHATWG URL standard parses them (no base URL), and the
// standard's application/x-www-form-urlencoded parser for their queries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace kalvora {

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded, empty when absent
  std::string password;  // percent-encoded, empty when absent
  // Serialized: a domain, dotted IPv4, bracketed IPv6 or an opaque host. Empty
  // for "kalvora:///x", absent for "kalvora:x".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                   // serialized ("/a/b", or the opaque path as is)
  bool opaque_path = false;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool special() const;
  bool has_username() const { return !username.empty(); }
  bool has_password() const { return !password.empty(); }
  std::string href() const;

  bool operator==(const Url&) const = default;
};

// The port a special scheme implies ("http" 80, ...), none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Fails with the conventional description of what went wrong, such as
// "relative URL without a base" or "invalid port number". Input that is not
// valid UTF-8 is read with U+FFFD in place of each bad sequence.
Result<Url> parse_url(std::string_view input);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Name/value pairs in order; names and values are decoded, valid UTF-8.
FormPairs parse_form_urlencoded(std::string_view input);

}  // namespace kalvora
