// The installer's window program: started by the root run as the console user, beside the
// installer in its bundle, with its socket at a known descriptor. The only program of the
// installer that loads the GUI toolkit.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/process.h"
#include "platform/window.h"
#include "trellutils/log_target.h"
#include "trellutils/logging_core.h"
#include "window/window_program.h"
#include "window/window_protocol.h"

namespace {

// The window's few log lines (a support link that could not be opened) go to standard error, a
// pipe the installer reads into its own log: the user's process writes no file of the
// installer's.
class StandardErrorTarget : public trell::LogTargetBase {
 public:
  StandardErrorTarget() { setName("Qar"); }
  bool openStream(std::fstream&) override { return true; }
  bool open() override { return true; }
  bool close() override { return true; }
  bool write(int level, const char*, const char*, const char*, const char* component, const char*,
             const char*, const char* format, va_list args, uint64_t) override {
    if (level < getLevel()) return true;
    std::fprintf(stderr, "TrellWindow: %s: ", component ? component : "");
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return true;
  }
};

// Contents/MacOS/<program> -> Contents/Resources, from where this program really is.
std::string ownResources() {
  const std::string exe = platform::ownExecutable();
  if (exe.empty()) return "";
  return (std::filesystem::path(exe).parent_path().parent_path() / "Resources").string();
}

// The uid of the display's server root decided on, from the one argument root may give; false
// for anything else.
bool displayServerArgument(int argc, char** argv, std::optional<uid_t>& uid) {
  if (argc == 1) return true;
  const std::string prefix = window::kDisplayServerOption;
  if (argc != 2 || std::strncmp(argv[1], prefix.c_str(), prefix.size()) != 0) return false;
  const char* digits = argv[1] + prefix.size();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(digits, &end, 10);
  if (!std::isdigit(static_cast<unsigned char>(*digits)) || *end != '\0' || errno != 0 ||
      value > static_cast<uid_t>(-2))
    return false;
  uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  struct stat st;
  std::optional<uid_t> displayServer;
  if (fstat(window::kWindowSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      !displayServerArgument(argc, argv, displayServer)) {
    std::fprintf(stderr, "TrellWindow: only the installer starts this program\n");
    return 2;
  }
  // The window keeps the installer's name in the taskbar and the window switcher.
  platform::setProgramName("TrellInstaller");
  StandardErrorTarget log;
  trell::LoggingCore::instance()->addTarget(&log);
  const int code = window::runWindowProgram(window::kWindowSocketFd, ownResources(), displayServer);
  trell::LoggingCore::instance()->removeTarget(&log);
  return code;
}
