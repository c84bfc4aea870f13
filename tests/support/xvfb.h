// A private X server for tests that show a window: each test binary starts its own Xvfb, a
// test fontconfig with DejaVu only and the Adwaita theme, so pictures are the same everywhere.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_files.h"

namespace trelltest {

namespace fs = std::filesystem;

// The variables a child that shows a window needs to land on the test's server.
inline std::vector<std::string> windowEnvironment() {
  std::vector<std::string> out;
  for (const char* name : {"DISPLAY", "FONTCONFIG_FILE", "GTK_THEME", "GDK_SCALE", "GDK_DPI_SCALE",
                           "GDK_BACKEND", "NO_AT_BRIDGE", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME",
                           "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

// Starts Xvfb on a display number it picks itself and points DISPLAY and the toolkit's
// settings at it. Call before anything touches GTK.
class XvfbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    fs::path scratch = trelltest::freshScratch("/tmp/trell-window-test", "xvfb");
    writeFontConfig(scratch);
    setenv("FONTCONFIG_FILE", (scratch / "fonts.conf").c_str(), 1);
    setenv("GTK_THEME", "Adwaita", 1);
    setenv("GDK_SCALE", "1", 1);
    setenv("GDK_DPI_SCALE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    chmod(scratch.c_str(), 0700);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("LANGUAGE");

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    platform::ChildStreams streams;
    streams.inputFromNull = true;
    streams.outputTo = fds[1];
    streams.errorsToNull = true;
    int error = 0;
    std::string xvfb = "/usr/bin/Xvfb";
    bool started = platform::spawnProcess(
        xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-dpi", "96"},
        streams, pid_, error);
    close(fds[1]);
    ASSERT_TRUE(started) << "cannot start Xvfb: errno " << error;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Its keyboard map is compiled at start: minutes of wall time on a starved machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, n);
    }
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not report its display";
    number.erase(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      platform::waitForProcess(pid_, status);
    }
  }

 private:
  static void writeFontConfig(const fs::path& dir) {
    std::ofstream out(dir / "fonts.conf");
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
           "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
           "  <cachedir>"
        << (dir / "fontcache").string()
        << "</cachedir>\n"
           "  <match target=\"pattern\"><edit name=\"family\" mode=\"assign\" binding=\"strong\">"
           "<string>DejaVu Sans</string></edit></match>\n"
           "  <match target=\"font\">\n"
           "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
           "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
           "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
           "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
           "  </match>\n</fontconfig>\n";
  }

  pid_t pid_ = -1;
};

}  // namespace trelltest
