// One complete installer run against local stand-ins, shared by the end-to-end tests and the
// demo: a root prefix of its own, the package service (nginx plus the scripted applications
// list), the event service, a bundle laid out as it ships (product information naming the
// stand-in service, system requirements, dictionaries, the signer tool and a trust store) and
// the helper stand-in at the helper's path. The installer runs as a child process in a process
// group of its own; whatever it leaves behind is found through its root prefix and ended.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers/event_service_server.h"
#include "tests/servers/package_service/package_service.h"
#include "tests/servers/throttle_server.h"
#include "tests/support/test_files.h"
#include "tests/support/x_server.h"
#include "tests/trellutils/signing_fixture.h"
#include "trellutils/xml_parser.h"

namespace e2e {

namespace fs = std::filesystem;

// How long a run, or an event within one, may take before it counts as hung. Sound runs take
// minutes on a starved machine under the sanitizers: a window's start, a back-off of up to
// 53 s after a busy service. A bound a sound run can reach fails it for nothing.
inline constexpr std::chrono::seconds kPatience{300};

inline std::string binaryDir() {
  const char* bin = std::getenv("TRELL_BINARY_DIR");
  return bin ? bin : ".";
}

// Runs `body` in a child process as `uid` (its group the same number, no others), as another
// user on the machine would act; whether it succeeded.
inline bool asUser(uid_t uid, const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

inline bool writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  fs::remove(path, ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  fs::permissions(path, mode, ec);
  return !ec;
}

inline bool copyFile(const std::string& from, const std::string& to) {
  return writeFile(to, trelltest::readAll(from),
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec) &&
         fs::file_size(from) == fs::file_size(to);
}

// Reads a /proc file that may vanish or fail mid-read (ESRCH once the process exits): whatever
// was read, never an exception.
inline std::string readProcFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return out;
}

// Pids of live processes (ourselves excepted) whose environment names `root` as TRELL_ROOT.
inline std::vector<pid_t> processesUnder(const std::string& root) {
  std::vector<pid_t> found;
  const std::string needle = "TRELL_ROOT=" + root;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0 || pid == getpid()) continue;
    const std::string env = readProcFile(std::string("/proc/") + e->d_name + "/environ");
    const std::string status = readProcFile(std::string("/proc/") + e->d_name + "/stat");
    // A zombie of someone else's is not running any more.
    const size_t paren = status.rfind(')');
    if (paren != std::string::npos && paren + 2 < status.size() && status[paren + 2] == 'Z')
      continue;
    size_t at = 0;
    while (at < env.size()) {
      const size_t nul = env.find('\0', at);
      const std::string entry = env.substr(at, nul == std::string::npos ? nul : nul - at);
      if (entry == needle) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      if (nul == std::string::npos) break;
      at = nul + 1;
    }
  }
  closedir(proc);
  return found;
}

// One event the stand-in service received.
struct Event {
  std::string code;
  std::string body;
};

// Every file below `folder` whose name ends in ".log", or that an event body was stored in.
inline std::vector<std::string> logFilesUnder(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".log") out.push_back(it->path());
  }
  return out;
}

// Whether a variable of ours reaches the installer: not the root prefix (each run has its own)
// and no proxy setting of the machine's (a run names its proxy itself).
inline bool inherited(const char* entry) {
  for (const char* name : {"TRELL_ROOT=", "http_proxy=", "https_proxy=", "no_proxy=", "HTTP_PROXY=",
                           "HTTPS_PROXY=", "NO_PROXY=", "all_proxy=", "ALL_PROXY="})
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return false;
  return true;
}

// An X authority file at `path` for every display, as a desktop's login writes it: one
// MIT-MAGIC-COOKIE-1 of random bytes, the file owned by uid/gid with mode 0600.
inline bool writeAuthority(const std::string& path, uid_t uid, gid_t gid) {
  unsigned char cookie[16];
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(cookie), sizeof cookie)) return false;
  auto counted = [](const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8),
                       static_cast<char>(bytes.size() & 0xFF)} +
           bytes;
  };
  // Family "wild" (0xFFFF), no address, no display number: it answers for any display.
  const std::string entry = std::string("\xFF\xFF", 2) + counted("") + counted("") +
                            counted("MIT-MAGIC-COOKIE-1") +
                            counted(std::string(reinterpret_cast<char*>(cookie), sizeof cookie));
  return writeFile(path, entry, fs::perms::owner_read | fs::perms::owner_write) &&
         chown(path.c_str(), uid, gid) == 0;
}

// A private X server for windowed runs, on a display number it picks itself; with an authority
// file, it lets in only clients that present its cookie.
class Xvfb {
 public:
  explicit Xvfb(std::string authorityFile = "")
      : authority(std::move(authorityFile)), server(arguments(authority)) {}
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display.empty(); }

  // Presses `keys` (xdotool's names, "alt+c") in the installer's front window; false when
  // xdotool failed or found no window.
  bool press(const std::string& keys) const { return xdotool("key --clearmodifiers " + keys); }
  // Types `text` (letters, digits and dashes) into the focused field of the front window.
  bool type(const std::string& text) const { return xdotool("type --delay 20 " + text); }

  // The installer's visible windows (by class: an alert has no title), oldest first: the
  // window, then a sheet or an alert.
  std::vector<std::string> windows() const {
    std::vector<std::string> ids;
    FILE* p = popen(
        (clientEnvironment() + " xdotool search --onlyvisible --class '.+' 2>/dev/null").c_str(),
        "r");
    if (!p) return ids;
    char line[64] = {0};
    while (fgets(line, sizeof line, p)) {
      std::string id(line, std::strcspn(line, "\n"));
      if (!id.empty()) ids.push_back(id);
    }
    pclose(p);
    return ids;
  }
  // Waits until `count` windows show: a sheet or an alert is up once there are two.
  bool waitForWindows(size_t count, std::chrono::seconds bound = kPatience) const {
    return waitUntil([&] { return windows().size() == count; }, bound);
  }
  // Waits until the installer's window has the size of a screen ("550x160" for the error
  // screens, "439x123" for progress): a screen is in place, with its buttons, once it has.
  bool waitForWindowSize(const std::string& size, std::chrono::seconds bound = kPatience) const {
    return waitUntil(
        [&] {
          std::vector<std::string> ids = windows();
          if (ids.empty()) return false;
          FILE* p = popen(
              (clientEnvironment() + " xdotool getwindowgeometry " + ids.front() + " 2>/dev/null")
                  .c_str(),
              "r");
          if (!p) return false;
          std::string text;
          char buffer[256];
          while (fgets(buffer, sizeof buffer, p)) text += buffer;
          pclose(p);
          return text.find("Geometry: " + size + "\n") != std::string::npos;
        },
        bound);
  }

  // What a windowed installer needs in its environment to use this server.
  std::vector<std::string> environment() const {
    std::vector<std::string> out{"DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                 "GSETTINGS_BACKEND=memory"};
    if (!authority.empty()) out.push_back("XAUTHORITY=" + authority);
    // Under the leak checker the toolkit's process-wide font caches are excused, as in the
    // window's own tests.
    if (const char* src = std::getenv("TRELL_SOURCE_DIR"))
      out.push_back(std::string("LSAN_OPTIONS=suppressions=") + src +
                    "/tests/window/lsan.supp:print_suppressions=0");
    return out;
  }

  std::string authority;
  trelltest::XServer server;  // after the authority file it is started with
  std::string display = server.display();
  pid_t pid = server.pid();

 private:
  static std::vector<std::string> arguments(const std::string& authority) {
    std::vector<std::string> out{"-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    if (!authority.empty()) out.insert(out.end(), {"-auth", authority});
    return out;
  }

  // DISPLAY (and XAUTHORITY) as a shell line's prefix; root reads any authority file.
  std::string clientEnvironment() const {
    return "DISPLAY=" + display + (authority.empty() ? "" : " XAUTHORITY='" + authority + "'");
  }

  static bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  bool xdotool(const std::string& action) const {
    // The last one listed is the newest: a sheet or an alert (which has no title) in front of
    // the window.
    const std::vector<std::string> ids = windows();
    if (ids.empty()) return false;
    const std::string command =
        clientEnvironment() + " xdotool windowfocus --sync " + ids.back() + " " + action;
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  }
};

struct RunResult {
  int exitCode = -1000;  // -1000: did not end within the bound
  std::string stdoutText;
  std::string stderrText;
  double seconds = 0;
};

// Runs `argv` with the environment `env` in a process group of its own, its standard error into
// `errPath`, for at most `limit` (then the group is killed and the exit code stays -1000). Each
// line of its standard output goes to `onLine`, with the child's pid, as it arrives; `started`
// learns the pid once the child runs. With `asUid` not 0 the child runs as that user.
inline RunResult runBounded(std::vector<std::string> argv, std::vector<std::string> env,
                            const std::string& errPath, std::chrono::seconds limit,
                            const std::function<void(const std::string&, pid_t)>& onLine = nullptr,
                            const std::function<void(pid_t)>& started = nullptr, uid_t asUid = 0,
                            gid_t asGid = 0, bool stopSignalsHeld = false) {
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, 2);
    dup2(out[1], 1);
    if (asUid != 0 && (setgroups(0, nullptr) != 0 || setgid(asGid) != 0 || setuid(asUid) != 0))
      _exit(126);
    if (stopSignalsHeld) {
      sigset_t held;
      sigemptyset(&held);
      for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
      sigprocmask(SIG_BLOCK, &held, nullptr);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return result;
  }
  setpgid(pid, pid);
  if (started) started(pid);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string pending;
  bool outOpen = true;
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        result.stdoutText += line + "\n";
        if (onLine) onLine(line, pid);
      }
    }
  };
  int status = 0;
  // Woken by output or by the child's end (its pidfd), so that the measured time is the
  // child's own and not a multiple of a poll interval.
  const int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    drain();
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // The status as the shell sees it: -1 reads 255.
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (exitFd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A closed output (POLLHUP) would wake every pass: only the end is waited for then.
    pollfd fds[2] = {{exitFd, POLLIN, 0}, {outOpen ? out[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 200) > 0 && (fds[1].revents & (POLLHUP | POLLERR)) &&
        !(fds[1].revents & POLLIN))
      outOpen = false;
  }
  if (exitFd >= 0) close(exitFd);
  drain();
  result.stdoutText += pending;
  close(out[0]);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.stderrText = trelltest::readAll(errPath);
  return result;
}

class Installation {
 public:
  struct Options {
    std::string libraryVariant = "v2";  // stand-in library built under tests/standins/jex
    std::string librarySigner = "maker";
    // The package service's applications list at a loopback port nobody listens on.
    bool serviceDown = false;
    // Every GET of the library's package answered with corrupted bytes.
    bool packageAlwaysCorrupt = false;
    // Filler in the library's package, served at nginx's limited rate (64 KiB/s per
    // connection) when not 0.
    size_t slowPackagePadding = 0;
    // When not 0, the library's package comes from the throttling server instead, at this many
    // bytes per second on each connection (the padding above still sets its size).
    double throttledPackageRate = 0;
    // The throttling server's bucket: what a connection may get at once before the rate holds.
    int throttleDepth = 65536;
    // When not 0, the applications list is sent at this many bytes per second.
    long long applicationsRate = 0;
    // When not empty, the size the manifest declares for the library's package.
    std::string declaredPackageSize;
    // A document whose server accepts and then sends nothing (or nothing after the head):
    // "applications", "manifest.xml", "validation.xml" or "jex.zip" (the library's package).
    std::string silentDocument;
    trelltest::package_service::PackageService::Silence silence =
        trelltest::package_service::PackageService::Silence::kNoAnswer;
    // Media beside the bundle: "esd" (packages folder with the applications XML and the
    // library under resources), "productMedia" (packages and payloads folders), "" none.
    std::string media;
    // A library signed when the tree was built, used as it stands in place of the variant.
    std::string signedLibrary;
    std::string desktopVersion = "3.1.0.4";
    // A product code in the bundle's product information: a customised launch, with the applet
    // input XML.
    std::string productCode;
    // Download started, progress, ended; the install itself reports its own start.
    std::string scriptEvents =
        "<event kind=\"1\" percent=\"0\" status=\"0\"/>"
        "<event kind=\"0\" percent=\"40\" status=\"0\"/>"
        "<event kind=\"2\" percent=\"60\" status=\"0\"/>";
    std::string result = "<result status=\"0\"/>";
    // Milliseconds between the library's install steps (ten of them); 0: at once.
    int installStepMs = 0;
    // What an earlier run under the same root installed stays: the run is a second one.
    bool keepRoot = false;
  };

  // `root` is the run's own root prefix (made fresh); `pki` the authority whose root the
  // bundle trusts and whose "maker" signs the package.
  Installation(const std::string& rootFolder, const trelltest::Pki& authority, Options opts)
      : root(rootFolder), pki(authority), options(std::move(opts)) {}

  ~Installation() {
    stopEverything();
    if (closedPort >= 0) ::close(closedPort);
    ::unlink(launcherSemaphoreFile().c_str());
  }

  // Starts the stand-ins and lays out the bundle; false with `error` set when anything fails.
  bool prepare() {
    std::error_code ec;
    if (!options.keepRoot) fs::remove_all(root, ec);
    // A post an earlier run of this case left would wake a launcher at once.
    ::unlink(launcherSemaphoreFile().c_str());
    fs::create_directories(root + "/tmp", ec);
    fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit, ec);
    const std::string packages =
        trelltest::freshScratch("/tmp", "e2e-packages/" + fs::path(root).filename().string())
            .string();
    services = std::make_unique<trelltest::package_service::PackageService>(packages);
    if (!services->ok()) return fail("package service: " + services->error());
    const bool preSigned = !options.signedLibrary.empty();
    if (!services->publishJexPackage(
            pki, preSigned ? options.signedLibrary : standin(options.libraryVariant),
            preSigned ? trelltest::package_service::PackageService::kAsSigned
                      : options.librarySigner,
            1, "jex", options.slowPackagePadding))
      return fail("could not publish the library package");
    if (options.throttledPackageRate > 0) {
      // The package service's own folder holds the package as published.
      throttle = std::make_unique<trelltest::ThrottleServer>(packages, options.throttledPackageRate,
                                                             options.throttleDepth);
      if (!throttle->ok()) return fail("throttling server: " + throttle->error());
      services->node.assetPath = throttle->baseUrl() + "/" + services->assetFileName();
      if (!services->publishManifest({services->node}))
        return fail("could not publish the throttled manifest");
    } else if (options.slowPackagePadding > 0) {
      services->node.assetPath = services->slowAssetUrl();
      if (!services->publishManifest({services->node}))
        return fail("could not publish the slow manifest");
    }
    if (options.packageAlwaysCorrupt && !services->serveAssetWithFaults(-1))
      return fail("could not serve the corrupted package");
    if (!options.declaredPackageSize.empty()) {
      services->node.size = options.declaredPackageSize;
      if (!services->publishManifest({services->node}))
        return fail("could not publish the manifest's declared size");
    }
    services->applicationsRate = options.applicationsRate;
    if (options.silentDocument == "applications") {
      services->applicationsSilence = options.silence;
    } else if (!options.silentDocument.empty()) {
      const std::string url = services->serveSilently(options.silentDocument, options.silence);
      if (url.empty()) return fail("could not serve " + options.silentDocument + " silently");
      if (options.silentDocument == "manifest.xml") manifestUrl = url;
    }
    if (!publishApplications()) return fail("could not publish the applications list");
    events = std::make_unique<testservers::EventServiceServer>();
    if (!events->running()) return fail("event service: " + events->error());
    if (!writeFile(root + "/etc/trell/evs-endpoint", events->urlBase() + "\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read))
      return fail("could not name the event service");
    return layOutMachine() && layOutBundle() && layOutMedia() && placeHelper();
  }

  // Runs the installer with `args` (after the program path), bounded by `limit`. Each line
  // the installer writes on standard output goes to `onLine` as it arrives.
  RunResult run(const std::vector<std::string>& args, std::chrono::seconds limit = kPatience,
                const std::function<void(const std::string&)>& onLine = nullptr,
                const std::vector<std::string>& extraEnvironment = {}, uid_t asUid = 0,
                gid_t asGid = 0) {
    std::vector<std::string> all{executable()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    // A variable the run names itself replaces the inherited one.
    auto named = [&extraEnvironment](const char* entry) {
      for (const std::string& e : extraEnvironment)
        if (std::strncmp(entry, e.c_str(), e.find('=') + 1) == 0) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (inherited(*e) && !named(*e)) envText.push_back(*e);
    envText.push_back("TRELL_ROOT=" + root);
    envText.insert(envText.end(), extraEnvironment.begin(), extraEnvironment.end());
    RunResult result = runBounded(
        std::move(all), std::move(envText), root + "/installer.stderr", limit,
        [&onLine](const std::string& line, pid_t) {
          if (onLine) onLine(line);
        },
        [this](pid_t pid) { installerPid = pid; }, asUid, asGid, stopSignalsHeldAtExec);
    installerPid = -1;
    return result;
  }

  // The installer starts with SIGINT, SIGTERM and SIGHUP held, as its own main holds them from
  // its first instruction: a signal sent in its first moments reaches it however long the
  // dynamic loader takes before that instruction.
  bool stopSignalsHeldAtExec = false;

  // Readies the prefix for runs whose console user is `uid` (its home, `userHome` under the
  // prefix, where its log goes, and a record of the app's runs it may write); answers the
  // environment that names it as the user who asked for elevation.
  std::vector<std::string> consoleUser(uid_t uid, gid_t gid,
                                       const std::string& userHome = "/nonexistent") {
    const std::string home = root + userHome;
    std::error_code ec;
    fs::create_directories(home, ec);
    if (chown(home.c_str(), uid, gid) != 0) error = "could not give the user a home";
    // The app stub records its runs beside itself, in a folder only root may write.
    writeFile(desktopApp() + ".runs", "", fs::perms::all);
    return {"SUDO_UID=" + std::to_string(uid), "SUDO_GID=" + std::to_string(gid)};
  }

  // The running installer's pid, or -1.
  pid_t installer() const { return installerPid; }
  // Kills the running installer's whole process group at once, as a crash would end it.
  bool killInstaller() { return installerPid > 0 && kill(-installerPid, SIGKILL) == 0; }
  // Sends `signal` to the running installer's process group, as a terminal's Ctrl-C does.
  bool signalInstaller(int signal) { return installerPid > 0 && kill(-installerPid, signal) == 0; }
  // Sends `signal` to the installer alone: the helpers it started are left as they are.
  bool signalInstallerAlone(int signal) {
    return installerPid > 0 && kill(installerPid, signal) == 0;
  }
  // The work folders ("<GUID>-xxxxxx") in the prefix's temporary folder.
  std::vector<std::string> workFolders() const {
    std::vector<std::string> found;
    std::error_code ec;
    // Advanced without throwing: a folder may go while it is listed.
    for (auto it = fs::directory_iterator(root + "/tmp", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::string bare = name[0] == '.' ? name.substr(1) : name;
      if (bare.size() == 43 && bare[8] == '-' && bare[13] == '-' && bare[36] == '-')
        found.push_back(name);
    }
    return found;
  }

  // Starts `program` with `args` under this root prefix, in a process group of its own, its
  // standard output and error into `logName` under the root, with `extraEnvironment` added and
  // as `asUid` when that is not root; the pid, or -1.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args,
              const std::string& logName, const std::vector<std::string>& extraEnvironment = {},
              uid_t asUid = 0, gid_t asGid = 0) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
      if (inherited(*e)) envText.push_back(*e);
    envText.push_back("TRELL_ROOT=" + root);
    envText.insert(envText.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = root + "/" + logName;
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (asUid != 0 && (setgroups(0, nullptr) != 0 || setgid(asGid) != 0 || setuid(asUid) != 0))
        _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) {
      setpgid(pid, pid);
      background.push_back(pid);
    }
    return pid;
  }

  // The exit status of a spawned process, or -1000 when it did not end within `limit` (it is
  // then killed).
  int waitFor(pid_t pid, std::chrono::seconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0) return -1000;
      if (std::chrono::steady_clock::now() > until) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Ends and reaps everything that still runs under this root prefix; answers how many there
  // were (0 is what a sound run leaves).
  int stopEverything() {
    if (installerPid > 0) {
      kill(-installerPid, SIGKILL);
      waitpid(installerPid, nullptr, 0);
      installerPid = -1;
    }
    for (pid_t p : background) {
      if (waitpid(p, nullptr, WNOHANG) == 0) {
        kill(-p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    background.clear();
    // A process that ended its work a moment ago (the app stand-in after writing its record)
    // may still be on its way out on a busy machine: only what stays is left behind.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!processesUnder(root).empty() && std::chrono::steady_clock::now() < grace) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int left = 0;
    for (int round = 0; round < 50; ++round) {
      const std::vector<pid_t> pids = processesUnder(root);
      if (pids.empty()) break;
      if (round == 0) left = static_cast<int>(pids.size());
      for (pid_t p : pids) kill(p, SIGKILL);
      // Ours are reaped here; the others belong to init once their parent is gone.
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return left;
  }

  // The events the stand-in received, in arrival order.
  std::vector<Event> receivedEvents() {
    std::vector<Event> out;
    if (!events) return out;
    for (const auto& r : events->requests()) {
      Event e;
      e.body = r.body;
      trell::XMLParser parser;
      if (parser.initWithXMLString(r.body))
        parser.stringValueForXQuery("/eventList/HostedEvent/eventCode", e.code);
      out.push_back(e);
    }
    return out;
  }

  // Waits (bounded) until the stand-in has received at least `count` events.
  std::vector<Event> eventsAfterRun(size_t count, std::chrono::seconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<Event> got = receivedEvents();
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = receivedEvents();
    }
    return got;
  }

  static std::string standin(const std::string& variant) {
    return binaryDir() + "/tests/standins/jex/jex_standin_" + variant + ".so";
  }
  std::string bundle() const { return root + "/media/TrellInstaller.app"; }
  std::string executable() const { return bundle() + "/Contents/MacOS/TrellInstaller"; }
  std::string desktopApp() const {
    return root + "/opt/Utilities/Tovin Nimbrel/Hxa/Nimbrel.app/Contents/MacOS/Nimbrel";
  }
  std::string desktopCommon() const { return root + "/var/lib/Tovin/Tovin Desktop Common"; }
  std::string helperPath() const { return desktopCommon() + "/ElevationManager/Tovin Installer"; }
  std::string installedLibrary() const { return desktopCommon() + "/Core/TovinJex.dylib"; }
  std::string autostartEntry() const {
    return root + "/etc/xdg/autostart/com.tovin.TovinNimbrel.desktop";
  }
  std::string hxaLog() const { return findOne("Hxa.log"); }
  std::string dlmLog() const { return findOne("DLM.log"); }
  // The launcher's named semaphore as the installer names it under this root prefix: the
  // product's name and a 64-bit FNV-1a hash of the prefix.
  std::string launcherSemaphoreFile() const {
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : root) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/sem.F14F3523.%016llx",
                  static_cast<unsigned long long>(hash));
    return name;
  }
  std::string libraryRecord() const { return root + "/jex-record.txt"; }
  // Every run of the installed app: "uid=U args=A B C" lines as the app stub wrote them.
  std::string appRuns() const { return trelltest::readAll(desktopApp() + ".runs"); }
  std::string helperRecord() const { return trelltest::readAll(helperPath() + ".record"); }

  std::string root;
  std::string error;
  // Where the applications list sends the installer for the manifest; "/" starts a path on the
  // service's own origin.
  std::string manifestUrl = "/pkg/manifest.xml";
  std::unique_ptr<trelltest::package_service::PackageService> services;
  std::unique_ptr<testservers::EventServiceServer> events;
  // Serves the library's package when the options ask for a throttled one.
  std::unique_ptr<trelltest::ThrottleServer> throttle;

 private:
  bool fail(const std::string& why) {
    error = why;
    return false;
  }

  std::string findOne(const std::string& name) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == name) return it->path();
    }
    return "";
  }

  // A loopback URL whose port stays bound, never listened on, for the case's life: connections
  // are refused, and no other test's server (a proxy asking for credentials, say) can take the
  // port while the run retries.
  std::string closedPortUrl() {
    if (closedPort < 0) {
      closedPort = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (closedPort >= 0 &&
          bind(closedPort, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(closedPort);
        closedPort = -1;
      }
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int port = 9;
    if (closedPort >= 0 &&
        getsockname(closedPort, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    return "http://127.0.0.1:" + std::to_string(port) + "/tovin-ffc-external/core/v1/applications";
  }
  int closedPort = -1;

  // The desktop app's application element, carrying the stand-in library's script.
  std::string desktopAppElement() const {
    const std::string script =
        "<script record=\"" + libraryRecord() + "\">" + options.scriptEvents + "<install app=\"" +
        desktopApp() + "\" autostart=\"" + autostartEntry() + "\" core=\"" + desktopCommon() +
        "/Core\" version=\"" + options.desktopVersion + "\" step=\"" +
        std::to_string(options.installStepMs) + "\"/>" + options.result + "</script>";
    return "<application><name>Nimbrel</name><version>" + options.desktopVersion + "</version>" +
           script + "</application>";
  }

  bool publishApplications() {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>";
    x += "<cdn><secure>" + services->origin() + "</secure></cdn>";
    x += "<application><name>NbxQar</name><packageSets><packageSet><packages><package><version>"
         "2.0.0.7</version><manifestUrl>" +
         manifestUrl +
         "</manifestUrl></package></packages></packageSet></packageSets></application>";
    x += desktopAppElement() + "</applications>\n";
    return services->publishApplications(x);
  }

  // What identifies a real machine, for the stored settings' keys: a machine-id and one
  // physical Ethernet interface with a permanent address, fresh for each prefix.
  bool layOutMachine() {
    unsigned char random[16];
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(random), sizeof random))
      return fail("could not read /dev/urandom");
    char id[33], mac[18];
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(id + 2 * i, 3, "%02x", random[i]);
    // Locally administered and unicast, so it can be no real card's.
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", (random[0] & 0xfc) | 0x02,
                  random[1], random[2], random[3], random[4], random[5]);
    const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const std::string net = root + "/sys/class/net/eno1";
    std::error_code ec;
    fs::create_directories(net + "/device", ec);
    if (ec || !writeFile(root + "/etc/machine-id", std::string(id) + "\n", readable) ||
        !writeFile(net + "/type", "1\n", readable) ||
        !writeFile(net + "/addr_assign_type", "0\n", readable) ||
        !writeFile(net + "/address", std::string(mac) + "\n", readable))
      return fail("could not lay out the machine's identity");
    return true;
  }

  // The media folders beside the bundle.
  bool layOutMedia() {
    if (options.media.empty()) return true;
    const std::string media = root + "/media";
    const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
    if (!writeFile(media + "/packages/ApplicationInfo.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + desktopAppElement() + "\n",
                   readable))
      return fail("could not write the media's applications XML");
    const std::string library = media + "/resources/TovinJex.dylib";
    if (!copyFile(standin(options.libraryVariant), library))
      return fail("could not place the media's library");
    if (!options.librarySigner.empty() && !pki.sign(library, options.librarySigner))
      return fail("could not sign the media's library");
    if (options.media == "productMedia") {
      std::error_code ec;
      fs::create_directories(media + "/payloads", ec);
      if (ec) return fail("could not make the payloads folder");
    }
    return true;
  }

  bool layOutBundle() {
    const std::string built = binaryDir() + "/app/TrellInstaller.app";
    std::error_code ec;
    fs::create_directories(bundle(), ec);
    fs::copy(built, bundle(), fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    if (ec) return fail("could not copy the bundle: " + ec.message());
    const std::string resources = bundle() + "/Contents/Resources";
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_info>\n  <packageserviceurl>" +
        (options.serviceDown ? closedPortUrl() : services->applicationsUrl()) +
        "</packageserviceurl>\n  <locale>en_US</locale>\n" +
        (options.productCode.empty()
             ? ""
             : "  <ProdCode>" + options.productCode +
                   "</ProdCode>\n  <productVersion>1.0</productVersion>\n") +
        "</product_info>\n";
    if (!writeFile(resources + "/productInfo.xml", info,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read))
      return fail("could not write the product information");
    if (!copyFile(binaryDir() + "/tools/trell-codesign",
                  bundle() + "/Contents/MacOS/trell-codesign"))
      return fail("could not place the signer tool");
    if (!copyFile(pki.trustStore().string(), resources + "/trust-store.pem"))
      return fail("could not place the trust store");
    return true;
  }

  bool placeHelper() {
    if (!copyFile(binaryDir() + "/tests/peers/helper_standin", helperPath()))
      return fail("could not place the helper stand-in");
    return true;
  }

  const trelltest::Pki& pki;
  Options options;
  // Read by the threads that signal a run while run() waits for it.
  std::atomic<pid_t> installerPid{-1};
  std::vector<pid_t> background;
};

// One authority per test binary (making it runs openssl a dozen times), with a trusted signer
// that is not the maker.
inline const trelltest::Pki& pki() {
  static trelltest::Pki* shared = [] {
    auto* p = new trelltest::Pki(trelltest::freshScratch("/tmp", "e2e-pki"));
    if (p->ok)
      p->ok =
          p->issue("other", "Developer ID Application: Someone Else (OTHER)", "inter", "code.ext");
    return p;
  }();
  return *shared;
}

// The installer's window process: its child running the window program; -1 when there is none.
inline pid_t windowProcessOf(pid_t installer) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    const std::string stat = readProcFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == installer && stat.substr(open + 1, close - open - 1) == "TrellWindow") {
      found = std::atoi(e->d_name);
      break;
    }
  }
  closedir(proc);
  return found;
}

// The FIFOs in the prefix's temporary folder.
inline std::vector<std::string> fifos(const Installation& run) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(run.root + "/tmp", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::is_fifo(fs::symlink_status(it->path()))) found.push_back(it->path().filename());
  return found;
}

inline bool logHas(Installation& run, const std::string& text) {
  return trelltest::readAll(run.hxaLog()).find(text) != std::string::npos;
}

// Waits (bounded) for `text` in the run's log.
inline bool waitForLog(Installation& run, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!logHas(run, text)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace e2e
