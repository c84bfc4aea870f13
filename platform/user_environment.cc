/*
 * Builds the environment and the start settings of a program run as a given user, starting from an
 * empty list and adding to it, so a variable of ours gets in only by being named here. Display
 * values come from the settings handed over, then from our own environment; locale and look values
 * come from our own and are dropped when a check rejects them; the identity values come from the
 * ConsoleUser. userChild joins the result with the user's ids and home.
 */
#include "platform/user_environment.h"

#include <cstdlib>
#include <optional>

#include "platform/locale_prefs.h"
#include "platform/root_prefix.h"

namespace platform {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_ macros, while Clang answers through __has_feature. That test is
// nested because a preprocessor without __has_feature could not parse the call on a shared line.
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// Short printable text: a locale value, a theme's name or a scale.
bool shortPrintable(const std::string& value) {
  // The range kept is 0x21 to 0x7E, so spaces, control characters and non-ASCII bytes fail:
  // "en_US.UTF-8" passes, "en US" does not.
  if (value.empty() || value.size() > 256) return false;
  for (unsigned char c : value)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// A locale value is a short name, never a path: gettext would follow "../" in LANGUAGE.
bool usableLocale(const std::string& value) {
  return shortPrintable(value) && localeValueUsable(value);
}

// A theme's name or a scale names no path either.
bool usableLookValue(const std::string& value) {
  return shortPrintable(value) && value.find('/') == std::string::npos;
}

void addSanitizerOptions(std::vector<std::string>& env) {
  for (const char* name : {"LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value) env.push_back(std::string(name) + "=" + value);
  }
  // The toolkit's libraries keep no frame pointers: full stacks let the leak checker's
  // suppressions name the toolkit's own allocations.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Our option goes last because a later setting overrides an earlier one of the same name: "a=1"
  // becomes "a=1:fast_unwind_on_malloc=0".
  env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "fast_unwind_on_malloc=0");
}

}  // namespace

std::optional<std::string> displayValue(const char* name,
                                        const std::vector<std::string>& handedOver) {
  // The "=" keeps DISPLAY from matching a longer name that begins with it. The first match wins,
  // and "DISPLAY=" counts as named: it gives an empty value, not our own.
  const std::string prefix = std::string(name) + "=";
  for (const std::string& setting : handedOver)
    if (setting.compare(0, prefix.size(), prefix) == 0) return setting.substr(prefix.size());
  const char* own = std::getenv(name);
  if (own) return std::string(own);
  return std::nullopt;
}

std::vector<std::string> userEnvironment(const ConsoleUser& user,
                                         const std::vector<std::string>& handedOver) {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    const std::optional<std::string> value = displayValue(name, handedOver);
    if (value) env.push_back(std::string(name) + "=" + *value);
  }
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    if (value && usableLocale(value)) env.push_back(std::string(name) + "=" + value);
  }
  for (const char* name : {"GTK_THEME", "GDK_SCALE"}) {
    const char* value = std::getenv(name);
    if (value && usableLookValue(value)) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  if (!rootPrefix().empty()) env.push_back("TRELL_ROOT=" + rootPrefix());
  if (kSanitizerBuild) addSanitizerOptions(env);
  return env;
}

UserChild userChild(const ConsoleUser& user, const std::vector<std::string>& handedOver) {
  UserChild child;
  child.uid = user.uid;
  child.gid = user.gid;
  child.environment = userEnvironment(user, handedOver);
  child.workingDirectory = user.home;
  return child;
}

}  // namespace platform
