// Whether a server process we started is the one listening on its loopback port. A free port is
// found by binding port 0 and letting it go, so another test may pick the same port before our
// server binds it; a server that then fails to bind has not exited yet when the other test's
// server already answers there, and a test that took the answer for its own talked to another
// test's server (a package service with other files: an install that "could not be downloaded
// intact"). A start counts only once the listening socket is the process's own.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace trelltest {

inline bool ownsLoopbackListener(pid_t pid, int port) {
  if (pid <= 0) return false;
  // /proc/net/tcp: "sl local_address rem_address st ... inode", addresses in hex, 127.0.0.1 as
  // 0100007F; state 0A is LISTEN.
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);
  while (inode.empty() && std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return false;
  bool owned = false;
  while (dirent* e = readdir(dir)) {
    char target[64];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (socket == target) {
      owned = true;
      break;
    }
  }
  closedir(dir);
  return owned;
}

}  // namespace trelltest
