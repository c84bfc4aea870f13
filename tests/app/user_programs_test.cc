// What every program root starts as the console user takes of root's, whichever way it starts:
// the window, the desktop app and the removal of the user's autostart override.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_launch.h"
#include "app/autostart_entry.h"
#include "app/qar_session_proxy.h"
#include "app/view_mediator.h"
#include "app/window_process.h"
#include "app/window_user.h"
#include "platform/console_user.h"
#include "platform/user_environment.h"
#include "tests/app/launch_agent_fixture.h"
#include "tests/app/qar_test_support.h"
#include "tests/support/environment.h"

namespace {

namespace fs = std::filesystem;

// Values of root's own for the case's length: a variable only root's caller set, and a key in a
// session keyring of the test's own.
struct RootsOwn {
  RootsOwn() {
    environment.set("TRELL_ROOTS_OWN", "only root's caller set this");
    // The programs are the console user's, as sudo names them.
    environment.set("SUDO_UID", "65534");
    environment.set("PKEXEC_UID", nullptr);
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "trell-user-programs-test") < 0) return;
    key = syscall(SYS_add_key, "user", keyName.c_str(), "root's secret", 13,
                  KEY_SPEC_SESSION_KEYRING);
  }
  ~RootsOwn() {
    if (key > 0) syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
  }
  trelltest::ScopedEnvironment environment;
  const std::string keyName = "trell-user-programs-" + std::to_string(getpid());
  long key = -1;
};

// A program that records who it runs as, its session, terminal and standard input, its whole
// environment as exec gave it, and the keys it can see; given rm's arguments it then does what
// rm would.
std::string recorder(const fs::path& folder, const std::string& record) {
  const fs::path program = folder / "recorder";
  qartest::writeFile(
      program,
      "#!/bin/sh\n"
      "out='" +
          record +
          "'\n"
          "{\n"
          "  echo \"uid $(id -u)\"\n"
          "  echo \"pid $$\"\n"
          "  sed 's/.*) //' /proc/$$/stat | { read -r state parent group session tty "
          "rest; echo \"session $session tty $tty\"; }\n"
          "  echo \"stdin $(readlink /proc/$$/fd/0)\"\n"
          "  tr '\\0' '\\n' < /proc/$$/environ | sed 's/^/env /'\n"
          "  sed 's/^/key /' /proc/keys\n"
          "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
          "[ \"$1\" = -f ] && exec /bin/rm \"$@\"\n"
          "exit 0\n");
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return program.string();
}

std::string waitForRecord(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return trelltest::readAll(path);
}

// The window, as the windowed run starts it: decided for the user sudo names.
void startWindow(const std::string& program) {
  WindowUser user;
  std::string why;
  ASSERT_TRUE(windowUser({}, user, why)) << why;
  QarSessionProxy session;
  ViewMediator mediator;
  mediator.wire(&session, &session.utils, &session.viewHandles);
  WindowProcessRun run;
  run.session = &session;
  run.mediator = &mediator;
  run.startWorkflow = [] { return true; };
  run.cancelOnWindowLoss = [] {};
  run.program = program;
  run.user = user.user;
  run.groups = user.groups;
  run.environment = user.environment;
  run.displayServer = user.displayServer;
  // The recorder never shows a window: the run ends as one whose window could not be shown.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runWindowProcess(run), -1);
  testing::internal::GetCapturedStderr();
}

// Catches: a program root starts as the console user that inherits root's environment (whatever
// root's caller set: the removal of the user's override took root's whole environ), shares root's
// session or terminal or standard input, or can see a key of root's session keyring; and a way of
// starting one whose environment is not the one builder's.
TEST(ProgramsOfTheUser, NoneTakesAnythingOfRootsWhicheverWayItStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  RootsOwn roots;
  ASSERT_GT(roots.key, 0) << "no key for the case: " << std::strerror(errno);
  qartest::QarLogCapture log;
  const fs::path programs = qartest::scratch("user-programs/bin");
  fs::permissions(programs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path records = qartest::scratch("user-programs/records");
  fs::permissions(records, fs::perms::all);
  platform::ConsoleUser nobody;
  ASSERT_TRUE(platform::lookUpUser(65534, nobody));
  struct Way {
    const char* name;
    std::function<void(const std::string& program)> start;
    std::vector<std::string> handedOverDisplay;  // what its environment is built from
  };
  const std::vector<Way> ways = {
      {"the window", [](const std::string& program) { startWindow(program); }, {}},
      {"the desktop app",
       [](const std::string& program) {
         EXPECT_TRUE(launchAsConsoleUser(program, {"--mode=Qar"}, {"DISPLAY=:7"}));
       },
       {"DISPLAY=:7"}},
      {"the removal of the user's autostart override",
       [](const std::string& program) {
         qartest::AgentFixture agent;
         agent.writeOverride("[Desktop Entry]\nHidden=true\n");
         LaunchAgentSeams seams = agent.seams();
         seams.remover = program;
         loadHxaLaunchAgent(seams);
         EXPECT_FALSE(fs::exists(agent.override_)) << "the override was not removed";
       },
       {}},
  };
  for (size_t i = 0; i < ways.size(); ++i) {
    const Way& way = ways[i];
    SCOPED_TRACE(way.name);
    const std::string record = (records / ("record-" + std::to_string(i))).string();
    way.start(recorder(programs, record));
    const std::string text = waitForRecord(record);
    ASSERT_FALSE(text.empty()) << "the program did not run";
    std::istringstream lines(text);
    std::string line, pid;
    std::vector<std::string> environment;
    while (std::getline(lines, line)) {
      if (line.rfind("pid ", 0) == 0) pid = line.substr(4);
      if (line.rfind("env ", 0) == 0) environment.push_back(line.substr(4));
    }
    EXPECT_NE(text.find("uid 65534\n"), std::string::npos) << text;
    EXPECT_NE(text.find("session " + pid + " tty 0\n"), std::string::npos)
        << "not the leader of a session of its own, or with a terminal: " << text;
    EXPECT_NE(text.find("stdin /dev/null\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(roots.keyName), std::string::npos) << "root's key is within its reach";
    EXPECT_EQ(text.find("TRELL_ROOTS_OWN"), std::string::npos) << "root's environment: " << text;
    std::vector<std::string> built = platform::userEnvironment(nobody, way.handedOverDisplay);
    if (std::string(way.name) == "the window") {
      WindowUser user;
      std::string why;
      ASSERT_TRUE(windowUser({}, user, why)) << why;
      built = user.environment;
    }
    std::sort(built.begin(), built.end());
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment, built);
  }
}

}  // namespace
