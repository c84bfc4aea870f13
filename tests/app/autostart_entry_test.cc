// The desktop app's autostart entry, loaded for the console user.
#include "app/autostart_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_session_proxy.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "qar_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- the desktop app's autostart entry ---------------------------------------------------------

namespace {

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

}  // namespace

TEST(LaunchAgent, DisablingOverrideIsRemovedByTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nHidden=true\n");
  loadHxaLaunchAgent(f.seams());
  EXPECT_FALSE(qartest::readFile(f.override_).size()) << "the disabling override is still there";
  EXPECT_FALSE(fs::exists(f.override_));
}

TEST(LaunchAgent, RemovalRunsAsTheUserNotAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
  // A folder the user cannot write: only root could delete the file in it.
  ASSERT_EQ(chown(f.autostart.c_str(), 0, 0), 0);
  chmod(f.autostart.c_str(), 0755);
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "the override was removed with root's rights";
}

TEST(LaunchAgent, PlantedLinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  QarLogCapture log;
  AgentFixture f;
  fs::path victim = fs::path(f.user.home) / "victim.desktop";
  qartest::writeFile(victim, "Hidden=true\n");
  fs::create_symlink(victim, f.override_);
  lchown(f.override_.c_str(), f.user.uid, f.user.gid);
  loadHxaLaunchAgent(f.seams());
  EXPECT_EQ(qartest::readFile(victim), "Hidden=true\n") << "the link's target was touched";
  EXPECT_TRUE(fs::is_symlink(f.override_));
}

TEST(LaunchAgent, SkipsWithoutEntryUserOrDisablingOverride) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  QarLogCapture log;
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nHidden=false\n");
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "an override that does not disable was removed";

  f.writeOverride("Hidden=true\n");
  LaunchAgentSeams nobody;
  nobody.consoleUser = [](platform::ConsoleUser&) { return false; };
  loadHxaLaunchAgent(nobody);
  EXPECT_TRUE(fs::exists(f.override_));
  bool skipLogged = false;
  for (const auto& l : log.lines) skipLogged |= l.text.find("No console user") == 0;
  EXPECT_TRUE(skipLogged) << "a skip without a console user is not logged";

  fs::remove(f.entry);
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "acted without the machine-wide entry";
}
