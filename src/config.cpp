#include "config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

namespace kalvora {
namespace {

using Json = nlohmann::json;

std::string os_error(int code) { return std::system_category().message(code); }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// HOME wins over the passwd entry, as everywhere else on the desktop; the
// passwd entry only helps when HOME is missing (e.g. started from a bare
// service environment).
std::string home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_dir) return found->pw_dir;
  return {};
}

// Reads the whole file, or nothing when any step fails: load() treats an
// unreadable file exactly like a missing one.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Written in place on purpose: the file is tiny, and a rename would not
  // keep a symlinked config.json pointing where the user put it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err("write config: " + os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return err("write config: " + os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  // A full disk or a network file system may only report the failure here.
  if (::close(fd) != 0) return err("write config: " + os_error(errno));
  return ok();
}

// Drops the "[json.exception.type_error.316] " tag: the page shows the text
// to the user, who has no use for the library's error numbering.
std::string json_error_description(const Json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    std::size_t end = text.find("] ");
    if (end != std::string::npos) return text.substr(end + 2);
  }
  return text;
}

// Accepts exactly the two shapes of the file and rejects everything else the
// moment it is seen. Only the outermost container is interpreted; values of
// unknown keys are skipped by counting nesting, which nlohmann's parser
// drives without recursion, so a deeply nested unknown value costs no stack.
class StrictReader final : public nlohmann::json_sax<Json> {
 public:
  Config config;

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool value) override {
    pending_flag_ = value;
    return scalar(Kind::flag);
  }
  // Only a minus sign makes nlohmann report a signed integer, so this is
  // always a negative number. "-0" lands here as well and is refused with
  // the negatives: it is not the plain unsigned integer the key must be.
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > std::numeric_limits<std::uint32_t>::max()) return scalar(Kind::other);
    pending_key_code_ = static_cast<std::uint32_t>(value);
    return scalar(Kind::key_code);
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& value) override {
    pending_string_ = &value;
    return scalar(Kind::text);
  }
  bool binary(binary_t&) override { return scalar(Kind::other); }

  bool start_object(std::size_t) override { return open(Shape::object); }
  bool start_array(std::size_t) override { return open(Shape::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    // Any key given twice makes the file invalid, also one we do not know:
    // which of two values was meant cannot be told, and refusing all of them
    // keeps the rule simple. Keys inside skipped values are not checked.
    if (!seen_keys_.insert(name).second) return false;
    if (name == "hotkey_vk") {
      slot_ = Slot::key_code;
    } else if (name == "locale") {
      slot_ = Slot::locale;
    } else if (name == "microphone") {
      slot_ = Slot::microphone;
    } else if (name == "sounds") {
      slot_ = Slot::sounds;
    } else {
      slot_ = Slot::skipped;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Shape { none, object, array };
  enum class Slot { key_code, locale, microphone, sounds, skipped };
  enum class Kind { key_code, text, flag, other, container };

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && !scalar(Kind::container)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // One value directly inside the outermost container (or the outermost
  // value itself, which must be a container).
  bool scalar(Kind kind) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    Slot slot = slot_;
    if (shape_ == Shape::array) {
      if (next_index_ >= 2) return false;
      slot = next_index_ == 0 ? Slot::key_code : Slot::locale;
      ++next_index_;
    }
    switch (slot) {
      case Slot::key_code:
        if (kind != Kind::key_code) return false;
        config.hotkey_vk = pending_key_code_;
        return true;
      case Slot::locale:
        if (kind != Kind::text) return false;
        config.locale = std::move(*pending_string_);
        return true;
      case Slot::microphone:
        if (kind != Kind::text) return false;
        config.microphone = std::move(*pending_string_);
        return true;
      case Slot::sounds:
        if (kind != Kind::flag) return false;
        config.sounds = pending_flag_;
        return true;
      case Slot::skipped:
        return true;
    }
    return false;
  }

  Shape shape_ = Shape::none;
  int depth_ = 0;
  Slot slot_ = Slot::skipped;
  std::size_t next_index_ = 0;
  std::set<std::string> seen_keys_;
  std::uint32_t pending_key_code_ = 0;
  string_t* pending_string_ = nullptr;
  bool pending_flag_ = false;
};

}  // namespace

namespace {

// The program's folder under an XDG base directory: the variable when it is
// absolute (relative values are ignored, as the XDG base directory rules
// demand), else its default under the home directory.
std::filesystem::path xdg_dir(const char* variable, const char* under_home) {
  std::filesystem::path base;
  std::string xdg = env(variable);
  if (!xdg.empty() && xdg.front() == '/') {
    base = xdg;
  } else if (std::string home = home_dir(); !home.empty()) {
    base = std::filesystem::path(home) / under_home;
  } else {
    base = ".";
  }
  return base / "kalvora";
}

}  // namespace

std::filesystem::path config_path() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "config.json"; }

std::filesystem::path state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<Config> parse_config(std::string_view text) {
  // nlohmann skips a leading byte order mark, but it is not part of a JSON
  // text and we never write one; reading stays strict: only white space may
  // surround the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // nlohmann takes a NUL byte for the end of the input, which would let any
  // bytes after it through. No valid file holds one: outside strings it is
  // not JSON, inside strings a raw control character is not allowed.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  StrictReader reader;
  try {
    // strict: anything but white space after the value is an error. Invalid
    // UTF-8 is refused inside strings by the lexer, and outside strings any
    // such byte is a syntax error.
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return std::move(reader.config);
}

Result<std::string> render_config(const Config& config) {
  // nlohmann escapes exactly the quotation mark, the backslash and U+0000 to
  // U+001F (as \b \f \n \r \t or \u00xx) and writes everything else,
  // including U+007F, as UTF-8; it refuses a string that is not UTF-8.
  std::string locale;
  std::string microphone;
  try {
    locale = Json(config.locale).dump(-1, ' ', false, Json::error_handler_t::strict);
    if (!config.microphone.empty())
      microphone = Json(config.microphone).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return err(json_error_description(e));
  }
  std::string text = "{\n  \"hotkey_vk\": ";
  text += std::to_string(config.hotkey_vk);
  text += ",\n  \"locale\": ";
  text += locale;
  // Settings left at their defaults are not written, so a file of a user who
  // never changed them keeps its bytes, and a program that does not know
  // these keys reads it as before.
  if (!microphone.empty()) text += ",\n  \"microphone\": " + microphone;
  if (!config.sounds) text += ",\n  \"sounds\": false";
  text += "\n}";
  return text;
}

Config load() {
  std::optional<std::string> bytes = read_file(config_path());
  if (!bytes) return Config{};
  std::optional<Config> config = parse_config(*bytes);
  return config ? std::move(*config) : Config{};
}

Result<void> save(const Config& config) {
  std::filesystem::path path = config_path();
  if (path.has_parent_path()) {
    // create_directories asks for 0777, which the umask reduces.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err("create config dir: " + ec.message());
  }
  Result<std::string> text = render_config(config);
  if (!text) return err("serialize: " + text.error());
  return write_file(path, text.value());
}

}  // namespace kalvora
