/*
 * Reorders a null-terminated array of locale names so that the ones closest to the user's
 * languages come first. sortLocalesByPreference turns the platform preferences into one string
 * separated by semicolons, splits it into tags and passes them to matchLocales, which works
 * through them in order and moves matching names forward. Names are compared as normalised tags,
 * not as raw text, so "pt_br" and "pt-BR" count as equal. The array is changed in place: its
 * pointers trade positions while the strings they point to stay untouched.
 */
#include "dictionary/locale.h"

#include <algorithm>
#include <cstring>

namespace dravik {

// Keys have the form that makeLanguageScriptTag produces, so languages written in several scripts
// appear with a script and never bare: "sr-Cyrl" is a key, "sr" is not. A key in any other form
// would not be found by matchLocales.
const std::map<std::string, std::string> LanguageDefaultLocales = {
    {"af", "af-ZA"},           {"am", "am-ET"},           {"ar", "ar-SA"},
    {"arn", "arn-CL"},         {"as", "as-IN"},           {"az-Cyrl", "az-Cyrl-AZ"},
    {"az-Latn", "az-Latn-AZ"}, {"ba", "ba-RU"},           {"be", "be-BY"},
    {"bg", "bg-BG"},           {"bn", "bn-IN"},           {"bo", "bo-CN"},
    {"br", "br-FR"},           {"bs-Cyrl", "bs-Cyrl-BA"}, {"bs-Latn", "bs-Latn-BA"},
    {"ca", "ca-ES"},           {"co", "co-FR"},           {"cs", "cs-CZ"},
    {"cy", "cy-GB"},           {"da", "da-DK"},           {"de", "de-DE"},
    {"dsb", "dsb-DE"},         {"dv", "dv-MV"},           {"el", "el-GR"},
    {"en", "en-US"},           {"es", "es-ES"},           {"et", "et-EE"},
    {"eu", "eu-ES"},           {"fa", "fa-IR"},           {"fi", "fi-FI"},
    {"fil", "fil-PH"},         {"fo", "fo-FO"},           {"fr", "fr-FR"},
    {"fy", "fy-NL"},           {"ga", "ga-IE"},           {"gd", "gd-GB"},
    {"gl", "gl-ES"},           {"gsw", "gsw-FR"},         {"gu", "gu-IN"},
    {"ha-Latn", "ha-Latn-NG"}, {"he", "he-IL"},           {"hi", "hi-IN"},
    {"hr", "hr-HR"},           {"hsb", "hsb-DE"},         {"hu", "hu-HU"},
    {"hy", "hy-AM"},           {"id", "id-ID"},           {"ig", "ig-NG"},
    {"ii", "ii-CN"},           {"is", "is-IS"},           {"it", "it-IT"},
    {"iu-Cans", "iu-Cans-CA"}, {"iu-Latn", "iu-Latn-CA"}, {"ja", "ja-JP"},
    {"ka", "ka-GE"},           {"kk", "kk-KZ"},           {"kl", "kl-GL"},
    {"km", "km-KH"},           {"kn", "kn-IN"},           {"ko", "ko-KR"},
    {"kok", "kok-IN"},         {"ky", "ky-KG"},           {"lb", "lb-LU"},
    {"lo", "lo-LA"},           {"lt", "lt-LT"},           {"lv", "lv-LV"},
    {"mi", "mi-NZ"},           {"mk", "mk-MK"},           {"ml", "ml-IN"},
    {"mn", "mn-CN"},           {"moh", "moh-CA"},         {"mr", "mr-IN"},
    {"ms", "ms-MY"},           {"mt", "mt-MT"},           {"nb", "nb-NO"},
    {"ne", "ne-NP"},           {"nl", "nl-NL"},           {"nn", "nn-NO"},
    {"nso", "nso-ZA"},         {"oc", "oc-FR"},           {"or", "or-IN"},
    {"pa", "pa-IN"},           {"pl", "pl-PL"},           {"prs", "prs-AF"},
    {"ps", "ps-AF"},           {"pt", "pt-BR"},           {"qut", "qut-GT"},
    {"quz", "quz-BO"},         {"rm", "rm-CH"},           {"ro", "ro-RO"},
    {"ru", "ru-RU"},           {"rw", "rw-RW"},           {"sa", "sa-IN"},
    {"sah", "sah-RU"},         {"se", "se-NO"},           {"si", "si-LK"},
    {"sk", "sk-SK"},           {"sl", "sl-SI"},           {"sma", "sma-NO"},
    {"smj", "smj-NO"},         {"smn", "smn-FI"},         {"sms", "sms-FI"},
    {"sq", "sq-AL"},           {"sr-Cyrl", "sr-Cyrl-CS"}, {"sr-Latn", "sr-Latn-CS"},
    {"sv", "sv-SE"},           {"sw", "sw-KE"},           {"syr", "syr-SY"},
    {"ta", "ta-IN"},           {"te", "te-IN"},           {"tg-Cyrl", "tg-Cyrl-TJ"},
    {"th", "th-TH"},           {"tk", "tk-TM"},           {"tn", "tn-ZA"},
    {"tr", "tr-TR"},           {"tt", "tt-RU"},           {"tzm", "tzm-DZ"},
    {"ug", "ug-CN"},           {"uk", "uk-UA"},           {"ur", "ur-PK"},
    {"uz-Cyrl", "uz-Cyrl-UZ"}, {"uz-Latn", "uz-Latn-UZ"}, {"vi", "vi-VN"},
    {"wo", "wo-SN"},           {"xh", "xh-ZA"},           {"yo", "yo-NG"},
    {"zu", "zu-ZA"},           {"zh-Hans", "zh-CN"},      {"zh-Hant", "zh-TW"}};

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool isAscii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// Joins the preferred languages with semicolons, adding the region of the system locale to those
// that name a language alone. With the locale "en_GB" and the languages "en" and "fr-CA" the
// result is "en-GB;fr-CA". Without a language list the result is empty, even if a locale is set.
std::string getPreferredLocales(const platform::LocalePrefsSource& source) {
  platform::LocalePrefs prefs = platform::readLocalePrefs(source);
  std::string suffix;
  if (prefs.appleLocale && isAscii(*prefs.appleLocale)) {
    size_t us = prefs.appleLocale->find('_');
    if (us != std::string::npos) {
      std::string rest = "-" + prefs.appleLocale->substr(us + 1);
      auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
      // The suffix must be a hyphen and exactly two letters. "zh_Hans_CN" is cut at its first
      // underscore, leaves "-Hans_CN" and so gives no suffix; a locale with anything after its
      // region is turned down the same way.
      if (rest.size() == 3 && letter(rest[1]) && letter(rest[2])) suffix = rest;
    }
  }
  std::string out;
  if (!prefs.appleLanguages) return out;
  for (const std::string& element : *prefs.appleLanguages) {
    if (!isAscii(element)) continue;
    if (!out.empty()) out += ';';
    // An element that already carries a script or region keeps it; adding the suffix there would
    // make a tag with two regions, which parseLocaleTag rejects.
    bool bare = (element.size() == 2 || element.size() == 3) &&
                element.find_first_of("-_") == std::string::npos;
    out += element;
    if (bare) out += suffix;
  }
  return out;
}

std::string getPreferredLocales() { return getPreferredLocales(platform::LocalePrefsSource{}); }

// Any character other than an ASCII letter, digit, hyphen or underscore ends a piece, so spaces
// and commas separate as well as semicolons do. Empty pieces are dropped, and a null list gives an
// empty vector.
std::vector<std::string> splitLocaleList(const char* list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string piece;
  for (const char* p = list;; ++p) {
    char c = *p;
    if (c != '\0' && (isAsciiAlnum(c) || c == '-' || c == '_')) {
      piece += c;
      continue;
    }
    // The terminating zero passes through here before the loop ends, so the last piece is stored
    // without a separator after it. The clear that follows gives the moved-from string a known
    // state again.
    if (!piece.empty()) out.push_back(std::move(piece));
    piece.clear();
    if (c == '\0') break;
  }
  return out;
}

// Splits a tag into language, script and region by the length and position of its tokens, then
// normalises case and fills in or corrects the script. "ZH_hant_tw" becomes "zh", "Hant", "TW".
// Script and region may be absent, but the order is fixed and nothing may follow the region.
bool parseLocaleTag(const char* text, LocaleTag& tag) {
  tag = LocaleTag{};
  if (!text) return false;
  enum class State { kStart, kAfterLanguage, kAfterScript, kAfterRegion } state = State::kStart;
  const char* p = text;
  while (*p) {
    const char* begin = p;
    while (isAsciiAlnum(*p)) ++p;
    size_t n = size_t(p - begin);
    // Stopping here is not a failure: what was read so far is kept and normalised, so "en--US"
    // yields the language "en" with no region, and a leading separator yields an empty tag with a
    // true result.
    if (n == 0) break;  // two separators in a row, or one at the start
    std::string token(begin, n);
    if (state == State::kStart && (n == 2 || n == 3)) {
      tag.language = token;
      state = State::kAfterLanguage;
    } else if (state == State::kAfterLanguage && n == 4) {
      tag.script = token;
      state = State::kAfterScript;
    } else if ((state == State::kAfterLanguage || state == State::kAfterScript) &&
               (n == 2 || n == 3)) {
      tag.region = token;
      state = State::kAfterRegion;
    } else {
      // The tag is emptied because comparableTag and matchLocales ignore the result and go on to
      // use the tag; a half-filled one would match names it should not.
      tag = LocaleTag{};
      return false;
    }
    if (*p) ++p;  // exactly one separator
  }
  for (char& c : tag.language) c = lower(c);
  for (size_t i = 0; i < tag.script.size(); ++i)
    tag.script[i] = i == 0 ? upper(tag.script[i]) : lower(tag.script[i]);
  for (char& c : tag.region) c = upper(c);

  const std::string& l = tag.language;
  const std::string& r = tag.region;
  // These defaults apply just where the tag names no script, so "sr-RS" gets "Cyrl" while
  // "sr-Latn-RS" keeps "Latn".
  if (tag.script.empty()) {
    if (l == "sr" || l == "tg" || l == "uz") tag.script = "Cyrl";
    if (l == "iu") tag.script = "Cans";
  }
  // Here the region outweighs a script written in the tag: "zh-Hant-CN" ends up as "Hans". Regions
  // not listed leave the script as it was.
  if (l == "zh") {
    if (r == "CN" || r == "SG") tag.script = "Hans";
    if (r == "TW" || r == "HK" || r == "MO") tag.script = "Hant";
  } else if (l == "mn") {
    if (r == "CN") tag.script = "Mong";
    if (r == "SG") tag.script = "Cyrl";
  } else if (l == "pa") {
    if (r == "PK") tag.script = "Arab";
    if (r == "IN") tag.script = "Guru";
  } else if (l == "ha") {
    if (r == "GH" || r == "NE") tag.script = "Latn";
  }
  return true;
}

// Lists the languages whose tags must show the script. It has to agree with the keys of
// LanguageDefaultLocales, or the default lookup for a language fails.
bool languageNeedsScript(const std::string& language) {
  static const char* const kNeedScript[] = {"az", "bs", "ha", "iu", "sr", "tg", "uz"};
  for (const char* l : kNeedScript)
    if (language == l) return true;
  return false;
}

std::string makeFullLocaleTag(const LocaleTag& tag) {
  std::string out = tag.language;
  // Chinese shows its script just when there is no region to imply it: "zh-TW" stays "zh-TW",
  // while "zh-Hant" keeps its script. For languages outside both cases a script is dropped, so
  // "en-Latn-US" gives "en-US".
  if (languageNeedsScript(tag.language) || (tag.language == "zh" && tag.region.empty()))
    out += "-" + tag.script;
  if (!tag.region.empty()) out += "-" + tag.region;
  return out;
}

// Drops the region, and for Chinese keeps the script that parsing derived from it: "zh-TW" gives
// "zh-Hant" and "pt-PT" gives "pt".
std::string makeLanguageScriptTag(const LocaleTag& tag) {
  std::string out = tag.language;
  if (languageNeedsScript(tag.language) || tag.language == "zh") out += "-" + tag.script;
  return out;
}

std::string defaultLocaleForLanguage(const std::string& tag) {
  auto it = LanguageDefaultLocales.find(tag);
  return it == LanguageDefaultLocales.end() ? std::string() : it->second;
}

namespace {

// Only so many preferences can matter: the shipped list is a few dozen names, and a list from
// the environment must not cost time in its own length times ours.
constexpr size_t kMaxPreferences = 64;

int countLocales(const char** locales) {
  int count = 0;
  while (locales[count]) ++count;
  return count;
}

// Brings a name into the form in which two names are compared. Exact keeps the region; otherwise
// "es-MX" and "es-ES" both become "es".
std::string comparableTag(const char* text, bool exact) {
  LocaleTag tag;
  parseLocaleTag(text, tag);
  return exact ? makeFullLocaleTag(tag) : makeLanguageScriptTag(tag);
}

int moveFirstMatch(const char** locales, int start, int count, const std::string& tag, bool exact) {
  if (start < 0 || count <= start) return 0;
  std::string want = comparableTag(tag.c_str(), exact);
  for (int i = start; i < count; ++i) {
    if (comparableTag(locales[i], exact) != want) continue;
    // Rotating by one place puts the match at start and shifts the names it passed back by one,
    // keeping their order: moving the third of de, fr, en gives en, de, fr.
    std::rotate(locales + start, locales + i, locales + i + 1);
    return 1;
  }
  return 0;
}

// Every match moved to start in one pass, both groups keeping their order: what moving the first
// match again and again until none is left does, without rescanning the list each time.
int moveAllMatches(const char** locales, int start, int count, const std::string& tag) {
  if (start < 0 || count <= start) return 0;
  std::string want = comparableTag(tag.c_str(), false);
  const char** end = std::stable_partition(locales + start, locales + count, [&](const char* l) {
    return comparableTag(l, false) == want;
  });
  return int(end - (locales + start));
}

}  // namespace

int matchLocaleInList(const char** locales, int start, const std::string& tag, bool exact) {
  return moveFirstMatch(locales, start, countLocales(locales), tag, exact);
}

// Positions before front hold names already placed, and later steps search from front onwards, so
// an earlier preference is never displaced. For "pt-PT" and the names en-US, pt-BR, pt-PT, the
// full tag moves pt-PT to the front, the default for "pt" then moves pt-BR behind it, and the
// result is 2.
int matchLocales(const char** locales, const std::vector<std::string>& preferences) {
  const int count = countLocales(locales);
  int front = 0;
  size_t taken = 0;
  for (const std::string& preference : preferences) {
    // The count is compared before it is raised, so exactly kMaxPreferences entries are handled
    // and the next one ends the loop.
    if (front >= count || taken++ == kMaxPreferences) break;
    LocaleTag tag;
    parseLocaleTag(preference.c_str(), tag);
    front += moveFirstMatch(locales, front, count, makeFullLocaleTag(tag), true);
    // Finds a name that stands for the whole language, such as "fr" for the preference "fr-CA", or
    // "zh-Hant" for "zh-TW".
    front += moveFirstMatch(locales, front, count, makeLanguageScriptTag(tag), true);
    std::string d = defaultLocaleForLanguage(makeLanguageScriptTag(tag));
    // The default locale goes ahead of the language's other regions, which the looser match below
    // would otherwise leave in list order.
    if (!d.empty()) front += moveFirstMatch(locales, front, count, d, true);
    front += moveAllMatches(locales, front, count, makeLanguageScriptTag(tag));
  }
  return front;
}

int sortLocalesByPreference(const char** locales, const platform::LocalePrefsSource& source) {
  // Must come before matchLocales, which reads the array to count it.
  if (!locales) return 0;
  std::string preferences = getPreferredLocales(source);
  return matchLocales(locales, splitLocaleList(preferences.c_str()));
}

int sortLocalesByPreference(const char** locales) {
  return sortLocalesByPreference(locales, platform::LocalePrefsSource{});
}

}  // namespace dravik
