// The user's language preferences, read from the locale environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the variables come from; tests inject their own. Empty means the process environment.
struct LocalePrefsSource {
  std::function<std::optional<std::string>(const char* name)> getenv;
};

struct LocalePrefs {
  // "AppleLocale": LC_ALL, else LC_MESSAGES, else LANG, without the codeset; none for "C"/"POSIX".
  std::optional<std::string> appleLocale;
  // "AppleLanguages": LANGUAGE split on ":"; when that gives nothing, the locale above alone;
  // none when neither is set.
  std::optional<std::vector<std::string>> appleLanguages;
};

// Unusable values count as unset.
LocalePrefs readLocalePrefs(const LocalePrefsSource& source = {});

// LANG, LANGUAGE and every LC_* variable.
bool isLocaleVariable(std::string_view name);

// Whether a locale variable's value may be used at all. One holding "/" or ".." would name a
// path wherever a locale is joined into one (a dictionary, a translation catalogue): a root run
// takes its environment from the user who started it.
bool localeValueUsable(std::string_view value);

// Removes every locale variable whose value is not usable from the process environment, before
// anything reads it; answers the names removed, in the environment's order.
std::vector<std::string> dropUnusableLocaleValues();

}  // namespace platform
