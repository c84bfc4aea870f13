// Locale tags and preference lists of any text, matched against the shipped locale names.
#include <cstdint>
#include <string>
#include <vector>

#include "dictionary/locale.h"

// Sends one input text down two paths. It is parsed as a single tag to build both tag forms, and
// split into a preference list that is matched against a fixed table, then turned into a table
// itself. Only the first match is checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  dravik::LocaleTag tag;
  dravik::parseLocaleTag(text.c_str(), tag);
  (void)dravik::makeFullLocaleTag(tag);
  (void)dravik::makeLanguageScriptTag(tag);
  std::vector<const char*> shipped = {"cs_CZ", "da_DK", "de_DE", "en_AE", "en_GB", "en_IL", "en_US",
                                      "en_XM", "es_ES", "es_LA", "es_MX", "es_NA", "fi_FI", "fr_CA",
                                      "fr_FR", "fr_MA", "fr_XM", "hu_HU", "it_IT", "ja_JP", "ko_KR",
                                      "nb_NO", "nl_NL", "pl_PL", "pt_BR", "ru_RU", "sv_SE", "tr_TR",
                                      "uk_UA", "zh_CN", "zh_TW", nullptr};
  std::vector<std::string> prefs = dravik::splitLocaleList(text.c_str());
  int n = dravik::matchLocales(shipped.data(), prefs);
  // The table holds 31 names at indexes 0 to 30, so index 31 must still be the null end mark after
  // matching.
  if (n < 0 || n > 31 || shipped[31] != nullptr) __builtin_trap();
  // The input as a list of names to choose from.
  std::vector<const char*> names;
  // These pointers borrow from prefs, which must stay unchanged until the match returns.
  for (const std::string& p : prefs) names.push_back(p.c_str());
  names.push_back(nullptr);
  dravik::matchLocales(names.data(), {"de-CH", "zh-Hant", "sr"});
  return 0;
}
