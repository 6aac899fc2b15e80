/*
 * Builds the address of an update request and turns the JSON answer into a checked offer.
 * fill_endpoint puts the build's version, system and architecture into the configured endpoint,
 * and platform_keys derives from the same values the entries that read_update_answer looks for.
 * The answer goes through a strict parse, then the checks of its descriptive fields, then the
 * download address and signature, and the version text last. The first check that fails ends the
 * reading with an error, so a half-filled offer never reaches the caller.
 */
#include "update/update_answer.h"

#include <glib.h>

#include <memory>
#include <set>

namespace shell::detail {

namespace {

constexpr const char* kInvalid = "invalid update answer: ";

// Keeps the unreserved characters of RFC 3986 and writes each other byte as % and two hex digits,
// so "1.0.0+a" becomes "1.0.0%2Ba". The loop reads unsigned bytes because c >> 4 indexes the
// table: a negative char would index before its start.
std::string percent_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Case-insensitive for the hex digits of the encoded braces.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (g_ascii_strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string_view::npos;
}

// The search goes on behind the text just put in, so a value that holds the placeholder itself is
// not expanded again. `what` must not be empty, as an empty one matches everywhere and the loop
// would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = find_ci(s, what, 0); at != std::string_view::npos;
       at = find_ci(s, what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Parses strictly: a key twice in one object refuses the text rather than
// letting one of the values win silently.
Result<Json> parse_strict(std::string_view body) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever
  // follows one would go unread; no JSON text holds a raw NUL.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos)
    return err(std::string(kInvalid) + "NUL byte at byte " + std::to_string(nul + 1));
  // One set of keys for each object still open, the innermost last. A key may therefore come back
  // in another object: {"a":{"b":1},"b":2} passes, {"b":1,"b":2} does not.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) {
          // Noted before the throw, so that the handler below can tell a repeated key from an
          // error of the parser and name the field.
          if (duplicate.empty()) duplicate = parsed.get<std::string>();
          throw std::invalid_argument("duplicate key");
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(body.begin(), body.end(), callback);
  } catch (const std::exception& e) {
    if (!duplicate.empty()) return err(std::string(kInvalid) + "duplicate field `" + duplicate + "`");
    std::string what = e.what();
    const auto tag_end = what.find("] ");
    return err(std::string(kInvalid) + (tag_end == std::string::npos ? what : what.substr(tag_end + 2)));
  }
}

// A member of an object that is absent or null counts as absent.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Two layers: an error for a value of the wrong type, an empty optional for an absent or null one.
// `at` is the path in front of the key with its closing dot, so "platforms.linux-x86_64." and
// "url" are reported as `platforms.linux-x86_64.url`.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key,
                                                   const std::string& at) {
  const Json* v = member(object, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return err(std::string(kInvalid) + "`" + at + key + "` is not a string");
  return std::optional<std::string>(v->get<std::string>());
}

// Plain http would let anyone on the way hold back or swap what is offered;
// the signature guards the bytes, not which release arrives.
bool is_download_url(const std::string& url) {
  // g_uri_parse gives null for a relative address, so the scheme read below is there. Both tests
  // are done before the unref, which frees the strings they look at.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const bool web = g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0;
  const bool host = g_uri_get_host(uri) && *g_uri_get_host(uri);
  g_uri_unref(uri);
  return web && host;
}

// `url` and `signature` of the single-platform answer or of one platform entry.
Result<void> read_download(const Json& object, const std::string& at, UpdateOffer& offer) {
  auto url = optional_string(object, "url", at);
  if (!url) return err(url.error());
  auto signature = optional_string(object, "signature", at);
  if (!signature) return err(signature.error());
  if (!*url) return err("the `url` field was not set on the updater response");
  // An empty signature is no signature: the download could never be verified.
  if (!*signature || (*signature)->empty())
    return err("the `signature` field was not set on the updater response");
  if (!is_download_url(**url)) return err(std::string(kInvalid) + "`" + at + "url` is not an https address");
  offer.url = **url;
  offer.signature = **signature;
  return ok();
}

}  // namespace

UpdateTarget this_target(const std::string& current_version) {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#elif defined(__arm__)
  const char* arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#else
#error "unknown architecture for the update check"
#endif
  return UpdateTarget{current_version, "linux", arch};
}

std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target) {
  std::string url(endpoint);
  const std::pair<const char*, const std::string*> values[] = {
      {"current_version", &target.current_version}, {"target", &target.target}, {"arch", &target.arch}};
  for (const auto& [name, value] : values) {
    // A plain placeholder takes the value as it is, an encoded one takes it escaped: version
    // 1.0.0+5 goes in as 1.0.0+5 or as 1.0.0%2B5. The names are matched without regard to case as
    // well, so {{ARCH}} is filled too.
    replace_all(url, "{{" + std::string(name) + "}}", *value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", percent_encode(*value));
  }
  return url;
}

// The more specific key comes first: linux-x86_64-appimage is tried before linux-x86_64.
std::vector<std::string> platform_keys(const UpdateTarget& target) {
  return {target.target + "-" + target.arch + "-appimage", target.target + "-" + target.arch};
}

Result<UpdateOffer> read_update_answer(std::string_view body, const std::vector<std::string>& keys) {
  auto parsed = parse_strict(body);
  if (!parsed) return err(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return err(std::string(kInvalid) + "not a JSON object");

  UpdateOffer offer;
  offer.raw = root;
  if (member(root, "version") && member(root, "name"))
    return err(std::string(kInvalid) + "duplicate field `version` (also given as `name`)");
  // `name` is the second spelling of the field. As null counts as absent,
  // {"version":null,"name":"1.2.0"} reads as 1.2.0.
  const Json* version = member(root, "version");
  if (!version) version = member(root, "name");
  if (!version) return err(std::string(kInvalid) + "missing field `version`");
  if (!version->is_string()) return err(std::string(kInvalid) + "`version` is not a string");

  auto notes = optional_string(root, "notes", "");
  if (!notes) return err(notes.error());
  offer.notes = *notes;
  auto date = optional_string(root, "pub_date", "");
  if (!date) return err(date.error());
  if (*date) {
    // Parsed as a test and thrown away; the offer keeps the text as it came. With no default time
    // zone given, a time without an offset is refused.
    GDateTime* when = g_date_time_new_from_iso8601(date->value().c_str(), nullptr);
    if (!when) return err(std::string(kInvalid) + "`pub_date` is not an RFC 3339 date and time");
    g_date_time_unref(when);
    offer.pub_date = *date;
  }

  // Once `platforms` is there, a `url` and `signature` at the top level are not looked at, even
  // when no key matches.
  if (const Json* platforms = member(root, "platforms")) {
    if (!platforms->is_object()) return err(std::string(kInvalid) + "`platforms` is not an object");
    const Json* entry = nullptr;
    std::string key;
    for (const auto& k : keys) {
      // The assignment is meant: a null entry counts as absent, so the next key gets its turn, and
      // `entry` is still null after the loop when none matched.
      if ((entry = member(*platforms, k.c_str()))) {
        key = k;
        break;
      }
    }
    if (!entry) {
      std::string names;
      for (const auto& k : keys) names += (names.empty() ? "`" : " or `") + k + "`";
      return err("the updater response has no platform " + names + " in `platforms`");
    }
    if (!entry->is_object()) return err(std::string(kInvalid) + "`platforms." + key + "` is not an object");
    if (auto r = read_download(*entry, "platforms." + key + ".", offer); !r) return err(r.error());
  } else if (auto r = read_download(root, "", offer); !r) {
    return err(r.error());
  }

  // The view points into `parsed`, which lives to the end of the function. More than one leading v
  // is dropped: "vv1.2.0" is read as 1.2.0.
  std::string_view text = version->get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto semver = parse_semver(text);
  if (!semver) return err(std::string(kInvalid) + semver.error());
  offer.version = std::move(*semver);
  return offer;
}

}  // namespace shell::detail
