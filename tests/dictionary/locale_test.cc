// Locale tags, preferences from the environment and the four-stage matcher.
#include "dictionary/locale.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The bundle's shipped locale folders, in their order.
const std::vector<const char*> kShipped = {
    "cs_CZ", "da_DK", "de_DE", "en_AE", "en_GB", "en_IL", "en_US", "en_XM",
    "es_ES", "es_LA", "es_MX", "es_NA", "fi_FI", "fr_CA", "fr_FR", "fr_MA",
    "fr_XM", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL",
    "pt_BR", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW"};

// The returned source holds its own copy of the map, so it stays valid after the argument is gone.
// A name absent from the map gives nullopt, while a variable set to "" gives an empty string; the
// preference tests use both states.
platform::LocalePrefsSource env(std::map<std::string, std::string> vars) {
  return {[vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

// Builds a fresh array for each use, because the matcher moves the pointers in place and relies on
// the null at the end to find where the list stops. Only the pointers are copied, so kShipped
// itself keeps its order.
std::vector<const char*> shippedArray() {
  std::vector<const char*> a = kShipped;
  a.push_back(nullptr);
  return a;
}

// Turns the first n pointers into strings so that a comparison looks at the text and not at the
// addresses. n must stay at or below the number of names, since a std::string cannot be built from
// the null at the end.
std::vector<std::string> front(const std::vector<const char*>& a, int n) {
  return std::vector<std::string>(a.begin(), a.begin() + n);
}

// The script can follow from the language and region: zh_TW gets Hant, and the region even
// overrides a script that was given, so zh-Hans-HK ends as Hant and mn-Latn-SG as Cyrl. The full
// tag shows the script for some languages only: sr_RS becomes sr-Cyrl-RS, but zh_TW becomes zh-TW.
// az_AZ has no script to fill in, which leaves the empty place in az--AZ.
TEST(LocaleTag, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    const char *language, *script, *region;
    const char* full;
  } cases[] = {
      {"en_US", true, "en", "", "US", "en-US"},
      {"EN-us", true, "en", "", "US", "en-US"},
      {"zh_TW", true, "zh", "Hant", "TW", "zh-TW"},
      {"zh-Hans", true, "zh", "Hans", "", "zh-Hans"},
      {"zh-hans-cn", true, "zh", "Hans", "CN", "zh-CN"},
      {"zh-Hans-HK", true, "zh", "Hant", "HK", "zh-HK"},
      {"zh", true, "zh", "", "", "zh-"},
      {"en_US_POSIX", false, "", "", "", ""},
      {"en-Latn-US-x", false, "", "", "", ""},
      {"sr_RS", true, "sr", "Cyrl", "RS", "sr-Cyrl-RS"},
      {"uz-Latn", true, "uz", "Latn", "", "uz-Latn"},
      {"tg", true, "tg", "Cyrl", "", "tg-Cyrl"},
      {"iu", true, "iu", "Cans", "", "iu-Cans"},
      {"az_AZ", true, "az", "", "AZ", "az--AZ"},
      {"mn_CN", true, "mn", "Mong", "CN", "mn-CN"},
      {"mn-Latn-SG", true, "mn", "Cyrl", "SG", "mn-SG"},
      {"pa_PK", true, "pa", "Arab", "PK", "pa-PK"},
      {"pa_IN", true, "pa", "Guru", "IN", "pa-IN"},
      {"ha_NE", true, "ha", "Latn", "NE", "ha-Latn-NE"},
      {"fil_PH", true, "fil", "", "PH", "fil-PH"},
      {"es-419", true, "es", "", "419", "es-419"},
      {"en__US", true, "en", "", "", "en"},
      {"_en", true, "", "", "", ""},
      {"", true, "", "", "", ""},
      {"en_", true, "en", "", "", "en"},
      {"e", false, "", "", "", ""},
      {"english", false, "", "", "", ""},
      {"en_Latn_Latn", false, "", "", "", ""},
      {"en_US.UTF-8", false, "", "", "", ""},
      {"de\xC3\xA9", true, "de", "", "", "de"},
  };
  for (const auto& c : cases) {
    // The parts start out filled so that a parse which leaves an old value behind is caught: a
    // rejected text must clear all three, and an accepted one must clear the parts it lacks.
    dravik::LocaleTag tag{"x", "y", "z"};
    EXPECT_EQ(dravik::parseLocaleTag(c.text, tag), c.ok) << c.text;
    EXPECT_EQ(tag.language, c.language) << c.text;
    EXPECT_EQ(tag.script, c.script) << c.text;
    EXPECT_EQ(tag.region, c.region) << c.text;
    EXPECT_EQ(dravik::makeFullLocaleTag(tag), c.full) << c.text;
  }
  dravik::LocaleTag tag{"x", "y", "z"};
  // A null text is refused like a malformed one, and the language left from the line above must be
  // cleared as well.
  EXPECT_FALSE(dravik::parseLocaleTag(nullptr, tag));
  EXPECT_EQ(tag.language, "");
  // Very long input has to be refused whether the length sits in the language itself or, as in
  // longTail, in a part after a valid language and region.
  std::string longTag(100000, 'a');
  EXPECT_FALSE(dravik::parseLocaleTag(longTag.c_str(), tag));
  std::string longTail = "en_US_" + std::string(100000, 'b');
  EXPECT_FALSE(dravik::parseLocaleTag(longTail.c_str(), tag));
}

// The short form joins language and script and drops the region, so de with CH gives just "de".
// The default lookup takes that short form as its key: "zh-Hans" and "zh-Hant" lead to different
// regions, and an unknown language gives an empty string.
TEST(LocaleTag, LanguageScriptFormsAndDefaults) {
  dravik::LocaleTag zh{"zh", "Hant", "TW"}, sr{"sr", "Latn", "CS"}, de{"de", "", "CH"};
  EXPECT_EQ(dravik::makeLanguageScriptTag(zh), "zh-Hant");
  EXPECT_EQ(dravik::makeLanguageScriptTag(sr), "sr-Latn");
  EXPECT_EQ(dravik::makeLanguageScriptTag(de), "de");
  EXPECT_EQ(dravik::defaultLocaleForLanguage("en"), "en-US");
  EXPECT_EQ(dravik::defaultLocaleForLanguage("az-Cyrl"), "az-Cyrl-AZ");
  EXPECT_EQ(dravik::defaultLocaleForLanguage("zh-Hans"), "zh-CN");
  EXPECT_EQ(dravik::defaultLocaleForLanguage("zh-Hant"), "zh-TW");
  EXPECT_EQ(dravik::defaultLocaleForLanguage("pt"), "pt-BR");
  EXPECT_EQ(dravik::defaultLocaleForLanguage("xx"), "");
  // Pins the size of the table, so adding or removing a language means changing this number too.
  EXPECT_EQ(dravik::LanguageDefaultLocales.size(), 129u);
  for (const char* l : {"az", "bs", "ha", "iu", "sr", "tg", "uz"})
    EXPECT_TRUE(dravik::languageNeedsScript(l)) << l;
  // zh has a script in its short form but is not one of the languages whose full tag must spell it
  // out, in line with zh-TW in the parse table.
  EXPECT_FALSE(dravik::languageNeedsScript("zh"));
}

// Semicolons, spaces, commas and bytes outside ASCII all end a tag, while an underscore belongs to
// it. Runs of separators give no empty tags, so ";;;" yields an empty list. Letter case is kept,
// as in c_D.
TEST(LocaleList, SplitTable) {
  struct Case {
    const char* text;
    std::vector<std::string> tags;
  } cases[] = {
      {"de-CH;en-CH", {"de-CH", "en-CH"}},
      {";;a b,c_D\xC3\xA9", {"a", "b", "c_D"}},
      {"", {}},
      {";;;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dravik::splitLocaleList(c.text), c.tags) << c.text;
  EXPECT_TRUE(dravik::splitLocaleList(nullptr).empty());
}

// The first non-empty variable decides the locale, and its region is added to the LANGUAGE
// entries: de_CH with "de:en" gives "de-CH;en-CH". An empty LC_ALL is passed over, but POSIX in
// LC_ALL still wins over LANG, so no region is added there. The same holds for C, for de_CH@euro
// and for the region 419. Empty or malformed LANGUAGE entries are dropped.
TEST(Preferences, EnvironmentToPreferenceText) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  } cases[] = {
      {{{"LANG", "de_CH.UTF-8"}, {"LANGUAGE", "de:en"}}, "de-CH;en-CH"},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "de_CH.UTF-8"}, {"LANGUAGE", "pt"}}, "pt-BR"},
      {{{"LC_MESSAGES", "sv_SE"}, {"LANG", "en_US"}, {"LANGUAGE", "sv"}}, "sv-SE"},
      {{{"LC_ALL", ""}, {"LANG", "fr_CA"}, {"LANGUAGE", "fr"}}, "fr-CA"},
      {{{"LANG", "C"}, {"LANGUAGE", "fr:en_GB:zh-Hant"}}, "fr;en_GB;zh-Hant"},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, "fr"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}, {"LANGUAGE", "de"}}, "de"},
      {{{"LANG", "de_CH@euro"}, {"LANGUAGE", "de"}}, "de"},
      {{{"LANG", "es_419.UTF-8"}, {"LANGUAGE", "es"}}, "es"},
      {{{"LANG", "de"}, {"LANGUAGE", "de"}}, "de"},
      // Without LANGUAGE the locale itself is the one language, as with gettext.
      {{{"LANG", "de_CH"}}, "de_CH"},
      {{{"LANG", "de_CH"}, {"LANGUAGE", ""}}, "de_CH"},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr_FR"},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "de_CH"}, {"LANGUAGE", "d\xC3\xA9:en::fil"}}, "en-CH;fil-CH"},
      {{{"LANG", "de_\xC3\x9C"}, {"LANGUAGE", "en"}}, "en"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string desc;
    // The rows have no label, so a failure is identified by its variables.
    for (const auto& [k, v] : c.vars) desc += k + "=" + v + " ";
    EXPECT_EQ(dravik::getPreferredLocales(env(c.vars)), c.expected) << desc;
  }
}

// The result is the number of names moved to the front. For "de-CH;en-CH" that is one German name
// and five English ones, with en_US, the default for en, ahead of the others, which keep their
// list order. For en-GB the exact name comes first and en_US second. zh-HK reaches zh_TW because
// its script is Hant, and a tag that cannot be parsed matches nothing.
TEST(Matcher, PartExamplesOverTheShippedList) {
  struct Case {
    std::string preferences;
    int result;
    std::vector<std::string> front;
  } cases[] = {
      {"de-CH;en-CH", 6, {"de_DE", "en_US", "en_AE", "en_GB", "en_IL", "en_XM"}},
      {"zh-Hans", 1, {"zh_CN"}},
      {"zh-HK", 1, {"zh_TW"}},
      {"pt-PT", 1, {"pt_BR"}},
      {"fr-CA", 4, {"fr_CA", "fr_FR", "fr_MA", "fr_XM"}},
      {"es-AR", 4, {"es_ES", "es_LA", "es_MX", "es_NA"}},
      {"en-GB", 5, {"en_GB", "en_US", "en_AE", "en_IL", "en_XM"}},
      {"el-GR;xx", 0, {}},
      {"en_US_POSIX", 0, {}},
      {"", 0, {}},
      {"ja;de", 2, {"ja_JP", "de_DE"}},
  };
  for (const auto& c : cases) {
    auto list = shippedArray();
    int n = dravik::matchLocales(list.data(), dravik::splitLocaleList(c.preferences.c_str()));
    EXPECT_EQ(n, c.result) << c.preferences;
    for (size_t i = 0; i < c.front.size() && i < list.size(); ++i)
      EXPECT_STREQ(list[i], c.front[i].c_str()) << c.preferences << " at " << i;
    // Nothing is lost or duplicated, and the array stays terminated.
    std::vector<std::string> sorted(list.begin(), list.end() - 1),
        shipped(kShipped.begin(), kShipped.end());
    std::sort(sorted.begin(), sorted.end());
    std::sort(shipped.begin(), shipped.end());
    EXPECT_EQ(sorted, shipped) << c.preferences;
    EXPECT_EQ(list.back(), nullptr);
    // The sorted comparison cannot see a change of order, so without a match all 31 names are also
    // checked in their original places.
    if (c.result == 0) {
      EXPECT_EQ(front(list, 31), std::vector<std::string>(kShipped.begin(), kShipped.end()));
    }
  }
}

// zh_TW is the last name, at index 30. Moving zh_CN from index 29 to the front shifts only the
// names before it, so zh_TW stays put unless it was matched by mistake.
TEST(Matcher, ZhHansNeverMovesZhTw) {
  auto list = shippedArray();
  EXPECT_EQ(dravik::matchLocales(list.data(), {"zh-Hans"}), 1);
  EXPECT_STREQ(list[30], "zh_TW");
}

// The second argument is the index where the search and the insertion begin. Starting at 1, fr_CA
// moves from index 3 to 1, and fr_FR and b_BB each shift down by one. With the last argument true,
// fr_FR does not count as a match for fr-CA; with it false, the bare language "fr" matches fr_FR.
TEST(Matcher, MatchLocaleInListMovesWithoutReordering) {
  const char* list[] = {"a_AA", "fr_FR", "b_BB", "fr_CA", nullptr};
  EXPECT_EQ(dravik::matchLocaleInList(list, 1, "fr-CA", true), 1);
  EXPECT_STREQ(list[1], "fr_CA");
  EXPECT_STREQ(list[2], "fr_FR");
  EXPECT_STREQ(list[3], "b_BB");
  // A start on the terminator, or beyond it as with 9, must give 0 without moving a name.
  EXPECT_EQ(dravik::matchLocaleInList(list, 4, "fr", false), 0);
  EXPECT_EQ(dravik::matchLocaleInList(list, 9, "fr", false), 0);
  // fr_CA at index 1 lies before the start and is not counted, so only fr_FR is found, already in
  // its place.
  EXPECT_EQ(dravik::matchLocaleInList(list, 2, "fr", false), 1);
  EXPECT_STREQ(list[2], "fr_FR");
}

// Both lists can be long (the preferences come from the environment): matching must cost about
// one pass over the list per preference, not the product of the lengths. Timed against a pass
// that matches nothing over the same list, so that a busy machine slows both alike; quadratic
// matching is thousands of times slower here.
TEST(Matcher, LongListsMatchInLinearTime) {
  // Repeating a preference must not count the same name again: 100000 times "de" still gives 1.
  std::vector<std::string> repeated(100000, "de");
  auto list = shippedArray();
  EXPECT_EQ(dravik::matchLocales(list.data(), repeated), 1);
  EXPECT_STREQ(list[0], "de_DE");

  std::vector<std::string> names(200000);
  // Even indexes hold de_DE and odd ones de_AT, so any reordering shows up in the checks at 0, 1
  // and 199999.
  for (size_t i = 0; i < names.size(); ++i) names[i] = i % 2 ? "de_AT" : "de_DE";
  std::vector<const char*> many;
  // The array points into the strings of names, so names must not change or go away while many is
  // in use.
  for (const auto& n : names) many.push_back(n.c_str());
  many.push_back(nullptr);
  // Both timed in this thread's CPU time, which a loaded machine does not stretch as it does
  // wall time between one measurement and the other.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto started = cpuNow();
  // No name is French, so this measures a pass without moves and leaves the array as it was for
  // the second measurement.
  EXPECT_EQ(dravik::matchLocales(many.data(), {"fr"}), 0);
  const auto onePass = cpuNow() - started;

  // Every name matches: each must reach the front, in its order.
  started = cpuNow();
  EXPECT_EQ(dravik::matchLocales(many.data(), {"de-CH", "fr"}), 200000);
  const auto matching = cpuNow() - started;
  EXPECT_STREQ(many[0], "de_DE");
  EXPECT_STREQ(many[1], "de_AT");
  EXPECT_STREQ(many[199999], "de_AT");
  EXPECT_EQ(many[200000], nullptr);
  // The fixed two seconds keep the limit usable when the baseline is too short to measure well.
  EXPECT_LT(matching, 20 * onePass + std::chrono::seconds(2));
}

// Past a sane number of preferences the rest are not consulted.
TEST(Matcher, PreferencesBeyondTheCapAreIgnored) {
  // With 64 unknown tags in front, "ja" is the 65th preference and is not reached. Removing one
  // makes it the 64th, and it matches. Preferences that match nothing therefore count towards the
  // cap too.
  std::vector<std::string> prefs(64, "xx");
  prefs.push_back("ja");
  auto list = shippedArray();
  EXPECT_EQ(dravik::matchLocales(list.data(), prefs), 0);
  prefs.erase(prefs.begin());
  EXPECT_EQ(dravik::matchLocales(list.data(), prefs), 1);
  EXPECT_STREQ(list[0], "ja_JP");
}

// Runs the whole path from variables to sorted array. With LANGUAGE, the text is "de-CH;en-CH" and
// six names match; LANG alone gives only the German one; C.UTF-8 gives no preference and so 0.
TEST(Matcher, SortByPreferenceReadsTheInjectedEnvironment) {
  auto list = shippedArray();
  int n = dravik::sortLocalesByPreference(list.data(),
                                          env({{"LANG", "de_CH.UTF-8"}, {"LANGUAGE", "de:en"}}));
  EXPECT_EQ(n, 6);
  EXPECT_EQ(front(list, 6),
            (std::vector<std::string>{"de_DE", "en_US", "en_AE", "en_GB", "en_IL", "en_XM"}));
  auto langOnly = shippedArray();
  EXPECT_EQ(dravik::sortLocalesByPreference(langOnly.data(), env({{"LANG", "de_CH.UTF-8"}})), 1);
  EXPECT_EQ(front(langOnly, 1), (std::vector<std::string>{"de_DE"}));
  auto none = shippedArray();
  EXPECT_EQ(dravik::sortLocalesByPreference(none.data(), env({{"LANG", "C.UTF-8"}})), 0);
  // A null array is accepted and counts as having no matches.
  EXPECT_EQ(dravik::sortLocalesByPreference(nullptr, env({})), 0);
}

}  // namespace
