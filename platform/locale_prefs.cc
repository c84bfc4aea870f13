/*
 * Turns the locale variables into one locale name and a list of languages, and can strip unusable
 * ones from the process environment. readLocalePrefs takes its values through lookup, which makes
 * unset, empty and unusable look alike, so its fallbacks simply move on. The stripping uses the
 * same test of a value, but edits the environment itself, so no other thread may be using that
 * meanwhile.
 */
#include "platform/locale_prefs.h"

#include <unistd.h>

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
  // An empty LC_ALL must not hide LANG: with LC_ALL="" and LANG="de_CH" the answer is "de_CH".
  if (v && (v->empty() || !localeValueUsable(*v))) v.reset();
  return v;
}

}  // namespace

bool isLocaleVariable(std::string_view name) {
  return name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
}

bool localeValueUsable(std::string_view value) {
  return value.find('/') == std::string_view::npos && value.find("..") == std::string_view::npos;
}

std::vector<std::string> dropUnusableLocaleValues() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (isLocaleVariable(text.substr(0, equals)) && !localeValueUsable(text.substr(equals + 1)))
      names.emplace_back(text.substr(0, equals));
  }
  // Removed once the walk is over: unsetenv moves the entries it walks.
  for (const std::string& name : names) unsetenv(name.c_str());
  return names;
}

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
    // Compared after the codeset is cut, so "C.UTF-8" counts as "C" too.
    if (*locale != "C" && *locale != "POSIX" && !locale->empty()) prefs.appleLocale = *locale;
  }
  if (auto languages = lookup(source, "LANGUAGE")) {
    std::vector<std::string> list;
    size_t start = 0;
    // For "de::en" this keeps "de" and "en". Empty pieces are skipped, so ":" alone leaves the
    // list empty and the locale steps in below.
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
