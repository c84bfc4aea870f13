// A stand-in for the window program that speaks the window protocol by a script, for the tests
// of the root run's side. Its script is the first word of "<this program>.script" beside it (or
// of WINDOW_SCRIPT):
//   answer     every screen acknowledged, the quit question confirmed, the sheet submitted
//   malformed  up, then a message no window may send in place of the first acknowledgement
//   die        up, then gone at the first screen without a word
//   fail       "cannot open display ':99'" in place of coming up
//   mute       never comes up
// With a record path as the second word (or WINDOW_RECORD), it writes what it runs with there
// first: uid, gid, groups, working folder, open descriptors and environment, one per line.
#include <dirent.h>
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
