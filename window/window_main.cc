// The installer's window program: started by the root run as the console user, beside the
// installer in its bundle, with its socket at a known descriptor. The only program of the
// installer that loads the GUI toolkit.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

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
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path().parent_path() / "Resources").string();
}

}  // namespace

int main() {
  struct stat st;
  if (fstat(window::kWindowSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "TrellWindow: only the installer starts this program\n");
    return 2;
  }
  // The window keeps the installer's name in the taskbar and the window switcher.
  platform::setProgramName("TrellInstaller");
  StandardErrorTarget log;
  trell::LoggingCore::instance()->addTarget(&log);
  const int code = window::runWindowProgram(window::kWindowSocketFd, ownResources());
  trell::LoggingCore::instance()->removeTarget(&log);
  return code;
}
