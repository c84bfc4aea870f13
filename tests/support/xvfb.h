// A private X server for tests that show a window: each test binary starts its own Xvfb, a
// test fontconfig with DejaVu only and the Adwaita theme, so pictures are the same everywhere.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/x_server.h"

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

    server_ = std::make_unique<XServer>(
        std::vector<std::string>{"-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-dpi", "96"});
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not report its display";
    setenv("DISPLAY", server_->display().c_str(), 1);
  }

  void TearDown() override { server_.reset(); }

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

  std::unique_ptr<XServer> server_;
};

}  // namespace trelltest
