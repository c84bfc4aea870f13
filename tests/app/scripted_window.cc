// A stand-in for the window program that speaks the window protocol by a script, for the tests
// of the root run's side. Its script is the first word of "<this program>.script" beside it (or
// of WINDOW_SCRIPT):
//   answer     every screen acknowledged, the quit question confirmed, the sheet submitted
//   malformed  up, then a message no window may send in place of the first acknowledgement
//   die        up, then gone at the first screen without a word
//   fail       "cannot open display ':99'" in place of coming up
//   mute       never comes up
//   late       up only once "<record>.go" exists; then as answer, each message written to
//              "<record>.messages" as it comes, and one that comes while a screen waits for
//              its acknowledgement (looked for during 300 ms) written as "early ..."
// With a record path as the second word (or WINDOW_RECORD), it writes what it runs with there
// first: uid, gid, groups, working folder, open descriptors and environment, one per line.
#include <dirent.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "window/window_protocol.h"

extern char** environ;

namespace {

using window::WindowMessage;
using Kind = window::WindowMessageKind;
constexpr int fd = window::kWindowSocketFd;

void record(const std::string& path) {
  // The descriptors first, before the record's own file is open.
  std::string fds = "fds";
  if (DIR* d = opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
    const int own = dirfd(d);
    closedir(d);
    std::sort(open.begin(), open.end());
    for (int n : open)
      if (n != own) fds += " " + std::to_string(n);
  }
  std::ofstream out(path + ".part");
  out << "uid " << getuid() << " " << geteuid() << "\n";
  out << "gid " << getgid() << " " << getegid() << "\n";
  gid_t groups[256];
  const int n = getgroups(256, groups);
  out << "groups";
  for (int i = 0; i < n; ++i) out << " " << groups[i];
  out << "\n";
  char cwd[4096] = "";
  out << "cwd " << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  out << fds << "\n";
  for (char** e = environ; e && *e; ++e) out << "env " << *e << "\n";
  out.close();
  std::rename((path + ".part").c_str(), path.c_str());
}

bool next(WindowMessage& m) {
  std::string bytes, why;
  if (window::receiveWindowDatagram(fd, bytes, 120000) != window::ReceiveResult::Message)
    return false;
  return window::decodeWindowMessage(bytes.data(), bytes.size(), window::WindowReader::Window, m,
                                     why);
}

void send(const WindowMessage& m) { window::sendWindowMessage(fd, m, 60000); }

std::string describe(const WindowMessage& m) {
  if (m.kind == Kind::ProgressScreen) return "screen " + m.text;
  if (m.kind == Kind::Percent) return "percent " + std::to_string(static_cast<int>(m.percent));
  return "kind " + std::to_string(static_cast<int>(m.kind));
}

// The "late" script: comes up once its go file exists, and writes down the order of what comes.
int late(const std::string& recordPath) {
  struct stat st;
  for (int tries = 0; stat((recordPath + ".go").c_str(), &st) != 0; ++tries) {
    if (tries > 12000) return 3;
    usleep(10000);
  }
  std::ofstream out(recordPath + ".messages");
  send(WindowMessage(Kind::Ready));
  std::deque<WindowMessage> pending;
  WindowMessage m;
  while (!pending.empty() || next(m)) {
    if (!pending.empty()) {
      m = pending.front();
      pending.pop_front();
    }
    if (m.kind == Kind::Close) return 0;
    out << describe(m) << std::endl;
    if (m.kind == Kind::Percent) continue;
    std::string bytes, why;
    WindowMessage early;
    if (window::receiveWindowDatagram(fd, bytes, 300) == window::ReceiveResult::Message &&
        window::decodeWindowMessage(bytes.data(), bytes.size(), window::WindowReader::Window, early,
                                    why)) {
      out << "early " << describe(early) << std::endl;
      pending.push_back(early);
    }
    send(WindowMessage(Kind::Done, m.id));
  }
  return 0;
}

}  // namespace

int main() {
  std::string script, recordPath;
  {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::ifstream in(n > 0 ? std::string(self, n) + ".script" : std::string());
    std::string line;
    if (in && std::getline(in, line)) {
      std::istringstream words(line);
      words >> script >> recordPath;
    } else {
      const char* s = getenv("WINDOW_SCRIPT");
      const char* r = getenv("WINDOW_RECORD");
      script = s ? s : "answer";
      recordPath = r ? r : "";
    }
  }
  if (!recordPath.empty()) record(recordPath);
  WindowMessage m;
  if (!next(m) || m.kind != Kind::Texts) return 2;
  if (script == "fail") {
    WindowMessage failed(Kind::Failed);
    failed.text = "cannot open display ':99'";
    send(failed);
    return 1;
  }
  if (script == "late") return late(recordPath);
  if (script == "mute") {
    while (next(m)) {
    }
    return 0;
  }
  send(WindowMessage(Kind::Ready));
  while (next(m)) {
    switch (m.kind) {
      case Kind::Close: return 0;
      case Kind::QuitDialog: send(WindowMessage(Kind::ConfirmQuit, m.id)); break;
      case Kind::ProxyDialog: {
        WindowMessage submit(Kind::SubmitProxyCredentials, m.id);
        submit.text = "user";
        submit.secondText = "secret";
        send(submit);
        break;
      }
      case Kind::Percent:
      case Kind::NetworkHint:
      case Kind::CloseDialogs: break;
      default:
        if (script == "die") return 0;
        if (script == "malformed") {
          const char bogus[] = {static_cast<char>(0xEE), 1, 2};
          ::send(fd, bogus, sizeof bogus, MSG_NOSIGNAL);
          break;
        }
        send(WindowMessage(Kind::Done, m.id));
    }
  }
  return 0;
}
