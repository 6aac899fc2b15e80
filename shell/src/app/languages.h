#pragma once
// The desktop's interface languages, as the web view should prefer them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

// A POSIX locale name ("pt_BR.UTF-8", "sr_RS@latin", "de") as a language tag
// ("pt-BR", "sr-RS", "de"); none for "C", "POSIX" and their variants, or for
// a name that is not a locale name at all.
std::optional<std::string> language_tag(std::string_view locale);

// The user's languages, most wanted first: every entry of LANGUAGE, then the
// locale that LC_ALL, LC_MESSAGES and LANG select (the first of them that is
// set), each as a language tag, without repeats. `lookup` reads one variable
// of the environment; nullptr or "" means unset.
std::vector<std::string> preferred_languages(const std::function<const char*(const char*)>& lookup);

}  // namespace shell::detail
