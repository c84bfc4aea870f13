// The demo behind scripts/demo: one complete install by the installer program as the elevated
// instance against the local stand-ins, under the root prefix the script made (TRELL_ROOT).
// Prints where things went and what the event service received, then ends everything it
// started.
//
//   trell_demo [--window]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/root_prefix.h"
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
  if (window) {
    std::fprintf(stderr, "trell_demo: this build has no progress window; run without --window\n");
    return 1;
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
  std::printf("Running %s --mode=silent (elevated, uid %d)\n", install.executable().c_str(),
              static_cast<int>(geteuid()));

  bool drawn = false;
  double firstAt = -1, lastDoneAt = -1;
  const auto start = std::chrono::steady_clock::now();
  const e2e::RunResult result = install.run(
      {"--mode=silent"}, std::chrono::seconds(300),
      [&](const std::string& line) { showProgress(line, drawn, firstAt, lastDoneAt, start); });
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
  if (result.exitCode != 0) {
    std::printf("\nThe installer's standard error:\n%s", result.stderrText.c_str());
  }
  const int left = install.stopEverything();
  install.services.reset();
  install.events.reset();
  if (left) std::printf("Ended %d process(es) the run had left behind\n", left);
  return result.exitCode == 0 ? 0 : 1;
}
