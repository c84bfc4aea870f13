// The dictionary load: the user's locale among the shipped folders, en_US otherwise.
#include "app/qar_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "qar_test_support.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

namespace {

// Loads the string dictionary from throw-away bundles and checks which locale is taken, what is
// logged and which text a key gives. makeBundle lays out folders for the locales a test names, and
// prefersLang answers the lookups of LANG and LANGUAGE itself instead of the real environment:
// fr_FR.UTF-8 is given whole for the first and as fr for the second. Each test sets up its log
// capture before the load, since the records written during the load are part of the result.
platform::LocalePrefsSource prefersLang(const std::string& lang) {
  platform::LocalePrefsSource s;
  // The languages come from LANGUAGE, the region from LANG.
  s.getenv = [lang](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "LANG") return lang;
    if (std::string(name) == "LANGUAGE") return lang.substr(0, 2);
    return std::nullopt;
  };
  // The lambda holds its own copy of lang, because it is called after this function has returned.
  return s;
}

// A bundle with dictionaries for the given locales: the shipped en_US, others in text form.
fs::path makeBundle(const std::vector<std::string>& locales) {
  // scratch empties the folder first, so no locale from an earlier bundle is left to be found.
  // With an empty list nothing is made below it, and the caller creates what it needs.
  fs::path bundle = qartest::scratch("dict") / "X.app";
  fs::path dict = bundle / "Contents/Resources/Dictionary";
  for (const auto& l : locales) {
    fs::create_directories(dict / l);
    if (l == "en_US") {
      fs::copy_file(qartest::sourceDir() + "/resources/Dictionary/en_US/stringTable.qdct",
                    dict / l / "stringTable.qdct");
    } else {
      qartest::writeFile(dict / l / "stringTable.qdct",
                         "\"$$$/QAR/AdminError=Droits administrateur requis.\"\n");
    }
  }
  return bundle;
}

const char* kWarn1 = "Error finding locale language dictionary file. Defaulting to english.";
const char* kWarn2 = "Searching for en_US locale dictionary.";

}  // namespace

TEST(LoadDictionary, MissingLocaleFallsBackToEnglishAfterTwoWarnings) {
  QarLogCapture log;
  fs::path bundle = makeBundle({"en_US"});
  QarUtils utils;
  ASSERT_TRUE(utils.loadDictionary(bundle.string(), prefersLang("fr_FR.UTF-8")));
  EXPECT_TRUE(log.has(kWarn1, 40));
  EXPECT_TRUE(log.has(kWarn2, 40));
  // The two lines above account for both records, so any further warning at this level fails the
  // test.
  EXPECT_EQ(log.countAtLevel(40), 2);
  EXPECT_TRUE(log.has("Dictionary reading successful.", 20));
  std::string text;
  // The key carries its own fallback after the equals sign. Getting the shipped sentence and not
  // "default" shows that the text came from the file.
  utils.getLocalizedString("$$$/QAR/AdminError=default", text);
  EXPECT_EQ(text, "Administrator privileges are required to continue with the installation.");
}

TEST(LoadDictionary, PreferredLocaleIsLoaded) {
  QarLogCapture log;
  fs::path bundle = makeBundle({"en_US", "fr_FR"});
  QarUtils utils;
  ASSERT_TRUE(utils.loadDictionary(bundle.string(), prefersLang("fr_FR.UTF-8")));
  // No warning means that the French folder was found directly, without the detour through
  // English.
  EXPECT_EQ(log.countAtLevel(40), 0);
  std::string text;
  utils.getLocalizedString("$$$/QAR/AdminError=default", text);
  EXPECT_EQ(text, "Droits administrateur requis.");
  utils.getLocalizedString("$$$/QAR/NoSuchKey=the default", text);
  EXPECT_EQ(text, "the default") << "a missing key must give the text after '='";
}

TEST(LoadDictionary, WithoutEnglishTheLoadFails) {
  QarLogCapture log;
  // Neither the wanted fr_FR nor en_US is there; the German folder is not taken in their place.
  fs::path bundle = makeBundle({"de_DE"});
  QarUtils utils;
  EXPECT_FALSE(utils.loadDictionary(bundle.string(), prefersLang("fr_FR")));
  EXPECT_TRUE(log.has("Error finding english dictionary file.", 50));
}

TEST(LoadDictionary, UnreadableFileFails) {
  QarLogCapture log;
  fs::path bundle = makeBundle({});
  // A folder where the file should be: it exists, but cannot be read as a dictionary.
  fs::create_directories(bundle / "Contents/Resources/Dictionary/en_US/stringTable.qdct");
  QarUtils utils;
  EXPECT_FALSE(utils.loadDictionary(bundle.string(), prefersLang("en_US")));
  EXPECT_TRUE(log.has("Error opening locale language dictionary file.", 50));
}

// Catches: why the dictionary could not be read lost behind the one generic line.
TEST(LoadDictionary, UnreadableFileLogsTheSystemsReason) {
  QarLogCapture log;
  fs::path bundle = makeBundle({});
  const fs::path file = bundle / "Contents/Resources/Dictionary/en_US/stringTable.qdct";
  fs::create_directories(file);
  QarUtils utils;
  EXPECT_FALSE(utils.loadDictionary(bundle.string(), prefersLang("en_US")));
  // Reading a directory fails with EISDIR, and the expected reason is built with strerror to match
  // the system's own wording.
  EXPECT_TRUE(log.has(file.string() + ": " + std::strerror(EISDIR), 50));
}
