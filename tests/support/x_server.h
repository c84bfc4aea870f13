// The one way tests start a private X server: Xvfb on a display number it picks itself.
// Needs no test framework: the demo driver starts one too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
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

// A display number whose abstract and file sockets and loopback TCP port nobody uses, far above
// the low numbers that servers picking their own (-displayfd) take first: a case that leaves one
// of its display's names free must not see such a server take the number over. 0 when none.
inline unsigned freeDisplayNumber() {
  for (unsigned tries = 0, n = 20000 + static_cast<unsigned>(getpid()) % 39000; tries < 2000;
       ++tries, n = 20000 + (n - 20000 + 1) % 39000) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool abstractFree =
        connect(probe, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 &&
        errno == ECONNREFUSED;
    close(probe);
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_port = htons(static_cast<uint16_t>(6000 + n));
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool portFree = bind(port, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp) == 0;
    close(port);
    struct stat st;
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (abstractFree && portFree && lstat(name.c_str(), &st) != 0 && lstat(lock.c_str(), &st) != 0)
      return n;
  }
  return 0;
}

}  // namespace trelltest
