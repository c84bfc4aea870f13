#include "trellutils/process_utils.h"

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "platform/process.h"

namespace trell {

namespace {
constexpr const char* kProcessComponent = "ProcessUtils";
}

bool ProcessUtils::LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                                 bool waitForExit, int* exitStatus, bool bringToFront,
                                 AbstractLogger* logger) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;

  utilsLog(logger, kLogDebug, kProcessComponent, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i)
    utilsLog(logger, kLogDebug, kProcessComponent, "Launch Process With Arg %d : %s",
             static_cast<int>(i), arguments[i].c_str());

  utilsLog(logger, kLogInfo, kProcessComponent, "Launch Process With Task ");
  pid_t pid = -1;
  int error = 0;
  if (!platform::spawnProcess(path, arguments, pid, error)) {
    utilsLog(logger, kLogError, kProcessComponent, "Unable to launch process %s, errno = %d (%s)",
             path.c_str(), error, strerror(error));
    return false;
  }
  if (bringToFront) {
    utilsLog(logger, kLogInfo, kProcessComponent, "Launching process .... %d",
             static_cast<int>(pid));
    // No window server to ask here; the desktop brings new windows up itself.
    utilsLog(logger, kLogDebug, kProcessComponent, "Bring to front is not available for process %d",
             static_cast<int>(pid));
  }
  // Opening an application that is brought to the front never waits for it to end.
  if (waitForExit && !bringToFront) {
    int status = -1;
    if (platform::waitForProcess(pid, status) && exitStatus) *exitStatus = status;
  } else {
    // Nobody else waits for it: reap it so it does not linger as a zombie.
    std::thread([pid] {
      int ignored;
      platform::waitForProcess(pid, ignored);
    }).detach();
  }
  return true;
}

}  // namespace trell
