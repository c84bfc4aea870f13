// The demo behind scripts/demo: one complete install by the installer program as the elevated
// instance against the local stand-ins, under the root prefix the script made (TRELL_ROOT).
// Prints where things went and what the event service received, then ends everything it
// started.
//
//   trell_demo [--window]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/root_prefix.h"
#include "platform/screen_capture.h"
#include "tests/e2e/demo_progress.h"
#include "tests/e2e/e2e_support.h"

namespace {

// New whole lines of a log the installer writes as it runs, found under the run's root prefix
// once the installer has made it.
class LogTail {
 public:
  LogTail(std::string rootFolder, std::string fileName)
      : root_(std::move(rootFolder)), name_(std::move(fileName)) {}

  std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    if (path_.empty()) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == name_) path_ = it->path();
      }
      if (path_.empty()) return lines;
    }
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

}  // namespace

int main(int argc, char** argv) {
  // Each line shows as it is written, on a terminal or through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool window = argc > 1 && std::string(argv[1]) == "--window";
  if (platform::rootPrefix().empty()) {
    std::fprintf(stderr, "trell_demo: TRELL_ROOT must name the demo's root prefix\n");
    return 2;
  }
  const trelltest::Pki pki = trelltest::Pki::existing(e2e::binaryDir() + "/demo-signing");
  if (!pki.ok) {
    std::fprintf(stderr, "trell_demo: the build-time signing authority is missing\n");
    return 2;
  }
  const std::string root = platform::rootPrefix() + "/run";
  e2e::Installation::Options options;
  options.signedLibrary = e2e::binaryDir() + "/demo-signing/TovinJex.dylib";
  e2e::Installation install(root, pki, options);
  std::printf("Starting the package service and event service stand-ins on 127.0.0.1 ...\n");
  if (!install.prepare()) {
    std::fprintf(stderr, "trell_demo: %s\n", install.error.c_str());
    install.stopEverything();
    return 2;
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
      if (!xvfb->ok()) {
        std::fprintf(stderr, "trell_demo: Xvfb did not start\n");
        return 2;
      }
      display = xvfb->display;
      environment = xvfb->environment();
    }
    // The app is started as the user who asked for elevation, never as root.
    if (!std::getenv("SUDO_UID")) {
      for (const std::string& e : install.consoleUser(65534, 65534)) environment.push_back(e);
    }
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

  // One line per download, from the installer's output and its download log; the log is also
  // read between output lines, so that a file's size shows while the next one downloads.
  e2e::DownloadLines lines(isatty(STDOUT_FILENO) == 1);
  LogTail downloadLog(root, "DLM.log");
  std::mutex linesMutex;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto readLog = [&] {
    for (const std::string& line : downloadLog.newLines())
      std::fputs(lines.onLog(line, seconds()).c_str(), stdout);
    std::fflush(stdout);
  };
  std::atomic<bool> installing{true};
  std::thread logReader([&] {
    while (installing.load()) {
      {
        std::lock_guard<std::mutex> lock(linesMutex);
        readLog();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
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

  const std::vector<e2e::Event> events = install.eventsAfterRun(4, std::chrono::seconds(10));
  std::printf("\nInstall folder:   %s\n", (install.desktopCommon() + "/Core").c_str());
  std::printf("Desktop app:      %s\n", install.desktopApp().c_str());
  std::printf("Log:              %s\n", install.hxaLog().c_str());
  std::printf("Exit code:        %d\n", result.exitCode);
  std::printf("Events received by the event service (%zu):\n", events.size());
  for (const e2e::Event& e : events) std::printf("  %s\n", e.code.c_str());
  const double download = lines.downloadSeconds();
  std::printf("Wall time:        %.2f s (downloads %.2f s, the rest %.2f s)\n", result.seconds,
              download, result.seconds - download);
  std::printf("Started at:       %.3f (seconds since the epoch)\n", startedAt);
  if (window) std::printf("Screenshots:      %d in %s\n", screens, screenFolder.c_str());
  if (result.exitCode != 0) {
    std::printf("\nThe installer's standard error:\n%s", result.stderrText.c_str());
  }
  const int left = install.stopEverything();
  install.services.reset();
  install.events.reset();
  xvfb.reset();
  if (left) std::printf("Ended %d process(es) the run had left behind\n", left);
  return result.exitCode == 0 ? 0 : 1;
}
