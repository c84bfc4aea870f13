#include "app/qar_utils.h"

#include <sys/stat.h>

#include <fstream>

#include "app/startup_folders.h"
#include "dictionary/dictionary.h"
#include "dictionary/locale.h"
#include "trellutils/file_utils.h"

namespace {

// The shipped locale folders, in the order the locale matcher is given them.
const char* const kAvailableLocales[] = {
    "cs_CZ", "da_DK", "de_DE", "en_AE", "en_GB", "en_IL", "en_US", "en_XM",
    "es_ES", "es_LA", "es_MX", "es_NA", "fi_FI", "fr_CA", "fr_FR", "fr_MA",
    "fr_XM", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL",
    "pt_BR", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW", nullptr};

}  // namespace

QarUtils::QarUtils() : dictionary(std::make_unique<dravik::Dictionary>()) {}

QarUtils::~QarUtils() = default;

bool QarUtils::loadDictionary() {
  std::string bundle;
  trell::FileUtils::GetApplicationBundlePath(bundle);
  return loadDictionary(bundle, platform::LocalePrefsSource{});
}

bool QarUtils::loadDictionary(const std::string& bundlePath,
                              const platform::LocalePrefsSource& preferences) {
  trell::Logger* log = qarUtilsLogger();
  const char* locales[std::size(kAvailableLocales)];
  std::copy(std::begin(kAvailableLocales), std::end(kAvailableLocales), locales);
  // The console user's preferences come from the environment: no uid switch is needed.
  int matched = dravik::sortLocalesByPreference(locales, preferences);
  const std::string locale = matched > 0 ? locales[0] : "en_US";
  const std::string folder = bundlePath + "/Contents/Resources/Dictionary";
  std::string path = folder + "/" + locale + "/stringTable.qdct";
  if (!fileExistsAtPath(path.c_str())) {
    log->warn("", "Error finding locale language dictionary file. Defaulting to english.");
    log->warn("", "Searching for en_US locale dictionary.");
    path = folder + "/en_US/stringTable.qdct";
    if (!fileExistsAtPath(path.c_str())) {
      log->error("", "Error finding english dictionary file.");
      return false;
    }
  }
  try {
    struct stat st;
    std::ifstream in(path, std::ios::binary);
    // Anything but a readable regular file is a file that cannot be read.
    if (!in || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw dravik::DkErrException(dravik::dkFourCC('O', 'P', 'E', 'N'));
    auto fresh = std::make_unique<dravik::Dictionary>();
    fresh->load(in);
    dictionary = std::move(fresh);
  } catch (...) {
    log->error("", "Error opening locale language dictionary file.");
    return false;
  }
  log->debug("Dictionary reading successful.");
  return true;
}

void QarUtils::getLocalizedString(const std::string& key, std::string& text) const {
  if (!dictionary) {
    // Without a dictionary the English default after "=" is the answer.
    size_t eq = key.find('=');
    text = eq == std::string::npos ? std::string() : key.substr(eq + 1);
    return;
  }
  text = dravik::toUtf8(dictionary->lookup(key.c_str()));
}
