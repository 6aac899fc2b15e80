// The desktop's locale variables as the web view's preferred languages.
#include <gtest/gtest.h>

#include <map>

#include "app/languages.h"

using shell::detail::language_tag;
using shell::detail::preferred_languages;

namespace {

// Checks two steps with tables of inputs and expected results. language_tag turns one locale name
// into a tag, or into nothing when the name has no usable form, and preferred_languages builds an
// ordered list from several environment variables. The variables come through a lookup function,
// so the cases use maps and leave the real process environment untouched.
TEST(LanguageTag, PosixLocaleNamesBecomeLanguageTags) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"pt_BR.UTF-8", "pt-BR"},
      {"zh_TW", "zh-TW"},
      {"de_DE@euro", "de-DE"},
      {"sr_RS.UTF-8@latin", "sr-RS"},
      {"de", "de"},
      {"fil_PH", "fil-PH"},
      {"es_419.UTF-8", "es-419"},
      {"EN_us", "en-US"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"e", std::nullopt},
      {"de_", std::nullopt},
      {"de_DEU", std::nullopt},
      {"de-DE", std::nullopt},
      {"../../etc", std::nullopt},
  };
  for (const auto& [locale, tag] : cases) EXPECT_EQ(language_tag(locale), tag) << locale;
}

TEST(PreferredLanguages, LanguageListFirstThenTheLocaleThatIsInForce) {
  using Env = std::map<std::string, std::string>;
  // In the case with LANGUAGE "pt_BR::pt_BR:C", the empty part and C give no tag, and the repeat
  // and the matching LANG add nothing, which leaves a single "pt-BR".
  const std::pair<Env, std::vector<std::string>> cases[] = {
      {{}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr-FR"}},
      // LC_ALL overrides the others, even when it names the C locale.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "ja_JP.UTF-8"}}, {"ja-JP"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, {}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de-DE"}},
      {{{"LANGUAGE", "zh_TW:zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, {"zh-TW", "zh-CN", "en", "en-US"}},
      {{{"LANGUAGE", "pt_BR::pt_BR:C"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANGUAGE", ""}, {"LANG", "nb_NO.UTF-8"}}, {"nb-NO"}},
  };
  for (const auto& [env, want] : cases) {
    // The lookup follows getenv: null for an unset variable, an empty string for one set to
    // nothing. The returned pointer belongs to the case's map, which outlives the call.
    auto got = preferred_languages([&env = env](const char* var) -> const char* {
      auto it = env.find(var);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    std::string described;
    for (const auto& [k, v] : env) described += k + "=" + v + " ";
    EXPECT_EQ(got, want) << described;
  }
}

}  // namespace
