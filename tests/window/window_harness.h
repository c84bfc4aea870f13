// A real GTK window under a private Xvfb: each test binary starts its own X server, a test
// fontconfig with DejaVu only and the Adwaita theme, so pictures are the same on every machine.
// A scripted thread plays the workflow through ViewMediator while the test's main thread runs
// the window.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "platform/process.h"
#include "platform/run_tool.h"
#include "platform/window.h"
#include "tests/support/test_files.h"
#include "tests/support/xvfb.h"
#include "tests/window/session_events.h"
#include "window/app_controller.h"

namespace wintest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Element;

inline std::string sourceDir() {
  const char* dir = std::getenv("TRELL_SOURCE_DIR");
  return dir ? dir : ".";
}

inline fs::path artefactDir() {
  const char* dir = std::getenv("TRELL_BINARY_DIR");
  fs::path out = fs::path(dir ? dir : ".") / "window-screens";
  fs::create_directories(out);
  return out;
}

using XvfbEnvironment = trelltest::XvfbEnvironment;

// Polls `done` until it holds or the (generous) bound passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs an input tool (xdotool, xprop) and gives its output.
inline platform::ToolRun tool(const std::string& path, const std::vector<std::string>& args) {
  platform::ToolOptions options;
  options.captureOutput = true;
  options.timeout = std::chrono::milliseconds(60000);
  return platform::runTool(path, args, options);
}

inline void xdotool(const std::vector<std::string>& args) {
  platform::ToolRun run = tool("/usr/bin/xdotool", args);
  EXPECT_TRUE(run.exited && run.exitStatus == 0) << "xdotool " << args.front() << " failed";
}

// One windowed run: the session and mediator of a facade, with the workflow thread replaced by
// `script`, which plays the workflow and then closes the window.
class WindowRun {
 public:
  using Script = std::function<void(WindowRun&)>;

  WindowRun() { mediator.wire(&session, &session.utils, &session.viewHandles); }

  int run(Script script) {
    window::WindowedRun run = sessionRun(session, mediator, events);
    run.resourcesDir = sourceDir() + "/resources";
    run.startWorkflow = [this, script] {
      thread_ = std::thread([this, script] {
        script(*this);
        if (closeAtEnd) mediator.closeUI();
      });
      return true;
    };
    run.exitCode = [this] { return session.lastInstallStatus.load(); };
    run.destroyFacade = [this] {
      destroyed = true;
      if (thread_.joinable()) thread_.join();
      if (onDestroy) onDestroy();
    };
    if (recordLinks) {
      run.openLink = [this](const std::string& url) {
        openedLinks.push_back(url);
        return true;
      };
    }
    return window::runWindowedInstaller(run);
  }

  window::AppController* controller() {
    QarViewController* registered = session.viewHandles.controller;
    return static_cast<window::AppController*>(registered);
  }
  platform::ProgressWindow& win() { return *controller()->window(); }

  // Runs `f` on the main thread and gives its result.
  template <typename F>
  auto onMain(F f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      controller()->dispatcher().postAndWait(f);
    } else {
      R result{};
      controller()->dispatcher().postAndWait([&] { result = f(); });
      return result;
    }
  }

  bool waitMain(const std::function<bool(platform::ProgressWindow&)>& done,
                std::chrono::milliseconds bound = 60s) {
    return waitFor([&] { return onMain([&] { return done(win()); }); }, bound);
  }

  // Clicks the middle of `element` (or `dx` pixels from its left edge) once it has a place.
  void click(Element element, int dx = -1) {
    platform::Rect r;
    ASSERT_TRUE(waitFor([&] {
      r = onMain([&] { return win().screenRect(element); });
      return r.width > 1;
    }));
    int x = r.x + (dx < 0 ? r.width / 2 : dx);
    xdotool({"mousemove", std::to_string(x), std::to_string(r.y + r.height / 2), "click", "1"});
  }

  std::pair<int, int> size() {
    return onMain([this] {
      int w = 0, h = 0;
      win().contentSize(w, h);
      return std::make_pair(w, h);
    });
  }

  bool waitSize(int w, int h) {
    return waitFor([&] { return size() == std::make_pair(w, h); });
  }

  // Saves the window (or the alert) and compares it with its golden picture: at most 0.5% of
  // the pixels may differ by more than 16 in a channel. Set TRELL_UPDATE_GOLDENS=1 to rewrite
  // the goldens from this run.
  void expectScreen(const std::string& name, Element element = Element::Window,
                    bool alert = false) {
    fs::path actual = artefactDir() / (name + ".png");
    fs::path golden = fs::path(sourceDir()) / "tests/fixtures/window" / (name + ".png");
    fs::path diff = artefactDir() / (name + ".diff.png");
    // Layout and painting have settled once two turns of the loop, some time apart, give the
    // same picture; a fixed pause is too short on a starved machine.
    fs::path previous = artefactDir() / (name + ".previous.png");
    fs::remove(previous);
    bool settled = false;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !settled && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      bool saved = onMain([&] {
        platform::drainPendingEvents();
        return alert ? win().saveAlertScreenshot(actual) : win().saveScreenshot(element, actual);
      });
      ASSERT_TRUE(saved) << name;
      settled = fs::exists(previous) && platform::comparePngs(actual, previous, 0, "") == 0.0;
      fs::copy_file(actual, previous, fs::copy_options::overwrite_existing);
    }
    // One that never settles (a blinking caret) is still compared below, with its tolerance.
    fs::remove(previous);
    if (std::getenv("TRELL_UPDATE_GOLDENS")) {
      fs::create_directories(golden.parent_path());
      fs::copy_file(actual, golden, fs::copy_options::overwrite_existing);
      return;
    }
    ASSERT_TRUE(fs::exists(golden)) << "no golden picture " << golden;
    double off = platform::comparePngs(actual, golden, 16, diff);
    EXPECT_LE(off, 0.005) << name << ": " << off * 100 << "% of pixels differ; see " << diff;
  }

  QarSessionProxy session;
  ViewMediator mediator;
  MediatorEvents events{session, mediator};
  std::atomic<bool> destroyed{false};
  bool closeAtEnd = true;
  bool recordLinks = true;  // false: the installer's own opener runs
  std::function<void()> onDestroy;
  std::vector<std::string> openedLinks;

 private:
  std::thread thread_;
};

}  // namespace wintest
