#include "app/window_user.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/locale_prefs.h"
#include "platform/root_prefix.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
  if (value.empty() || value.size() > 256) return false;
  for (unsigned char c : value)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// A locale value is a short name, never a path: gettext would follow "../" in LANGUAGE.
bool usableLocale(const std::string& value) {
  return shortPrintable(value) && platform::localeValueUsable(value);
}

// A theme's name or a scale names no path either.
bool usableLookValue(const std::string& value) {
  return shortPrintable(value) && value.find('/') == std::string::npos;
}

// A display value as the console user's session handed it over, else our own; nothing when
// neither names it.
std::optional<std::string> displayValue(const char* name,
                                        const std::vector<std::string>& handedOver) {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& setting : handedOver)
    if (setting.compare(0, prefix.size(), prefix) == 0) return setting.substr(prefix.size());
  const char* own = std::getenv(name);
  if (own) return std::string(own);
  return std::nullopt;
}

void addSanitizerOptions(std::vector<std::string>& env) {
  for (const char* name : {"LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value) env.push_back(std::string(name) + "=" + value);
  }
  // The toolkit's libraries keep no frame pointers: full stacks let the leak checker's
  // suppressions name the toolkit's own allocations.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "fast_unwind_on_malloc=0");
}

}  // namespace

bool windowUser(const std::vector<std::string>& handedOverDisplay, WindowUser& out,
                std::string& why) {
  auto value = [&handedOverDisplay](const char* name) {
    return displayValue(name, handedOverDisplay).value_or(std::string());
  };
  const char* home = std::getenv("HOME");
  const platform::DisplayOwnership owners =
      platform::displayOwnership(value("DISPLAY"), value("XAUTHORITY"), home ? home : "",
                                 platform::underRoot("/run/systemd/sessions"));
  uid_t uid = 0;
  std::string shown;
  if (!platform::windowUserUid(getuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"), owners,
                               uid, shown, why))
    return false;
  if (!platform::lookUpUser(uid, out.user)) {
    why = "no user " + std::to_string(uid) + " to show it to";
    return false;
  }
  out.groups = platform::userGroups(out.user);
  // The window opens the display the decision was made on, spelt as decided.
  std::vector<std::string> display = handedOverDisplay;
  if (!shown.empty()) display.insert(display.begin(), "DISPLAY=" + shown);
  out.environment = windowEnvironment(out.user, display);
  return true;
}

std::vector<std::string> windowEnvironment(const platform::ConsoleUser& user,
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
  if (!platform::rootPrefix().empty()) env.push_back("TRELL_ROOT=" + platform::rootPrefix());
  if (kSanitizerBuild) addSanitizerOptions(env);
  return env;
}
