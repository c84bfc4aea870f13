#include "app/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app/startup_folders.h"
#include "platform/process.h"
#include "platform/special_folders.h"
#include "trellutils/fd_io.h"

namespace {

// An override disables the entry with "Hidden=true" or "X-GNOME-Autostart-enabled=false".
bool overrideDisables(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void loadHxaLaunchAgent() { loadHxaLaunchAgent(LaunchAgentSeams{}); }

void loadHxaLaunchAgent(const LaunchAgentSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  std::string folder;
  getLaunchAgentsFolderPath(folder);
  const std::string file = std::string(kLaunchAgentStem) + ".desktop";
  const std::string entry = folder + file;
  if (!fileExistsAtPath(entry.c_str())) {
    log->info("LaunchAgent %s is not present; nothing to load", entry.c_str());
    return;
  }
  platform::ConsoleUser user;
  bool known = seams.consoleUser ? seams.consoleUser(user) : platform::consoleUser(user);
  if (!known) {
    log->info("No console user to load the LaunchAgent %s for; skipped", entry.c_str());
    return;
  }
  std::string config;
  if (!platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Preferences, user,
                            false, config)) {
    log->info("No configuration folder for user %d; LaunchAgent already enabled",
              static_cast<int>(user.uid));
    return;
  }
  const std::string override = config + "/autostart/" + file;
  struct stat st;
  if (lstat(override.c_str(), &st) != 0) return;  // nothing disables it
  if (!S_ISREG(st.st_mode) || st.st_uid != user.uid) {
    // A link or a file that is not the user's own is never followed nor removed.
    log->warn("", "Override %s is not a file of user %d; left alone", override.c_str(),
              static_cast<int>(user.uid));
    return;
  }
  int fd = open(override.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  // What a read that failed part way brought is judged like the rest.
  std::string text;
  (void)trell::fdio::readUpTo(fd, 65536, text);
  close(fd);
  if (!overrideDisables(text)) return;
  const std::string rm = platform::findProgram("rm", platform::kSystemProgramFolders);
  if (rm.empty()) return;
  pid_t pid = -1;
  int error = 0;
  platform::ChildUser as{true, user.uid, user.gid, user.home, user.name};
  platform::ChildStreams streams;
  streams.inputFromNull = true;
  streams.errorsToNull = true;
  // Removed by the user: a root process deletes nothing inside a home it does not own.
  if (!platform::spawnProcess(rm, {"-f", "--", override}, streams, as, pid, error)) {
    log->warn("", "Could not enable the LaunchAgent for user %d: %s", static_cast<int>(user.uid),
              std::strerror(error));
    return;
  }
  int status = 0;
  platform::waitForProcess(pid, status);
  log->info("LaunchAgent %s loaded for user %d", entry.c_str(), static_cast<int>(user.uid));
}
