#include "app/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/startup_folders.h"
#include "platform/process.h"
#include "platform/special_folders.h"
#include "platform/user_environment.h"
#include "trellutils/fd_io.h"
#include "trellutils/guarded_open.h"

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

// The user's override, and nothing else: reached from the home's own descriptor without
// following a link at any component, and opened through the one opener (no waiting, no link, only
// a file of that user's or root's). False with `found.error` and `found.why`.
bool openOverride(const platform::ConsoleUser& user, const std::string& file,
                  trell::GuardedFile& found) {
  std::string relative;
  platform::userFolderRelative(platform::FolderKind::Preferences, relative);
  const int folder = platform::openUserFolder(user, relative + "/autostart", 0700, false);
  if (folder < 0) {
    found.error = errno;
    found.why = std::string("its folder cannot be opened: ") + std::strerror(found.error);
    return false;
  }
  trell::GuardedOpen how;
  how.folderUser = user.uid;
  const bool opened = trell::openGuardedAt(folder, file, how, found);
  close(folder);
  return opened;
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
  trell::GuardedFile found;
  if (!openOverride(user, file, found)) {
    if (found.error == ENOENT) return;  // nothing disables it
    log->warn("", "Override %s is not a file of user %d; left alone: %s", override.c_str(),
              static_cast<int>(user.uid), found.why.c_str());
    return;
  }
  if (found.st.st_uid != user.uid) {
    // A file of root's in the user's folder is not the user's to remove.
    close(found.fd);
    log->warn("", "Override %s is not a file of user %d; left alone: it belongs to uid %d",
              override.c_str(), static_cast<int>(user.uid), static_cast<int>(found.st.st_uid));
    return;
  }
  // What a read that failed part way brought is judged like the rest.
  std::string text;
  (void)trell::fdio::readUpTo(found.fd, 65536, text);
  close(found.fd);
  if (!overrideDisables(text)) return;
  const std::string rm = !seams.remover.empty()
                             ? seams.remover
                             : platform::findProgram("rm", platform::kSystemProgramFolders);
  if (rm.empty()) return;
  pid_t pid = -1;
  int error = 0;
  // Removed by the user: a root process deletes nothing inside a home it does not own.
  if (!platform::spawnAsUser(rm, {"-f", "--", override}, platform::userChild(user, {}), pid,
                             error)) {
    log->warn("", "Could not enable the LaunchAgent for user %d: %s", static_cast<int>(user.uid),
              std::strerror(error));
    return;
  }
  int status = 0;
  platform::waitForProcess(pid, status);
  log->info("LaunchAgent %s loaded for user %d", entry.c_str(), static_cast<int>(user.uid));
}
