// The locale environment read into the two preference values.
#include "platform/locale_prefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

// Checks how locale variables turn into a locale and a language list, and how unusable values are
// removed from the process environment. The table tests pass readLocalePrefs a source backed by a
// map, so they neither read nor change the real environment. The source keeps its own copy of the
// map and tells an absent name (nullopt) from one set to an empty string. The last two tests call
// setenv, because the code they exercise works on the process itself.
platform::LocalePrefsSource env(std::map<std::string, std::string> vars) {
  return {[vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

// LC_ALL outranks LC_MESSAGES, which outranks LANG. An empty value falls through to the next
// variable, but "POSIX" does not: LC_ALL=POSIX with LANG=de_DE gives no locale. The codeset is cut
// and the modifier kept, so "sr_RS.UTF-8@latin" becomes "sr_RS@latin".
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
  // Empty pieces are dropped wherever they stand: at the start, between two colons and at the end.
  EXPECT_EQ(platform::readLocalePrefs(env({{"LANGUAGE", ":de::en:"}})).appleLanguages,
            (V{"de", "en"}));
  // A list with no entries left is reported as no value, not as an empty vector.
  EXPECT_FALSE(platform::readLocalePrefs(env({{"LANGUAGE", ":::"}})).appleLanguages);
  EXPECT_FALSE(platform::readLocalePrefs(env({{"LANGUAGE", ""}})).appleLanguages);
}

// Catches: a user with only LANG set (the usual Debian case) getting no language at all, and
// the installer speaking English to them.
TEST(LocalePrefs, WithoutLanguageTheLocaleIsTheLanguage) {
  using V = std::optional<std::vector<std::string>>;
  // A LANGUAGE with at least one entry replaces the locale entirely: "de:en" beside LANG=fr_FR
  // gives de and en, with no fr_FR appended.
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
    // The label is the value of the alphabetically first variable; the row without variables needs
    // the guard, since begin() of an empty map must not be dereferenced.
    EXPECT_EQ(platform::readLocalePrefs(env(c.vars)).appleLanguages, c.languages)
        << (c.vars.empty() ? "" : c.vars.begin()->second);
  }
}

// Catches: a locale value holding "/" or ".." taken as a language or locale, which the lookups
// join into paths (root's dictionary included); such a value counts as unset.
TEST(LocalePrefs, ValuesThatCouldNameAPathCountAsUnset) {
  using V = std::optional<std::vector<std::string>>;
  // One bad entry discards the whole LANGUAGE list: "de:../x" does not leave "de". The part after
  // the dot counts too, so "de_DE.UTF-8/.." is unset rather than cut to "de_DE".
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> locale;
    V languages;
  } cases[] = {
      {{{"LANGUAGE", "../../x"}, {"LANG", "de_DE"}}, "de_DE", V{{"de_DE"}}},
      {{{"LANGUAGE", "de:../x"}}, std::nullopt, std::nullopt},
      {{{"LANGUAGE", "de:x/y"}, {"LANG", "it_IT"}}, "it_IT", V{{"it_IT"}}},
      {{{"LC_ALL", "../fr_FR"}, {"LANG", "en_GB"}}, "en_GB", V{{"en_GB"}}},
      {{{"LC_MESSAGES", "/etc/x"}, {"LANG", "nl_NL"}}, "nl_NL", V{{"nl_NL"}}},
      {{{"LANG", "de_DE.UTF-8/.."}}, std::nullopt, std::nullopt},
      {{{"LANG", ".."}}, std::nullopt, std::nullopt},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr_RS@latin", V{{"sr_RS@latin"}}},
  };
  for (const auto& c : cases) {
    const platform::LocalePrefs prefs = platform::readLocalePrefs(env(c.vars));
    // Reading begin() needs no guard here because every row sets a variable.
    EXPECT_EQ(prefs.appleLocale, c.locale) << c.vars.begin()->second;
    EXPECT_EQ(prefs.appleLanguages, c.languages) << c.vars.begin()->second;
  }
}

// Catches: an unusable locale value left in the environment for whatever reads it later (the
// toolkit's catalogues, a child process), or a usable one removed with it.
TEST(LocalePrefs, UnusableValuesLeaveTheEnvironment) {
  ::setenv("LANGUAGE", "../../x", 1);
  ::setenv("LC_CTYPE", "a/b", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LC_ALL", "fr_FR", 1);
  ::setenv("TRELL_NOT_LOCALE", "../x", 1);
  std::vector<std::string> dropped = platform::dropUnusableLocaleValues();
  // Sorted so that the comparison does not depend on the order in which names are returned.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"LANGUAGE", "LC_CTYPE"}));
  EXPECT_EQ(::getenv("LANGUAGE"), nullptr);
  EXPECT_EQ(::getenv("LC_CTYPE"), nullptr);
  EXPECT_STREQ(::getenv("LANG"), "de_DE.UTF-8");
  EXPECT_STREQ(::getenv("LC_ALL"), "fr_FR");
  // The same kind of value survives under a name that is not a locale variable.
  EXPECT_STREQ(::getenv("TRELL_NOT_LOCALE"), "../x");
  EXPECT_TRUE(platform::dropUnusableLocaleValues().empty());
  for (const char* name : {"LANG", "LC_ALL", "TRELL_NOT_LOCALE"}) ::unsetenv(name);
}

TEST(LocalePrefs, DefaultSourceIsTheProcessEnvironment) {
  ::setenv("LANGUAGE", "nl:en", 1);
  ::setenv("LC_ALL", "nl_BE.UTF-8", 1);
  // With LANGUAGE and LC_ALL both set, a LANG inherited from the machine cannot change the result.
  auto prefs = platform::readLocalePrefs();
  EXPECT_EQ(prefs.appleLocale, "nl_BE");
  EXPECT_EQ(prefs.appleLanguages, (std::vector<std::string>{"nl", "en"}));
}

}  // namespace
