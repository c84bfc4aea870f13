// The demo behind scripts/demo: one complete install by the installer program as the elevated
// instance against the local stand-ins, under the root prefix the script made (TRELL_ROOT).
// Prints where things went and what the event service received, or after a failed run what the
// exit code means and where to look; then ends everything it started. Ctrl-C cancels the
// install as a Cancel would. Exit codes: 0 installed, 1 the install failed or was cancelled,
// 2 a wrong option, 3 the demo could not prepare its run.
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/root_prefix.h"
#include "platform/screen_capture.h"
#include "tests/e2e/demo_progress.h"
#include "tests/e2e/e2e_support.h"

namespace {

// The file named `name` somewhere below `folder`, or "".
std::string findUnder(const std::string& folder, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == name) return it->path();
  }
  return "";
}

// New whole lines of a log the installer writes as it runs, found under the run's root prefix
// once the installer has made it.
class LogTail {
 public:
  LogTail(std::string rootFolder, std::string fileName)
      : root_(std::move(rootFolder)), name_(std::move(fileName)) {}

  std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    if (path_.empty()) path_ = findUnder(root_, name_);
    if (path_.empty()) return lines;
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), {});
    size_t at = 0, nl;
    // A line still being written is read whole next time.
    while ((nl = chunk.find('\n', at)) != std::string::npos) {
      lines.push_back(chunk.substr(at, nl - at));
      at = nl + 1;
    }
    offset_ += at;
    return lines;
  }

 private:
  std::string root_;
  std::string name_;
  std::string path_;
  size_t offset_ = 0;
};

// Whether the installer's window (the toolkit names its class after the program) is mapped.
bool installerWindowShown(const std::string& display) {
  const std::string command = "DISPLAY=" + display +
                              " /usr/bin/xdotool search --onlyvisible --classname "
                              "'^TrellInstaller$' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  char line[64];
  const bool found = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  return found;
}

// The entries of the X authority file `text` that answer for display `number` (those with no
// number answer for any), as the file holds them.
std::string cookiesFor(const std::string& text, const std::string& number) {
  std::string out;
  size_t at = 0;
  auto counted = [&text, &at](std::string& field) {
    if (at + 2 > text.size()) return false;
    const size_t n =
        (static_cast<unsigned char>(text[at]) << 8) | static_cast<unsigned char>(text[at + 1]);
    if (at + 2 + n > text.size()) return false;
    field = text.substr(at + 2, n);
    at += 2 + n;
    return true;
  };
  while (at + 2 <= text.size()) {
    const size_t start = at;
    at += 2;  // the family
    std::string address, entryNumber, name, data;
    if (!counted(address) || !counted(entryNumber) || !counted(name) || !counted(data)) break;
    if (entryNumber.empty() || entryNumber == number) out += text.substr(start, at - start);
  }
  return out;
}

// The display number of ":N.S", "host:N" or "unix:N"; empty when there is none.
std::string displayNumber(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return "";
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  return number.find_first_not_of("0123456789") == std::string::npos ? number : "";
}

// Whether an X server takes connections for `display` (":N", "unix:N" or "host:N"), tried as
// root before any user is: a display nobody serves is no fault of an authority file's.
bool xServerAnswers(const std::string& display) {
  const std::string number = displayNumber(display);
  if (number.empty()) return false;
  const std::string host = display.substr(0, display.rfind(':'));
  auto connected = [](int fd, const sockaddr* address, socklen_t length) {
    const bool ok = fd >= 0 && connect(fd, address, length) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  if (host.empty() || host == "unix") {
    // The server listens in the abstract name space and at the socket file.
    for (const bool abstract : {true, false}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + number;
      std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
      const socklen_t length =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      if (connected(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<const sockaddr*>(&address), length))
        return true;
    }
    return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + std::atoi(number.c_str()));
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next)
    ok = connected(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol), a->ai_addr,
                   a->ai_addrlen);
  freeaddrinfo(found);
  return ok;
}

// Whether the user `uid` can open `display` with the authority file `authority`: xdotool asks
// the display for its size as that user.
bool userCanOpenDisplay(uid_t uid, gid_t gid, const std::string& display,
                        const std::string& authority) {
  std::string displayVar = "DISPLAY=" + display;
  std::string authorityVar = "XAUTHORITY=" + authority;
  char* envp[] = {displayVar.data(), authority.empty() ? nullptr : authorityVar.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    execle("/usr/bin/xdotool", "xdotool", "getdisplaygeometry", static_cast<char*>(nullptr), envp);
    _exit(127);
  }
  if (pid < 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user of this run's own, for the window on a display whose cookie is root's: the cookie goes to
// no user that other programs on the machine run as. It is removed when the demo ends, however
// it ends: a process of its own waits for the demo's end (a pipe that closes then, even on
// SIGKILL), removes the cookie handed to it, ends every process of that user and removes it.
class RunOwnUser {
 public:
  RunOwnUser() = default;
  RunOwnUser(const RunOwnUser&) = delete;
  RunOwnUser& operator=(const RunOwnUser&) = delete;
  // Ends the user now, waiting for that for a while.
  ~RunOwnUser() {
    if (hold_ >= 0) close(hold_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (remover_ > 0 && waitpid(remover_, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Makes the user, whose cookie is to be `cookie`; false with what went wrong.
  bool make(const std::string& cookie, std::string& why) {
    name = "trell-demo-" + std::to_string(getpid());
    const std::string said = platform::rootPrefix() + "/useradd.stderr";
    const e2e::RunResult made =
        e2e::runBounded({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                         "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name},
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, said, std::chrono::seconds(60));
    ::unlink(said.c_str());
    const passwd* pw = made.exitCode == 0 ? getpwnam(name.c_str()) : nullptr;
    if (!pw) {
      const std::string words = made.stderrText.substr(0, made.stderrText.find('\n'));
      why = "could not make a user of the demo's own for the window" +
            (words.empty() ? std::string() : " (" + words + ")");
      return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    startRemover(cookie);
    return true;
  }

  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;

 private:
  void startRemover(const std::string& cookie) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    // Built before fork: only async-signal-safe calls after it.
    std::vector<std::string> args{
        "/bin/sh",
        "-c",
        "read -r _; rm -f \"$4\"; setpriv --reuid=\"$2\" --regid=\"$3\" --clear-groups "
        "/bin/sh -c 'kill -s KILL -- -1' 2>/dev/null; userdel --force \"$1\" 2>/dev/null",
        "sh",
        name,
        std::to_string(uid),
        std::to_string(gid),
        cookie};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    remover_ = fork();
    if (remover_ == 0) {
      // Out of the demo's session and deaf to the terminal's signals: it outlives the demo.
      setsid();
      for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_IGN);
      dup2(ends[0], 0);
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    close(ends[0]);
    hold_ = ends[1];
  }

  int hold_ = -1;
  pid_t remover_ = -1;
};

// Who shows the window when root runs the demo on a display of its own caller's (a root shell on
// a desktop): the owner of the X authority file the display is opened with, when that is a user;
// with root's own file, a user of this run's own (`ownUser`), to whom the display's cookie is
// handed in a file of its own for this run only. Adds the console user's settings to
// `environment`; false with what went wrong when that user cannot open the display.
bool chooseWindowUser(e2e::Installation& install, const std::string& display,
                      std::vector<std::string>& environment, std::unique_ptr<RunOwnUser>& ownUser,
                      std::string& why) {
  const char* given = std::getenv("XAUTHORITY");
  const char* home = std::getenv("HOME");
  std::string authority =
      given && *given ? given : (home ? std::string(home) + "/.Xauthority" : "");
  struct stat st;
  const bool hasAuthority =
      !authority.empty() && stat(authority.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::string userHome = "/nonexistent";
  if (hasAuthority && st.st_uid != 0) {
    const passwd* pw = getpwuid(st.st_uid);
    if (!pw) {
      why = "the X authority file " + authority + " belongs to uid " + std::to_string(st.st_uid) +
            ", whom the password database does not know";
      return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    userHome = pw->pw_dir;
  } else if (hasAuthority) {
    const std::string cookies = cookiesFor(trelltest::readAll(authority), displayNumber(display));
    if (cookies.empty()) {
      why = "root's X authority file " + authority + " holds no cookie for display " + display;
      return false;
    }
    const std::string handed = install.root + "/display-cookie";
    ownUser = std::make_unique<RunOwnUser>();
    if (!ownUser->make(handed, why)) return false;
    uid = ownUser->uid;
    gid = ownUser->gid;
    ::unlink(handed.c_str());
    const int fd =
        ::open(handed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 &&
        write(fd, cookies.data(), cookies.size()) == static_cast<ssize_t>(cookies.size()) &&
        fchown(fd, uid, gid) == 0;
    if (fd >= 0) close(fd);
    if (!written) {
      why = "could not hand the display's cookie to the window's user";
      return false;
    }
    authority = handed;
    environment.push_back("XAUTHORITY=" + handed);
  } else {
    authority.clear();
  }
  for (const std::string& e : install.consoleUser(uid, gid, userHome)) environment.push_back(e);
  if (!userCanOpenDisplay(uid, gid, display, authority)) {
    why = "the window's user (uid " + std::to_string(uid) + ") cannot open display " + display +
          (authority.empty() ? std::string(" without an X authority file")
                             : " with the X authority file " + authority);
    return false;
  }
  std::printf("The window shows on %s as uid %d%s\n", display.c_str(), static_cast<int>(uid),
              ownUser ? (" (" + ownUser->name +
                         ", a user made for this run), with the display's cookie handed over to "
                         "it for this run")
                            .c_str()
                      : "");
  return true;
}

// Through sudo the console user is the one who ran it, and a real machine has that user's home.
// The installer makes no home for another user, so the demo lays out its stand-in under the
// prefix, owned by that user, as a setup would: the logs go there. False with what went wrong.
bool prepareSudoUsersHome(e2e::Installation& install, std::string& why) {
  const char* given = std::getenv("SUDO_UID");
  if (!given || !*given) return true;
  char* end = nullptr;
  const unsigned long uid = std::strtoul(given, &end, 10);
  const passwd* pw = *end == '\0' ? getpwuid(static_cast<uid_t>(uid)) : nullptr;
  if (!pw || !pw->pw_dir || !*pw->pw_dir) {
    why = "SUDO_UID " + std::string(given) + " names no user the password database knows";
    return false;
  }
  install.consoleUser(pw->pw_uid, pw->pw_gid, pw->pw_dir);
  if (!install.error.empty()) {
    why = install.error + " (" + install.root + pw->pw_dir + ")";
    return false;
  }
  return true;
}

constexpr const char* kUsage =
    "usage: trell_demo [--window] [--again]\n"
    "  --window           the install with its progress window ($DISPLAY, or a private Xvfb);\n"
    "                     GTK_THEME and GDK_SCALE, when set, reach the window (a theme, a scale)\n"
    "  --again            run the installer left under TRELL_ROOT by an earlier demo once more,\n"
    "                     with what it installed in place and its signing authority\n"
    "  --help             this text\n"
    "For the demo's own tests:\n"
    "  --unsigned-library the package service offers the library without its signature\n"
    "  --slow-library     the library's package comes slowly (time for a Ctrl-C)\n";

struct DemoOptions {
  bool window = false;
  bool again = false;
  bool unsignedLibrary = false;
  bool slowLibrary = false;
};

// 0: go on; otherwise the exit code (the usage asked for, or an option refused).
int parseOptions(int argc, char** argv, DemoOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--window") {
      options.window = true;
    } else if (arg == "--again") {
      options.again = true;
    } else if (arg == "--unsigned-library") {
      options.unsignedLibrary = true;
    } else if (arg == "--slow-library") {
      options.slowLibrary = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    } else {
      std::fprintf(stderr, "trell_demo: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  return 0;
}

// The demo could not prepare its run: a code of its own, apart from an install that failed (1)
// and a wrong option (2).
constexpr int kSetUpFailed = 3;

int setUpFailed(const std::string& what) {
  std::fprintf(stderr, "trell_demo: %s\n", what.c_str());
  return kSetUpFailed;
}

// Why files cannot be made in `folder`, in the system's words with the folder ("No space left on
// device: /tmp/..."), or "" when a small file can be written there. A step that writes through
// tools (openssl) or streams says only that it failed: this says why.
std::string whyNothingCanBeWritten(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec.message() + ": " + folder;
  const std::string probe = folder + "/.room-check";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno)) + ": " + folder;
  // About what a key, a certificate or a small file of the bundle takes.
  const std::string block(64 * 1024, '\0');
  int error = 0;
  if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
    error = errno != 0 ? errno : ENOSPC;
  else if (::fsync(fd) != 0)
    error = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return error != 0 ? std::string(std::strerror(error)) + ": " + folder : "";
}

// Signals from the terminal, counted for the thread that hands them to the installer.
std::atomic<int> g_signals{0};
extern "C" void countSignal(int) { g_signals.fetch_add(1); }

}  // namespace

int runDemo(int argc, char** argv) {
  // Each line shows as it is written, on a terminal or through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  DemoOptions demo;
  if (const int done = parseOptions(argc, argv, demo)) return done == 1 ? 0 : done;
  const bool window = demo.window;
  if (platform::rootPrefix().empty()) {
    std::fprintf(stderr, "trell_demo: TRELL_ROOT must name the demo's root prefix\n");
    return 2;
  }
  // Ctrl-C, a closed terminal or a kill cancel the install; the stand-ins are ended below.
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

  // A throw-away authority of this run's own: its certificates are short-lived, and two demos at
  // once each sign with theirs. A run again keeps the one that signed what is installed.
  const std::string signing = platform::rootPrefix() + "/signing";
  const std::string root = platform::rootPrefix() + "/run";
  if (demo.again && !std::filesystem::is_directory(root + "/media/TrellInstaller.app")) {
    std::fprintf(stderr, "trell_demo: no installer left by a demo in %s\n", root.c_str());
    return 2;
  }
  if (!demo.again) std::printf("Signing the demo library with a throw-away authority ...\n");
  const trelltest::Pki pki =
      demo.again ? trelltest::Pki::existing(signing) : trelltest::Pki(signing);
  if (g_signals.load() > 0) return 1;
  if (!pki.ok) {
    if (demo.again) return setUpFailed("did not find the signing authority in " + signing);
    const std::string why = whyNothingCanBeWritten(signing);
    return setUpFailed(why.empty() ? "openssl could not make the signing authority in " + signing
                                   : "could not make the signing authority: " + why);
  }
  e2e::Installation::Options options;
  options.keepRoot = demo.again;
  // The library's install takes about a second in steps: long enough to see its percent move.
  options.installStepMs = 100;
  if (demo.unsignedLibrary) options.librarySigner = "";
  if (demo.slowLibrary) options.slowPackagePadding = 4 * 1024 * 1024;
  e2e::Installation install(root, pki, options);
  std::printf("Starting the package service and event service stand-ins on 127.0.0.1 ...\n");
  if (!install.prepare()) {
    const std::string why = whyNothingCanBeWritten(root);
    install.stopEverything();
    return setUpFailed(why.empty() ? install.error : "could not lay out the run: " + why);
  }
  std::printf("  package service  %s\n", install.services->applicationsUrl().c_str());
  std::printf("  event service    %s\n", install.events->urlBase().c_str());
  if (std::string why; !prepareSudoUsersHome(install, why)) {
    install.stopEverything();
    return setUpFailed(why);
  }
  // A windowed run shows itself on the caller's display, or on a private X server.
  std::unique_ptr<e2e::Xvfb> xvfb;
  std::vector<std::string> environment;
  // The window's user on a display whose cookie is root's, removed when the demo ends.
  std::unique_ptr<RunOwnUser> ownUser;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (window) {
    if (display.empty()) {
      xvfb = std::make_unique<e2e::Xvfb>();
      if (!xvfb->ok()) return setUpFailed("Xvfb did not start");
      display = xvfb->display;
      environment = xvfb->environment();
    } else if (!xServerAnswers(display)) {
      install.stopEverything();
      return setUpFailed("no X server answers on " + display +
                         ".\ntrell_demo: start one there, or run the demo on a private X server "
                         "(env -u DISPLAY bash scripts/demo --window)");
    }
    // The app is started as the user who asked for elevation, never as root.
    if (!std::getenv("SUDO_UID")) {
      std::string why;
      if (xvfb) {
        for (const std::string& e : install.consoleUser(65534, 65534)) environment.push_back(e);
      } else if (!chooseWindowUser(install, display, environment, ownUser, why)) {
        std::fprintf(stderr,
                     "trell_demo: %s.\n"
                     "trell_demo: run the demo through sudo from the display's own account "
                     "(sudo bash scripts/demo --window), or on a private X server "
                     "(env -u DISPLAY bash scripts/demo --window)\n",
                     why.c_str());
        install.stopEverything();
        return kSetUpFailed;
      }
    }
  }
  if (g_signals.load() > 0) {
    std::printf("Interrupted before the install started\n");
    install.stopEverything();
    return 1;
  }
  const std::vector<std::string> args =
      window ? std::vector<std::string>{} : std::vector<std::string>{"--mode=silent"};
  std::printf("Running %s %s(elevated, uid %d%s)\n", install.executable().c_str(),
              window ? "" : "--mode=silent ", static_cast<int>(geteuid()),
              window ? (", window on " + display).c_str() : "");

  // Each new picture of the display while the installer runs.
  std::atomic<bool> running{true};
  int screens = 0;
  const std::string screenFolder = platform::rootPrefix() + "/screens";
  std::thread capture;
  if (window) {
    std::error_code ec;
    std::filesystem::remove_all(screenFolder, ec);
    std::filesystem::create_directories(screenFolder);
    capture = std::thread([&, ownDisplay = xvfb != nullptr] {
      platform::ScreenCapture screen(display);
      // Pictures start with the installer's window. The demo's own display shows nothing before
      // it (an empty display is never saved), so there they start at once: looking for the
      // window takes a while on a busy machine, and the first screens go by meanwhile.
      while (running.load() && !ownDisplay && !installerWindowShown(display))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string saved;
      while (running.load() && screen.ok()) {
        // The grab compared is the grab saved: a second one could hold a later screen, saved
        // once now and again at the next turn, while the screen compared was never saved.
        const platform::ScreenPicture now = screen.grab();
        if (!now.empty() && now.pixels() != saved && !now.oneColour() && screens < 60) {
          char name[64];
          std::snprintf(name, sizeof name, "/screen-%02d.png", screens + 1);
          if (now.savePng(screenFolder + name)) {
            ++screens;
            saved = now.pixels();
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  // One line per download, from the installer's output and its download log, then one per step
  // of its workflow log; the logs are also read between output lines, so that a file's size
  // shows while the next one downloads.
  e2e::DownloadLines lines(isatty(STDOUT_FILENO) == 1);
  LogTail downloadLog(root, "DLM.log");
  LogTail workflowLog(root, "Hxa.log");
  // What an earlier run logged is not this run's.
  downloadLog.newLines();
  workflowLog.newLines();
  std::mutex linesMutex;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto readLog = [&] {
    for (const std::string& line : downloadLog.newLines())
      std::fputs(lines.onLog(line, seconds()).c_str(), stdout);
    for (const std::string& line : workflowLog.newLines())
      std::fputs(lines.onWorkflowLog(line).c_str(), stdout);
    std::fflush(stdout);
  };
  std::atomic<bool> installing{true};
  std::atomic<int> handed{0};  // signals handed to the installer
  std::thread logReader([&] {
    while (installing.load()) {
      {
        std::lock_guard<std::mutex> lock(linesMutex);
        readLog();
        // Each signal once, as the terminal would have sent it had the installer been in its
        // process group: the first cancels, a second ends it at once.
        if (g_signals.load() > handed && install.signalInstaller(SIGINT)) {
          ++handed;
          std::fputs(lines.finish().c_str(), stdout);
          std::printf(handed == 1 ? "Cancelling the install (a second Ctrl-C ends it at once)\n"
                                  : "Ending the installer\n");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Wall-clock start, in the logs' own stamp so the run lines up with their lines.
  const std::string startedAt = [] {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s:%03ld", stamp, ms);
    return std::string(out);
  }();
  const e2e::RunResult result = install.run(
      args, std::chrono::seconds(300),
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        // The log first: what it says about a file was written before the percent it led to.
        readLog();
        std::fputs(lines.onOutput(line, seconds()).c_str(), stdout);
        std::fflush(stdout);
      },
      environment);
  installing = false;
  logReader.join();
  readLog();
  std::fputs(lines.finish().c_str(), stdout);
  running = false;
  if (capture.joinable()) capture.join();

  const bool installed = result.exitCode == 0;
  // After a failure no more events are coming: only what arrived is shown.
  const std::vector<e2e::Event> events =
      installed ? install.eventsAfterRun(4, std::chrono::seconds(10)) : install.receivedEvents();
  const std::string hxaLog = install.hxaLog();
  std::printf("\n");
  if (installed) {
    std::printf("Install folder:   %s\n", (install.desktopCommon() + "/Core").c_str());
    std::printf("Desktop app:      %s\n", install.desktopApp().c_str());
    std::printf("Log:              %s\n", hxaLog.c_str());
    std::printf("Exit code:        0\n");
  } else {
    const e2e::ExitMeaning meaning = e2e::exitMeaning(result.exitCode);
    if (result.exitCode == -1000)
      std::printf("Exit code:        none: the installer did not end within 300 s\n");
    else
      std::printf("Exit code:        %s\n",
                  e2e::exitWords(result.exitCode, handed.load(), result.stderrText).c_str());
    const std::string log = findUnder(root, meaning.log);
    std::printf("Look in:          %s\n", log.empty() ? "no log was written" : log.c_str());
  }
  std::printf("Events received by the event service (%zu):\n", events.size());
  for (const e2e::Event& e : events) std::printf("  %s\n", e.code.c_str());
  const double download = lines.downloadSeconds();
  std::printf("Wall time:        %.2f s (downloads %.2f s, the rest %.2f s)\n", result.seconds,
              download, result.seconds - download);
  std::printf("Started at:       %s (local time, as the logs stamp it)\n", startedAt.c_str());
  if (window) std::printf("Screenshots:      %d in %s\n", screens, screenFolder.c_str());
  if (!installed) {
    std::printf("\nThe installer's standard error:\n%s", result.stderrText.c_str());
  }
  const int left = install.stopEverything();
  install.services.reset();
  install.events.reset();
  xvfb.reset();
  if (left) std::printf("Ended %d process(es) the run had left behind\n", left);
  return installed ? 0 : 1;
}

int main(int argc, char** argv) {
  // The set-up's folder helpers throw when the system refuses (a read-only or full /tmp): said
  // in the system's words with the path, never as an abort.
  try {
    return runDemo(argc, argv);
  } catch (const std::filesystem::filesystem_error& e) {
    return setUpFailed("could not prepare the run: " + e.code().message() +
                       (e.path1().empty() ? std::string() : ": " + e.path1().string()));
  }
}
