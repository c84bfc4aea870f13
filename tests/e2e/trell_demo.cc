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
#include <memory>
#include <string>
#include <thread>

#include "platform/root_prefix.h"
#include "platform/screen_capture.h"
#include "tests/e2e/e2e_support.h"

namespace {

// "Progress of PDM is N": the package download's percent, drawn as one terminal line.
void showProgress(const std::string& line, bool& drawn, double& firstAt, double& lastDoneAt,
                  const std::chrono::steady_clock::time_point start) {
  static const std::string kPrefix = "Progress of PDM is ";
  if (line.rfind(kPrefix, 0) != 0) return;
  const int percent = std::atoi(line.c_str() + kPrefix.size());
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (firstAt < 0) firstAt = now;
  if (percent >= 100) lastDoneAt = now;
  const int width = 40;
  const int filled = percent * width / 100;
  std::printf("\r  downloading  [%s%s] %3d%%", std::string(filled, '#').c_str(),
              std::string(width - filled, ' ').c_str(), percent);
  std::fflush(stdout);
  drawn = true;
}

}  // namespace

int main(int argc, char** argv) {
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
      std::string last;
      while (running.load() && screen.ok()) {
        const std::string now = screen.pixels();
        if (!now.empty() && now != last && screens < 60) {
          char name[64];
          std::snprintf(name, sizeof name, "/screen-%02d.png", screens + 1);
          if (screen.savePng(screenFolder + name)) ++screens;
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }

  bool drawn = false;
  double firstAt = -1, lastDoneAt = -1;
  const auto start = std::chrono::steady_clock::now();
  const e2e::RunResult result = install.run(
      args, std::chrono::seconds(300),
      [&](const std::string& line) { showProgress(line, drawn, firstAt, lastDoneAt, start); },
      environment);
  running = false;
  if (capture.joinable()) capture.join();
  if (drawn) std::printf("\n");

  const std::vector<e2e::Event> events = install.eventsAfterRun(4, std::chrono::seconds(10));
  std::printf("\nInstall folder:   %s\n", (install.desktopCommon() + "/Core").c_str());
  std::printf("Desktop app:      %s\n", install.desktopApp().c_str());
  std::printf("Log:              %s\n", install.hxaLog().c_str());
  std::printf("Exit code:        %d\n", result.exitCode);
  std::printf("Events received by the event service (%zu):\n", events.size());
  for (const e2e::Event& e : events) std::printf("  %s\n", e.code.c_str());
  const double download = firstAt >= 0 && lastDoneAt >= firstAt ? lastDoneAt - firstAt : 0;
  std::printf("Wall time:        %.2f s (downloads %.2f s, the rest %.2f s)\n", result.seconds,
              download, result.seconds - download);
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
