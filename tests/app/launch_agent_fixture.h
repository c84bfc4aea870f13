// The console user's autostart folder and the machine-wide entry, as the autostart entry's tests
// and the tests of the programs root starts as that user set them up.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/autostart_entry.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "tests/app/qar_test_support.h"

namespace qartest {

namespace fs = std::filesystem;

// User 65534 with a home of its own under the root prefix, its autostart folder, and the
// machine-wide entry present.
struct AgentFixture {
  platform::ConsoleUser user;
  fs::path entry;
  fs::path autostart;
  fs::path override_;

  AgentFixture() {
    EXPECT_TRUE(platform::lookUpUser(65534, user));
    fs::path machine = platform::underRoot("/etc/xdg/autostart");
    fs::remove_all(machine);
    entry = machine / "com.tovin.TovinNimbrel.desktop";
    qartest::writeFile(entry, "[Desktop Entry]\nName=Nimbrel\n");
    fs::remove_all(user.home);
    autostart = fs::path(user.home) / ".config" / "autostart";
    fs::create_directories(autostart);
    for (fs::path p = autostart; p != fs::path(user.home).parent_path(); p = p.parent_path())
      EXPECT_EQ(chown(p.c_str(), user.uid, user.gid), 0);
    override_ = autostart / "com.tovin.TovinNimbrel.desktop";
  }
  void writeOverride(const std::string& text) {
    qartest::writeFile(override_, text);
    EXPECT_EQ(chown(override_.c_str(), user.uid, user.gid), 0);
  }
  LaunchAgentSeams seams() {
    LaunchAgentSeams s;
    platform::ConsoleUser u = user;
    s.consoleUser = [u](platform::ConsoleUser& out) {
      out = u;
      return true;
    };
    return s;
  }
};

}  // namespace qartest
