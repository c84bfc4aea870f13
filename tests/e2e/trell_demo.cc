// The demo behind scripts/demo: one complete install by the installer program as the elevated
// instance against the local stand-ins, under the root prefix the script made (TRELL_ROOT).
// Prints where things went and what the event service received, or after a failed run what the
// exit code means and where to look; then ends everything it started. Ctrl-C cancels the
// install as a Cancel would. Exit codes: 0 installed, 1 the install failed or was cancelled,
// 2 a wrong option, 3 the demo could not prepare its run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A display with nothing drawn on it yet: every pixel (RGB) the same.
bool allOneColour(const std::string& rgb) {
  for (size_t i = 3; i + 2 < rgb.size(); i += 3)
    if (rgb.compare(i, 3, rgb, 0, 3) != 0) return false;
  return true;
}

constexpr const char* kUsage =
    "usage: trell_demo [--window] [--again]\n"
    "  --window           the install with its progress window ($DISPLAY, or a private Xvfb)\n"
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
  // A windowed run shows itself on the caller's display, or on a private X server.
  std::unique_ptr<e2e::Xvfb> xvfb;
  std::vector<std::string> environment;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (window) {
    if (display.empty()) {
      xvfb = std::make_unique<e2e::Xvfb>();
      if (!xvfb->ok()) return setUpFailed("Xvfb did not start");
      display = xvfb->display;
      environment = xvfb->environment();
    }
    // The app is started as the user who asked for elevation, never as root.
    if (!std::getenv("SUDO_UID")) {
      for (const std::string& e : install.consoleUser(65534, 65534)) environment.push_back(e);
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
    capture = std::thread([&] {
      platform::ScreenCapture screen(display);
      // Pictures start with the installer's window: before it maps, the display is empty.
      while (running.load() && !installerWindowShown(display))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string last;
      while (running.load() && screen.ok()) {
        const std::string now = screen.pixels();
        if (!now.empty() && now != last && !allOneColour(now) && screens < 60) {
          char name[64];
          std::snprintf(name, sizeof name, "/screen-%02d.png", screens + 1);
          if (screen.savePng(screenFolder + name)) ++screens;
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
  std::thread logReader([&] {
    int handed = 0;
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
  // Wall-clock start, for lining the run up with the time stamps of the installer's logs.
  const double startedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
      std::printf("Exit code:        %d: %s\n", result.exitCode, meaning.meaning);
    const std::string log = findUnder(root, meaning.log);
    std::printf("Look in:          %s\n", log.empty() ? "no log was written" : log.c_str());
  }
  std::printf("Events received by the event service (%zu):\n", events.size());
  for (const e2e::Event& e : events) std::printf("  %s\n", e.code.c_str());
  const double download = lines.downloadSeconds();
  std::printf("Wall time:        %.2f s (downloads %.2f s, the rest %.2f s)\n", result.seconds,
              download, result.seconds - download);
  std::printf("Started at:       %.3f (seconds since the epoch)\n", startedAt);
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
