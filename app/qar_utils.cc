/*
 * Picks a locale from the user's preferences, loads that locale's string table from the bundle and
 * answers text lookups from it. A load runs in steps: match a shipped locale, find its file, check
 * that the path is a regular file, then parse. The new dictionary replaces the old one only after
 * a complete parse, so a failed load leaves the previous one in use.
 */
#include "app/qar_utils.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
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

// 0 once `in` reads the regular file at `path`, else the system's error.
int openDictionary(const std::string& path, std::ifstream& in) {
  // Cleared first so that a stale value is not reported; EIO stands in when the failed open set no
  // errno.
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in) return errno != 0 ? errno : EIO;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  // Opening a directory for reading can succeed on POSIX systems, so the kind of file is checked
  // after the open.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// The dictionary library's four-character code as its characters where they print.
std::string fourCCText(uint32_t code) {
  std::string text;
  // Takes the high byte first: 0x41420043 gives "AB?C", because the zero byte does not print.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return text;
}

}  // namespace

QarUtils::QarUtils() : dictionary(std::make_unique<dravik::Dictionary>()) {}

// Defined here because the header only forward-declares dravik::Dictionary, and unique_ptr needs
// the complete type to delete it.
QarUtils::~QarUtils() = default;

bool QarUtils::loadDictionary() {
  std::string bundle;
  trell::FileUtils::GetApplicationBundlePath(bundle);
  return loadDictionary(bundle, platform::LocalePrefsSource{});
}

bool QarUtils::loadDictionary(const std::string& bundlePath,
                              const platform::LocalePrefsSource& preferences) {
  trell::Logger* log = qarUtilsLogger();
  // A local copy, because the sort reorders the array it is given; the closing nullptr is copied
  // with it.
  const char* locales[std::size(kAvailableLocales)];
  std::copy(std::begin(kAvailableLocales), std::end(kAvailableLocales), locales);
  // The console user's preferences come from the environment: no uid switch is needed.
  int matched = dravik::sortLocalesByPreference(locales, preferences);
  const std::string locale = matched > 0 ? locales[0] : "en_US";
  const std::string folder = bundlePath + "/Contents/Resources/Dictionary";
  std::string path = folder + "/" + locale + "/stringTable.qdct";
  // Only a missing file leads to en_US; one that exists but cannot be opened or parsed ends the
  // load with false.
  if (!fileExistsAtPath(path.c_str())) {
    log->warn("", "Error finding locale language dictionary file. Defaulting to english.");
    log->warn("", "Searching for en_US locale dictionary.");
    path = folder + "/en_US/stringTable.qdct";
    if (!fileExistsAtPath(path.c_str())) {
      log->error("", "Error finding english dictionary file.");
      return false;
    }
  }
  std::ifstream in;
  if (const int error = openDictionary(path, in); error != 0) {
    log->error("", "Error opening locale language dictionary file.");
    log->error("", "%s: %s", path.c_str(), std::strerror(error));
    return false;
  }
  try {
    auto fresh = std::make_unique<dravik::Dictionary>();
    fresh->load(in);
    dictionary = std::move(fresh);
  } catch (const dravik::DkErrException& e) {
    log->error("", "Error opening locale language dictionary file.");
    log->error("", "%s: dictionary error %s (%u)", path.c_str(), fourCCText(e.code()).c_str(),
               e.code());
    return false;
  } catch (const std::exception& e) {
    log->error("", "Error opening locale language dictionary file.");
    log->error("", "%s: %s", path.c_str(), e.what());
    return false;
  }
  log->debug("Dictionary reading successful.");
  return true;
}

void QarUtils::getLocalizedString(const std::string& key, std::string& text) const {
  if (!dictionary) {
    // Without a dictionary the English default after "=" is the answer.
    size_t eq = key.find('=');
    // For "$$$/QAR/Title=Install" this gives "Install"; a key with no "=" gives an empty string.
    text = eq == std::string::npos ? std::string() : key.substr(eq + 1);
    return;
  }
  text = dravik::toUtf8(dictionary->lookup(key.c_str()));
}
