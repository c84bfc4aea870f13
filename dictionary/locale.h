// Choosing the locale folder: the user's preferred languages against the shipped locale names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/locale_prefs.h"

namespace dravik {

struct LocaleTag {
  std::string language;  // lower case
  std::string script;    // "Hans": first letter upper case
  std::string region;    // upper case
};

// Language (or language-script) tag to its default locale tag.
extern const std::map<std::string, std::string> LanguageDefaultLocales;

// Reorders the null-terminated array so that the best matches come first; returns how many
// names were moved to the front (0: nothing matched).
int sortLocalesByPreference(const char** locales);
int sortLocalesByPreference(const char** locales, const platform::LocalePrefsSource& source);

// Tags separated by ";", in the user's order.
std::string getPreferredLocales();
std::string getPreferredLocales(const platform::LocalePrefsSource& source);

std::vector<std::string> splitLocaleList(const char* list);
bool parseLocaleTag(const char* text, LocaleTag& tag);
bool languageNeedsScript(const std::string& language);
std::string makeFullLocaleTag(const LocaleTag& tag);
std::string makeLanguageScriptTag(const LocaleTag& tag);
std::string defaultLocaleForLanguage(const std::string& tag);
int matchLocaleInList(const char** locales, int start, const std::string& tag, bool exact);
int matchLocales(const char** locales, const std::vector<std::string>& preferences);

}  // namespace dravik
