// The desktop app's autostart entry, loaded for the console user.
#include "app/autostart_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_session_proxy.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "qar_test_support.h"
#include "tests/app/launch_agent_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- the desktop app's autostart entry ---------------------------------------------------------

using qartest::AgentFixture;

// Hidden=true disables the entry, so loading has to delete the user's file outright. An emptied
// file would satisfy the size check, so the existence check is needed as well.
TEST(LaunchAgent, DisablingOverrideIsRemovedByTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nHidden=true\n");
  loadHxaLaunchAgent(f.seams());
  EXPECT_FALSE(trelltest::readAll(f.override_).size()) << "the disabling override is still there";
  EXPECT_FALSE(fs::exists(f.override_));
}

TEST(LaunchAgent, RemovalRunsAsTheUserNotAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  AgentFixture f;
  // The override has to be a disabling one, so that the loader has a reason to remove it and the
  // folder's permissions are what stops it.
  f.writeOverride("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n");
  // A folder the user cannot write: only root could delete the file in it.
  ASSERT_EQ(chown(f.autostart.c_str(), 0, 0), 0);
  // Deleting a file takes write permission on its folder, not on the file. With root as owner and
  // mode 0755, user 65534 can list and read here but not unlink.
  chmod(f.autostart.c_str(), 0755);
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "the override was removed with root's rights";
}

TEST(LaunchAgent, PlantedLinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  QarLogCapture log;
  AgentFixture f;
  // The target holds disabling text, so a loader that followed the link would find a reason to act
  // on it.
  fs::path victim = fs::path(f.user.home) / "victim.desktop";
  qartest::writeFile(victim, "Hidden=true\n");
  fs::create_symlink(victim, f.override_);
  // lchown changes the link itself, where chown would follow it and change the victim instead. The
  // link then belongs to the user, as a real override would.
  lchown(f.override_.c_str(), f.user.uid, f.user.gid);
  loadHxaLaunchAgent(f.seams());
  EXPECT_EQ(trelltest::readAll(victim), "Hidden=true\n") << "the link's target was touched";
  EXPECT_TRUE(fs::is_symlink(f.override_));
}

// One fixture passes through three skips in turn, each leaving the override in place for the next.
// The entry is removed last because nothing here puts it back.
TEST(LaunchAgent, SkipsWithoutEntryUserOrDisablingOverride) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  QarLogCapture log;
  AgentFixture f;
  f.writeOverride("[Desktop Entry]\nHidden=false\n");
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "an override that does not disable was removed";

  // The override now disables, so the missing console user is the one thing left to hold the
  // removal back.
  f.writeOverride("Hidden=true\n");
  LaunchAgentSeams nobody;
  nobody.consoleUser = [](platform::ConsoleUser&) { return false; };
  loadHxaLaunchAgent(nobody);
  EXPECT_TRUE(fs::exists(f.override_));
  bool skipLogged = false;
  for (const auto& l : log.snapshot()) skipLogged |= l.text.find("No console user") == 0;
  EXPECT_TRUE(skipLogged) << "a skip without a console user is not logged";

  // The console user is back and the override still disables, which leaves the absent entry as the
  // reason to skip.
  fs::remove(f.entry);
  loadHxaLaunchAgent(f.seams());
  EXPECT_TRUE(fs::exists(f.override_)) << "acted without the machine-wide entry";
}

// Catches: the user's override opened other than through the one opener: what stands at its
// name that is not the user's own file with one name (a link, a FIFO or a file of a third user,
// a file linked in from elsewhere) read or removed, waited on, or refused without a word of what
// it is.
TEST(LaunchAgent, WhatIsNotTheUsersOwnFileIsLeftAloneWithWhatItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for user 65534";
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uid_t third = daemon->pw_uid;
  // Each case plants one object at the override's path and gives the end of the log line that must
  // explain the refusal.
  struct Case {
    const char* what;
    std::function<void(AgentFixture&)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link to the user's file",
       [](AgentFixture& f) {
         const fs::path target = fs::path(f.user.home) / "target.desktop";
         qartest::writeFile(target, "Hidden=true\n");
         ASSERT_EQ(chown(target.c_str(), f.user.uid, f.user.gid), 0);
         fs::create_symlink(target, f.override_);
         ASSERT_EQ(lchown(f.override_.c_str(), f.user.uid, f.user.gid), 0);
       },
       "it is a link"},
      {"a FIFO of a third user",
       [third](AgentFixture& f) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a loader using a
         // plain open would hang here.
         ASSERT_EQ(mkfifo(f.override_.c_str(), 0666), 0);
         // The FIFO also has the wrong owner, yet the expected reason names its type, so the type
         // has to be reported ahead of the ownership.
         ASSERT_EQ(chown(f.override_.c_str(), third, third), 0);
       },
       "it is a FIFO"},
      {"a file of a third user",
       [third](AgentFixture& f) {
         qartest::writeFile(f.override_, "Hidden=true\n");
         ASSERT_EQ(chown(f.override_.c_str(), third, third), 0);
       },
       "it belongs to uid " + std::to_string(third)},
      {"the user's file with a second name",
       [](AgentFixture& f) {
         f.writeOverride("Hidden=true\n");
         // Type and owner are both right here; the hard link raises the count from 1 to 2, and
         // that alone must cause the refusal.
         fs::create_hard_link(f.override_, fs::path(f.user.home) / "second.desktop");
       },
       "it has 2 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QarLogCapture log;
    AgentFixture f;
    // A failed ASSERT inside a plant function returns from that function alone. The failure is
    // recorded, but the loop still runs the loader and the checks below.
    c.plant(f);
    loadHxaLaunchAgent(f.seams());
    // symlink_status examines the link itself, so the check does not depend on the link's target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.override_))) << "what stood there was removed";
    const std::string line =
        "Override " + f.override_.string() + " is not a file of user 65534; left alone: " + c.why;
    EXPECT_TRUE(log.has(line)) << line;
    EXPECT_FALSE(log.has("LaunchAgent " + f.entry.string() + " loaded for user 65534"));
  }
}
