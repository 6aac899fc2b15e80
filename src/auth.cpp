#include "auth.h"

#include <glib.h>

#include "deployment.h"
#include "token_store.h"
#include "url.h"

namespace kalvora {

namespace {

// The Unicode White_Space property. g_unichar_isspace is not the same set: it
// leaves out U+000B and U+0085.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text comes out of the form decoder, so it is valid UTF-8.
bool is_blank(const std::string& text) {
  for (const char* p = text.c_str(); p != text.c_str() + text.size(); p = g_utf8_next_char(p)) {
    if (!is_white_space(g_utf8_get_char(p))) return false;
  }
  return true;
}

}  // namespace

std::string auth_login_url() {
  return std::string(deployment::SERVICE_URL) + "/api/auth/desktop/kalvora/callback";
}

std::string auth_google_login_url() {
  return std::string(deployment::SERVICE_URL) + "/api/auth/desktop/google";
}

Result<std::string> callback_token(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return err("invalid callback url: " + parsed.error());
  if (parsed->scheme != "kalvora") return err("unexpected callback scheme");
  const FormPairs pairs = parse_form_urlencoded(parsed->query.value_or(""));
  // An error anywhere in the query outranks a token, even one given before it.
  for (const auto& [name, value] : pairs) {
    if (name == "error") return err("sign-in failed: " + value);
  }
  for (const auto& [name, value] : pairs) {
    if (name != "token") continue;
    if (is_blank(value)) break;
    return value;
  }
  return err("callback did not include a token");
}

Result<void> auth_handle_callback_url(std::string_view url) {
  auto token = callback_token(url);
  if (!token) return err(token.error());
  return save_token(*token);
}

}  // namespace kalvora
