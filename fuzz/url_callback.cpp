// The URL parser and the sign-in callback check. The parser must give URLs
// of the shape the standard promises and agree with itself on their
// serialisation, which is printable ASCII; the check must
// accept only a "kalvora" URL whose query carries a non-blank token and no
// error, and fail only with its own texts.
#include <algorithm>

#include "auth.h"
#include "support.h"
#include "url.h"

namespace {

std::string describe(const kalvora::Url& u) {
  auto opt = [](const std::optional<std::string>& s) { return s ? fuzz::quoted(*s) : std::string("none"); };
  return "{scheme " + fuzz::quoted(u.scheme) + ", user " + fuzz::quoted(u.username) + ", password " +
         fuzz::quoted(u.password) + ", host " + opt(u.host) + ", port " +
         (u.port ? std::to_string(*u.port) : std::string("none")) + ", path " + fuzz::quoted(u.path) +
         (u.opaque_path ? " (opaque)" : "") + ", query " + opt(u.query) + ", fragment " + opt(u.fragment) +
         "}";
}

// The scheme as the URL standard finds it, read straight from the bytes:
// leading and trailing C0 controls and spaces are cut, tabs and newlines
// dropped anywhere, and the scheme ends at the first ':'.
bool names_scheme(std::string_view input, std::string_view scheme) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string kept;
  for (std::size_t i = begin; i < end && kept.size() <= scheme.size(); ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    kept += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return kept == std::string(scheme) + ":";
}

bool is_scheme(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// What the URL standard promises of every URL its parser gives.
void check_shape(std::string_view input, const kalvora::Url& url) {
  const std::string what = fuzz::quoted(input) + " parses as " + describe(url);
  FUZZ_CHECK(is_scheme(url.scheme), what);
  FUZZ_CHECK(!url.port || url.port != kalvora::default_port(url.scheme), what);
  if (!url.host) FUZZ_CHECK(url.username.empty() && url.password.empty() && !url.port, what);
  if (url.opaque_path) FUZZ_CHECK(!url.host, what);
  if (url.special()) {
    FUZZ_CHECK(url.host && (url.scheme == "file" || !url.host->empty()), what);
    FUZZ_CHECK(!url.opaque_path && !url.path.empty() && url.path[0] == '/', what);
  }
}

void check_parser(std::string_view input, const kalvora::Url& url) {
  check_shape(input, url);
  const std::string href = url.href();
  for (unsigned char c : href) {
    FUZZ_CHECK(c >= 0x20 && c < 0x7F, "href " + fuzz::quoted(href) + " of " + fuzz::quoted(input));
  }
  auto again = kalvora::parse_url(href);
  FUZZ_CHECK(again.has_value(), "href " + fuzz::quoted(href) + " of " + fuzz::quoted(input) +
                                    " does not parse: " + again.error());
  FUZZ_CHECK(*again == url, "input " + fuzz::quoted(input) + " parses as " + describe(url) + ", its href " +
                                fuzz::quoted(href) + " as " + describe(*again));
}

void check_callback(std::string_view input, const kalvora::Result<kalvora::Url>& url) {
  auto token = kalvora::callback_token(input);
  if (!token) {
    const std::string& e = token.error();
    const bool own_text = e.rfind("invalid callback url: ", 0) == 0 || e == "unexpected callback scheme" ||
                          e.rfind("sign-in failed: ", 0) == 0 || e == "callback did not include a token";
    FUZZ_CHECK(own_text, fuzz::quoted(e));
    FUZZ_CHECK(url.has_value() == (e.rfind("invalid callback url: ", 0) != 0), fuzz::quoted(e));
    return;
  }
  FUZZ_CHECK(url.has_value() && url->scheme == "kalvora", "accepted " + fuzz::quoted(input));
  FUZZ_CHECK(names_scheme(input, "kalvora"), "accepted " + fuzz::quoted(input));
  const kalvora::FormPairs pairs = kalvora::parse_form_urlencoded(url->query.value_or(""));
  FUZZ_CHECK(std::none_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "error"; }),
             "accepted with an error pair: " + fuzz::quoted(input));
  auto first = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "token"; });
  FUZZ_CHECK(first != pairs.end() && first->second == *token,
             "token " + fuzz::quoted(*token) + " is not the first of " + fuzz::quoted(input));
  FUZZ_CHECK(!token->empty() && token->find_first_not_of(" \t\n\f\r\v") != std::string::npos,
             "blank token from " + fuzz::quoted(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto url = kalvora::parse_url(input);
  if (url) {
    check_parser(input, *url);
  } else {
    FUZZ_CHECK(!url.error().empty(), "failure without a description: " + fuzz::quoted(input));
  }
  check_callback(input, url);
  return 0;
}
