#include "platform/locale_prefs.h"

#include <cstdlib>

namespace platform {

namespace {

std::optional<std::string> lookup(const LocalePrefsSource& source, const char* name) {
  std::optional<std::string> v;
  if (source.getenv) {
    v = source.getenv(name);
  } else if (const char* s = std::getenv(name)) {
    v = std::string(s);
  }
  if (v && v->empty()) v.reset();
  return v;
}

}  // namespace

LocalePrefs readLocalePrefs(const LocalePrefsSource& source) {
  LocalePrefs prefs;
  std::optional<std::string> locale = lookup(source, "LC_ALL");
  if (!locale) locale = lookup(source, "LC_MESSAGES");
  if (!locale) locale = lookup(source, "LANG");
  if (locale) {
    // "de_CH.UTF-8@euro" -> "de_CH@euro": the codeset says nothing about the language.
    size_t dot = locale->find('.');
    if (dot != std::string::npos) {
      size_t at = locale->find('@', dot);
      locale->erase(dot, at == std::string::npos ? std::string::npos : at - dot);
    }
    if (*locale != "C" && *locale != "POSIX" && !locale->empty()) prefs.appleLocale = *locale;
  }
  if (auto languages = lookup(source, "LANGUAGE")) {
    std::vector<std::string> list;
    size_t start = 0;
    while (start <= languages->size()) {
      size_t colon = languages->find(':', start);
      if (colon == std::string::npos) colon = languages->size();
      if (colon > start) list.push_back(languages->substr(start, colon - start));
      start = colon + 1;
    }
    if (!list.empty()) prefs.appleLanguages = std::move(list);
  }
  // Without LANGUAGE, gettext speaks the locale's own language; so do we.
  if (!prefs.appleLanguages && prefs.appleLocale) {
    prefs.appleLanguages = std::vector<std::string>{*prefs.appleLocale};
  }
  return prefs;
}

}  // namespace platform
