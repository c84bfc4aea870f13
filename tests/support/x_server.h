// The one way tests start a private X server: Xvfb on a display number it picks itself.
// Needs no test framework: the demo driver starts one too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace trelltest {

// Xvfb with `arguments` after "-displayfd": display() is ":N" once it said so, "" when it did not
// within the bound. Started from the thread that ends it: it goes with that thread even when the
// test dies before its destructor runs.
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Made before the fork: the child of a threaded process only execs.
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1])};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      fcntl(fds[1], F_SETFD, 0);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execv("/usr/bin/Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Its keyboard map is compiled at start: minutes of wall time on a starved machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        break;
      }
      number += c;
    }
    close(fds[0]);
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace trelltest
