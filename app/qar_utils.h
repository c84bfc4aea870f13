// The run's string dictionary: every localised text of the installer is looked up here.
#pragma once

#include <memory>
#include <string>

#include "platform/locale_prefs.h"

namespace dravik {
class Dictionary;
}

class QarUtils {
 public:
  QarUtils();
  ~QarUtils();
  QarUtils(const QarUtils&) = delete;
  QarUtils& operator=(const QarUtils&) = delete;

  // Loads the dictionary of the user's preferred shipped locale (en_US when none matches).
  bool loadDictionary();
  // The same from a given bundle, with the user's preferences read through `preferences`.
  bool loadDictionary(const std::string& bundlePath,
                      const platform::LocalePrefsSource& preferences);
  // `key` is "$$$/QAR/<name>=<English default>"; a missing name gives the default.
  void getLocalizedString(const std::string& key, std::string& text) const;

  char buffer[1025] = {};
  std::unique_ptr<dravik::Dictionary> dictionary;
};
