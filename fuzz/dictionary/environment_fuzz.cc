// The variables a user sets around the elevated run: the locale ones choose the dictionary, the
// elevation ones name the console user. Input: a byte whose bits say which of the variables
// below are set, then their values in that order, separated by NUL.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dictionary/locale.h"
#include "platform/console_user.h"
#include "platform/locale_prefs.h"

namespace {

constexpr const char* kNames[] = {"LC_ALL",   "LC_MESSAGES", "LANG",
                                  "LANGUAGE", "SUDO_UID",    "PKEXEC_UID"};

// The number a variable holds, as strtoull reads it; none when it holds none.
std::optional<unsigned long long> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
  if (end == text->c_str()) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::map<std::string, std::string> environment;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const size_t nul = std::min(rest.find('\0', at), rest.size());
    if (data[0] & (1u << i)) environment[kNames[i]] = rest.substr(at, nul - at);
    at = std::min(nul + 1, rest.size());
  }
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };

  platform::LocalePrefsSource source{get};
  // The preference list holds ASCII names only, and sorting keeps every shipped name once.
  const std::string preferred = dravik::getPreferredLocales(source);
  for (unsigned char c : preferred)
    if (c >= 0x80) __builtin_trap();
  const char* shipped[] = {"de_DE", "en_GB", "en_US", "fr_FR", "ja_JP", "zh_CN", "zh_TW", nullptr};
  std::vector<const char*> sorted(std::begin(shipped), std::end(shipped));
  const int matched = dravik::sortLocalesByPreference(sorted.data(), source);
  if (matched < 0 || matched > 7 || sorted[7] != nullptr) __builtin_trap();
  for (const char* name : shipped) {
    if (name && std::count(sorted.begin(), sorted.end(), name) != 1) __builtin_trap();
  }

  // Root's console user is root or the user a variable names, never uid -1 (no user at all);
  // anyone else is their own console user whatever the variables say.
  const std::optional<std::string> sudo = get("SUDO_UID");
  const std::optional<std::string> pkexec = get("PKEXEC_UID");
  const char* sudoText = sudo ? sudo->c_str() : nullptr;
  const char* pkexecText = pkexec ? pkexec->c_str() : nullptr;
  const uid_t forRoot = platform::consoleUserUid(0, sudoText, pkexecText);
  if (forRoot == static_cast<uid_t>(-1)) __builtin_trap();
  if (forRoot != 0 && forRoot != number(sudo) && forRoot != number(pkexec)) __builtin_trap();
  if (platform::consoleUserUid(1000, sudoText, pkexecText) != 1000) __builtin_trap();
  return 0;
}
