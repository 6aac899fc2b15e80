// Locale variables to language tags, so that the page can start in the
// desktop's own language: WebKit otherwise reports "en-US" whatever the
// user's locale is.
#include "app/languages.h"

#include <algorithm>
#include <cctype>

namespace shell::detail {

namespace {

bool all_of_class(std::string_view s, int (*is)(int)) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [is](char c) { return is(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> language_tag(std::string_view locale) {
  // language[_territory][.codeset][@modifier]: only the first two name the language.
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  std::string_view language = name.substr(0, name.find('_'));
  std::string_view territory =
      name.size() > language.size() ? name.substr(language.size() + 1) : std::string_view{};
  if (language == "C" || language == "POSIX") return std::nullopt;
  if (language.size() < 2 || language.size() > 3 || !all_of_class(language, std::isalpha))
    return std::nullopt;
  std::string tag = lower(language);
  if (name.size() == language.size()) return tag;
  // A region is two letters or three digits; anything else is not a locale name.
  bool region = (territory.size() == 2 && all_of_class(territory, std::isalpha)) ||
                (territory.size() == 3 && all_of_class(territory, std::isdigit));
  if (!region) return std::nullopt;
  return tag + "-" + upper(territory);
}

std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& lookup) {
  auto value = [&](const char* var) -> std::string_view {
    const char* v = lookup(var);
    return v ? std::string_view(v) : std::string_view{};
  };
  std::vector<std::string_view> names;
  // LANGUAGE is a colon-separated list of its own, ahead of the locale.
  for (std::string_view list = value("LANGUAGE"); !list.empty();) {
    auto colon = list.find(':');
    names.push_back(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view v = value(var);
    if (v.empty()) continue;
    names.push_back(v);
    break;  // the first one set decides the locale; the others are overridden
  }
  std::vector<std::string> tags;
  for (std::string_view name : names) {
    auto tag = language_tag(name);
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(std::move(*tag));
  }
  return tags;
}

}  // namespace shell::detail
