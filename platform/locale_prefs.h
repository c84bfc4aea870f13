// The user's language preferences, read from the locale environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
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

LocalePrefs readLocalePrefs(const LocalePrefsSource& source = {});

}  // namespace platform
