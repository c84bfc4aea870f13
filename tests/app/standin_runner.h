// Runs the stand-in peers from the build tree and reads what they record.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "trellutils/log_target.h"
#include "trellutils/logger.h"
#include "trellutils/logging_core.h"

namespace pipestest {

inline std::string peerBinary(const std::string& name) {
  const char* dir = std::getenv("TRELL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/peers/" + name;
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline bool hasLine(const std::string& path, const std::string& line) {
  for (const auto& l : readLines(path))
    if (l == line) return true;
  return false;
}

// Polls until `done` holds, at most `timeout`; generous bounds only.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a process of ours is gone and reaped (a zombie still answers signal 0).
inline bool processGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// One stand-in process; killed and reaped at the end of the test at the latest.
class Peer {
 public:
  Peer(const std::string& binary, const std::vector<std::string>& args) {
    int error = 0;
    if (!platform::spawnProcess(peerBinary(binary), args, pid, error)) pid = -1;
  }
  // The stand-in as another user, the way the desktop app runs as the console user.
  Peer(const std::string& binary, const std::vector<std::string>& args, uid_t uid, gid_t gid) {
    std::vector<std::string> all = {"--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid), "--clear-groups",
                                    peerBinary(binary)};
    all.insert(all.end(), args.begin(), args.end());
    int error = 0;
    if (!platform::spawnProcess("/usr/bin/setpriv", all, pid, error)) pid = -1;
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The exit status, or -1 when it did not end within the bound.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int status = -1;
    bool ended = eventually(
        [&] {
          int s = 0;
          pid_t r = waitpid(pid, &s, WNOHANG);
          if (r == pid) status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          return r == pid;
        },
        timeout);
    if (ended) pid = -1;
    return ended ? status : -1;
  }

  pid_t pid = -1;
};

// A real log file on the "Qar" channel for the length of a test.
class QarLog {
 public:
  QarLog(const std::string& folder, const std::string& file) : target("Qar") {
    path = folder + "/" + file;
    std::remove(path.c_str());
    target.setLogFile(file.c_str(), folder.c_str());
    target.setLevel(10);
    added = trell::LoggingCore::instance()->addTarget(&target);
  }
  ~QarLog() {
    if (added) trell::LoggingCore::instance()->removeTarget(&target);
  }
  std::string text() const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool added = false;
  std::string path;

 private:
  trell::LogTargetDefault target;
};

}  // namespace pipestest
