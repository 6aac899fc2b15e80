#include "auth.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "config.h"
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

std::int64_t now_s() { return g_get_real_time() / G_USEC_PER_SEC; }

shell::Unexpected state_failure(const std::string& what, int e) {
  return err("store sign-in state: " + what + ": " + std::strerror(e));
}

void end_sign_in() {
  if (::unlink(sign_in_state_path().c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "[auth] cannot end the sign-in: %s\n", std::strerror(errno));
}

// One line on standard error per refused link; never the link, which may
// carry a token.
shell::Unexpected refuse(const char* why) {
  std::fprintf(stderr, "[auth] sign-in link refused: %s\n", why);
  return err(why);
}

}  // namespace

std::filesystem::path sign_in_state_path() { return state_dir() / "sign-in-pending"; }

Result<void> begin_sign_in() {
  const std::filesystem::path path = sign_in_state_path();
  const std::string dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("store sign-in state: cannot create " + dir + ": " + ec.message());
  // Written whole beside the file and renamed, so a reader never sees half.
  std::string temp = dir + "/.sign-in-pending-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return state_failure("cannot write in " + dir, errno);
  const std::string line = std::to_string(now_s()) + "\n";
  int e = 0;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) e = errno ? errno : EIO;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    return state_failure("cannot write " + path.string(), e);
  }
  return ok();
}

bool sign_in_pending() {
  const std::string path = sign_in_state_path();
  gchar* text = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return false;
  std::string_view line(text);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::int64_t started = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), started);
  const bool read = ec == std::errc() && end == line.data() + line.size() && !line.empty();
  g_free(text);
  const std::int64_t age = now_s() - started;
  // A start in the future means the clock was set back: its age is unknown.
  if (read && age >= 0 && age <= SIGN_IN_LIFETIME_S) return true;
  end_sign_in();
  return false;
}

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
  if (!sign_in_pending()) return refuse(NO_SIGN_IN);
  // Whoever is signed in stays so: another account only after a sign-out. A
  // sign-in cannot finish while signed in, so it ends here too rather than
  // wait for the sign-out and take whatever link comes next.
  auto current = load_token();
  if (!current) return err(current.error());
  if (*current) {
    end_sign_in();
    return refuse(ALREADY_SIGNED_IN);
  }
  auto saved = save_token(*token);
  if (!saved) return saved;
  end_sign_in();
  return ok();
}

}  // namespace kalvora
