// The locale environment read into the two preference values.
#include "platform/locale_prefs.h"

#include <gtest/gtest.h>

#include <map>

namespace {

platform::LocalePrefsSource env(std::map<std::string, std::string> vars) {
  return {[vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

TEST(LocalePrefs, AppleLocaleTable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> locale;
  } cases[] = {
      {{{"LANG", "de_CH.UTF-8"}}, "de_CH"},
      {{{"LC_ALL", "fr_FR"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "en_US"}}, "fr_FR"},
      {{{"LC_MESSAGES", "de_DE.ISO-8859-1"}, {"LANG", "en_US"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LANG", "en_GB"}}, "en_GB"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr_RS@latin"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::readLocalePrefs(env(c.vars)).appleLocale, c.locale);
}

TEST(LocalePrefs, AppleLanguagesSplitOnColons) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::readLocalePrefs(env({{"LANGUAGE", "de:en_GB:fr"}})).appleLanguages,
            (V{"de", "en_GB", "fr"}));
  EXPECT_EQ(platform::readLocalePrefs(env({{"LANGUAGE", ":de::en:"}})).appleLanguages,
            (V{"de", "en"}));
  EXPECT_FALSE(platform::readLocalePrefs(env({{"LANGUAGE", ":::"}})).appleLanguages);
  EXPECT_FALSE(platform::readLocalePrefs(env({{"LANGUAGE", ""}})).appleLanguages);
}

// Catches: a user with only LANG set (the usual Debian case) getting no language at all, and
// the installer speaking English to them.
TEST(LocalePrefs, WithoutLanguageTheLocaleIsTheLanguage) {
  using V = std::optional<std::vector<std::string>>;
  struct Case {
    std::map<std::string, std::string> vars;
    V languages;
  } cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, V{{"fr_FR"}}},
      {{{"LANG", "de_DE"}}, V{{"de_DE"}}},
      {{{"LC_MESSAGES", "it_IT.UTF-8"}, {"LANG", "en_US.UTF-8"}}, V{{"it_IT"}}},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}}, V{{"pt_BR"}}},
      {{{"LANGUAGE", ""}, {"LANG", "es_ES.UTF-8"}}, V{{"es_ES"}}},
      {{{"LANGUAGE", ":::"}, {"LANG", "nl_NL"}}, V{{"nl_NL"}}},
      {{{"LANGUAGE", "de:en"}, {"LANG", "fr_FR.UTF-8"}}, V{{"de", "en"}}},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::readLocalePrefs(env(c.vars)).appleLanguages, c.languages)
        << (c.vars.empty() ? "" : c.vars.begin()->second);
  }
}

TEST(LocalePrefs, DefaultSourceIsTheProcessEnvironment) {
  ::setenv("LANGUAGE", "nl:en", 1);
  ::setenv("LC_ALL", "nl_BE.UTF-8", 1);
  auto prefs = platform::readLocalePrefs();
  EXPECT_EQ(prefs.appleLocale, "nl_BE");
  EXPECT_EQ(prefs.appleLanguages, (std::vector<std::string>{"nl", "en"}));
}

}  // namespace
