// The elevated run's command line, written by the unprivileged user who started the installer:
// the leading handed-over settings are taken out, the rest parsed into the option table and the
// install mode. Input: a control byte (bit 0: the run is elevated; bit 1: the bundle's folder
// holds "packages"), then the arguments, separated by NUL.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/elevated_relaunch.h"
#include "app/launch_options.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/root_prefix.h"

namespace {

const std::set<std::string> kHandedOver = {"TRELL_ROOT",  "LANG",           "LC_ALL",
                                           "LC_MESSAGES", "LANGUAGE",       "DISPLAY",
                                           "XAUTHORITY",  "WAYLAND_DISPLAY"};

bool isSetting(const std::string& argument) {
  return argument.rfind(kElevatedEnvironmentFlag, 0) == 0;
}

// Two bundle folders, one beside "packages" and one beside nothing.
const std::string& bundleHolder(bool withPackages) {
  static const std::string plain = platform::underRoot("/tmp") + "/command_line_fuzz/plain";
  static const std::string media = [] {
    std::string folder = platform::underRoot("/tmp") + "/command_line_fuzz/media";
    std::filesystem::create_directories(folder + "/packages");
    std::filesystem::create_directories(plain);
    return folder;
  }();
  return withPackages ? media : plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool elevated = data[0] & 1;
  const bool withPackages = data[0] & 2;
  std::vector<std::string> given = {"TrellInstaller"};
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at <= rest.size();) {
    const size_t nul = std::min(rest.find('\0', at), rest.size());
    given.push_back(rest.substr(at, nul - at));
    at = nul + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : given) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> settings, display, dropped;
  ElevatedEnvironmentSink sink;
  sink.set = [&](const char* name, const char*) {
    if (!kHandedOver.count(name)) __builtin_trap();
    settings.push_back(name);
  };
  sink.display = &display;
  sink.droppedLocale = &dropped;
  const int argc =
      takeElevatedEnvironment(static_cast<int>(given.size()), argv.data(), elevated, sink);
  for (const std::string& d : display)
    if (!kHandedOver.count(d.substr(0, d.find('=')))) __builtin_trap();
  // Only an elevated run takes settings, only the handed-over names, and only the leading ones;
  // every other argument stays, in its order.
  size_t leading = 1;
  while (leading < given.size() && isSetting(given[leading])) ++leading;
  if (argc != static_cast<int>(given.size() - leading + 1) || argv[argc] != nullptr ||
      std::strcmp(argv[0], "TrellInstaller") != 0 || (!elevated && !settings.empty()) ||
      settings.size() + display.size() + dropped.size() > leading - 1) {
    __builtin_trap();
  }
  for (int i = 1; i < argc; ++i)
    if (given[leading + i - 1] != argv[i]) __builtin_trap();

  QarSessionProxy session;
  session.setArguments(argc, argv.data());
  applyLaunchOptions(session, &bundleHolder(withPackages), nullptr);
  const int mode = session.installMode;
  if (mode < InstallMode::Legacy || mode > InstallMode::Repair) __builtin_trap();
  const int state = session.workflowState;
  if (state != (session.silent ? SystemCheckState : InitScreen)) __builtin_trap();
  return 0;
}
