/*
 * Runs real shell scripts through LaunchProcess and checks its return value, the exit status it
 * hands back, the log records and what the child receives. The fixture writes each script into a
 * folder under the test root, and the scripts report back through their exit status or through
 * files there. For the calls that must not wait, HeldProgram supplies a script that stays blocked
 * on a FIFO until the test releases it, so a call that waits shows up as a long delay.
 */
#include "trellutils/process_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/root_prefix.h"
#include "tests/support/log_capture.h"

namespace {

class ProcessUtilsTest : public ::testing::Test {
 protected:
  // The parent is made before the folder inside it. The mkdir results are ignored because both may
  // exist already; nothing removes the folder afterwards, so files of earlier tests can still be
  // in it.
  void SetUp() override {
    dir = platform::underRoot("/proc_test");
    mkdir(platform::rootPrefix().c_str(), 0755);
    mkdir(dir.c_str(), 0755);
  }
  // The temporary stream is closed at the end of its statement, before the script is launched;
  // Linux refuses to execute a file that is still open for writing. chmod sets the exact mode,
  // whatever the umask.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir;
};

// A program that ends only when let go (or after a minute): a call that waits for it to end
// takes that minute, however quickly or slowly the machine runs.
class HeldProgram {
 public:
  // A marker left from an earlier run would make letGo believe that the program had already ended,
  // so both files are cleared first.
  explicit HeldProgram(const std::string& dir) : gate(dir + "/gate"), marker(dir + "/ended") {
    unlink(gate.c_str());
    unlink(marker.c_str());
    mkfifo(gate.c_str(), 0600);
  }
  ~HeldProgram() {
    letGo();
    unlink(gate.c_str());
  }
  // head blocks on the FIFO until a byte arrives, and timeout caps that at a minute. The marker is
  // touched after head is gone and just before the script exits with the given status.
  std::string body(int status) const {
    return "timeout 60 head -c1 " + gate + " >/dev/null; touch " + marker + "; exit " +
           std::to_string(status);
  }
  // Lets the program end and waits until it has, so that nothing of it outlives the test.
  void letGo() {
    // Tests call this themselves and the destructor calls it again; the second call must not wait
    // or write another byte.
    if (done) return;
    done = true;
    // Read-write does not block on a FIFO; the byte stays in it until the program reads it.
    int fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || write(fd, "g", 1) != 1) ADD_FAILURE() << "cannot let the program go";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the program did not end";
    // Closed only after the wait: when the last descriptor of a FIFO closes, unread bytes are
    // dropped, and a program that had not opened it yet would miss its byte.
    if (fd >= 0) close(fd);
  }

 private:
  std::string gate, marker;
  bool done = false;
};

TEST_F(ProcessUtilsTest, ExitStatusesAreHandedBack) {
  struct {
    std::string body;
    // A child killed by a signal is reported the way a shell does it, as 128 plus the signal
    // number, so SIGKILL gives 137.
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 128 + 9}};
  for (const auto& c : cases) {
    std::string path = script("status.sh", c.body);
    int status = -12345;
    EXPECT_TRUE(trell::ProcessUtils::LaunchProcess(path, {}, true, &status, false, nullptr))
        << c.body;
    EXPECT_EQ(status, c.status) << c.body;
  }
}

TEST_F(ProcessUtilsTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  std::string out = dir + "/args.out";
  std::string path = script("args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out);
  // Each argument would change if a shell parsed it: split at the space, run as a command, cut at
  // the semicolon or stripped of its quotes. The touch would also leave a file behind, which is
  // checked below.
  std::vector<std::string> args = {"plain", "two words", "$(touch " + dir + "/pwned)", "a;b|c",
                                   "'quoted'"};
  trelltest::CaptureLogger log;
  int status = -1;
  ASSERT_TRUE(trell::ProcessUtils::LaunchProcess(path, args, true, &status, false, &log));
  EXPECT_EQ(status, 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "plain\ntwo words\n$(touch " + dir + "/pwned)\na;b|c\n'quoted'\n");
  EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
  EXPECT_EQ(log.count("Launch Process at path " + path, 20), 1u);
  // Argument numbers in the log start at 0, so number 1 is the second one.
  EXPECT_EQ(log.count("Launch Process With Arg 1 : two words", 20), 1u);
  EXPECT_EQ(log.count("Launch Process With Task ", 30), 1u);
}

TEST_F(ProcessUtilsTest, EmptyArgumentListLogsNoArgumentLine) {
  trelltest::CaptureLogger log;
  int status = -1;
  ASSERT_TRUE(trell::ProcessUtils::LaunchProcess(script("noargs.sh", "exit 0"), {}, true, &status,
                                                 false, &log));
  EXPECT_EQ(log.all().find("With Arg"), std::string::npos);
}

// A file that cannot be executed must be a plain false, never an exception or a crash.
TEST_F(ProcessUtilsTest, WhatCannotBeStartedIsFalse) {
  std::string notExec = script("plain.sh", "exit 0", 0644);
  std::string badInterp = dir + "/bad_interp.sh";
  std::ofstream(badInterp) << "#!/nonexistent/interpreter\n";
  chmod(badInterp.c_str(), 0755);
  struct {
    const char* name;
    std::string path;
  } cases[] = {{"not executable", notExec},
               {"a folder", dir},
               {"missing interpreter", badInterp},
               {"empty path", ""},
               {"missing file", dir + "/missing"}};
  for (const auto& c : cases) {
    trelltest::CaptureLogger log;
    // A value no launch produces, to show that a failed start leaves the caller's status
    // untouched.
    int status = -777;
    EXPECT_FALSE(trell::ProcessUtils::LaunchProcess(c.path, {"x"}, true, &status, false, &log))
        << c.name;
    EXPECT_EQ(status, -777) << c.name;
  }
  trelltest::CaptureLogger log;
  EXPECT_FALSE(trell::ProcessUtils::LaunchProcess(dir + "/missing", {}, true, nullptr, true, &log));
  EXPECT_TRUE(log.snapshot().empty()) << "a missing path writes no record";
}

TEST_F(ProcessUtilsTest, ChildInheritsNoStrayDescriptors) {
  std::string file = dir + "/leak";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  // A fixed number lets the script look for the descriptor by name. dup2 clears close-on-exec on
  // the copy, so it would survive exec unless the launcher closes it.
  ASSERT_EQ(dup2(fd, 57), 57);
  std::string path = script("fds.sh", "[ -e /proc/$$/fd/57 ] && exit 1; exit 0");
  int status = -1;
  ASSERT_TRUE(trell::ProcessUtils::LaunchProcess(path, {}, true, &status, false, nullptr));
  EXPECT_EQ(status, 0) << "descriptor 57 leaked into the child";
  close(57);
  close(fd);
}

// An application brought to the front is opened and left running; the wait flag
// plays no part, so the caller never blocks on it.
TEST_F(ProcessUtilsTest, BringToFrontNeverWaits) {
  trelltest::CaptureLogger log;
  HeldProgram held(dir);
  int status = -5;
  auto start = std::chrono::steady_clock::now();
  // Waiting is asked for as well, and must be ignored: the script's status 4 never arrives and
  // status keeps its -5.
  EXPECT_TRUE(trell::ProcessUtils::LaunchProcess(script("front.sh", held.body(4)), {}, true,
                                                 &status, true, &log));
  // Half of the minute the held program can last: a call that waits for it takes about 60 seconds
  // and fails, while a slow machine still has ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "bringing an application to the front waited for it to end";
  EXPECT_EQ(status, -5);
  held.letGo();
}

TEST_F(ProcessUtilsTest, WithoutWaitingTheCallReturnsAtOnce) {
  HeldProgram held(dir);
  std::string path = script("slow.sh", held.body(0));
  int status = -5;
  auto start = std::chrono::steady_clock::now();
  // Here the wait flag alone is off, without bringing anything to the front. Success means only
  // that the program was started, so status is not written.
  EXPECT_TRUE(trell::ProcessUtils::LaunchProcess(path, {}, false, &status, false, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(status, -5);
  held.letGo();
}

}  // namespace
