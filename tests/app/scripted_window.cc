// A stand-in for the window program that speaks the window protocol by a script, for the tests
// of the root run's side. Its script is the first word of "<this program>.script" beside it (or
// of WINDOW_SCRIPT):
//   answer     every screen acknowledged, the quit question confirmed, the sheet submitted
//   malformed  up, then a message no window may send in place of the first acknowledgement
//   die        up, then gone at the first screen without a word
//   fail       "cannot open display ':99'" in place of coming up
//   mute       never comes up
//   linger     as answer, after leaving a child behind that never ends by itself (its pid goes
//              to "<record>.child")
//   chatter    as answer, after a flood of lines (a terminal's escape among them) on standard
//              error
//   late       up only once "<record>.go" exists; then as answer, each message written to
//              "<record>.messages" as it comes, and one that comes while a screen waits for
//              its acknowledgement (looked for during 300 ms) written as "early ..."
// It says "scripted window: started" on standard error and "scripted window: on standard
// output" on standard output. With a record path as the second word (or WINDOW_RECORD), it
// writes what it runs with there first: uid, gid, groups, working folder, open descriptors,
// whether it leads its session, its controlling terminal, where its standard streams go, the
// payload of the "user" key WINDOW_KEY names as its session keyring finds it, and its
// environment, one per line.
#include <dirent.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The tty_nr field of /proc/self/stat: 0 without a controlling terminal.
std::string controllingTerminal() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return tty;
}

std::string streamKind(int fd) {
  if (isatty(fd)) return "terminal";
  char target[256] = "";
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  const std::string name(target, n > 0 ? static_cast<size_t>(n) : 0);
  if (name == "/dev/null") return "null";
  if (name.rfind("pipe:", 0) == 0) return "pipe";
  return name.empty() ? "closed" : name;
}

// What the session keyring yields for the key WINDOW_KEY names: its payload, or "none".
std::string sessionKey() {
  const char* name = getenv("WINDOW_KEY");
  if (!name) return "none";
  const long key = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", name, 0);
  if (key < 0) return "none";
  char payload[256];
  const long n = syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload);
  return n > 0 ? std::string(payload, static_cast<size_t>(std::min<long>(n, sizeof payload)))
               : "none";
}

// A child of ours that outlives us unless our process group is ended.
void leaveAChild(const std::string& recordPath) {
  const pid_t child = fork();
  if (child == 0) {
    close(fd);
    for (;;) pause();
  }
  std::ofstream(recordPath + ".child.part") << child << "\n";
  std::rename((recordPath + ".child.part").c_str(), (recordPath + ".child").c_str());
}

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
  out << "session " << (getsid(0) == getpid() ? "leader" : "member") << "\n";
  out << "tty " << controllingTerminal() << "\n";
  out << "streams " << streamKind(0) << " " << streamKind(1) << " " << streamKind(2) << "\n";
  out << "key " << sessionKey() << "\n";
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
  std::fputs("scripted window: started\n", stderr);
  std::printf("scripted window: on standard output\n");
  std::fflush(stdout);
  if (script == "linger") leaveAChild(recordPath);
  if (script == "chatter") {
    for (int i = 0; i < 4000; ++i)
      std::fprintf(stderr, "chatter line %d \x1b]0;a terminal's title\x07 %s\n", i,
                   std::string(100, 'x').c_str());
  }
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
