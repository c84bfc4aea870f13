// Where a started program's standard streams go, and how a tool's run ends.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/run_tool.h"
#include "tests/support/test_files.h"

namespace {

// Runs a shell line with its output sent to a new file and its errors there or to nothing; the
// file's text afterwards.
std::string outputOf(const std::string& line, bool errorsToOutput, int& exitStatus) {
  std::string file = trelltest::freshScratch("/tmp/trell-process-test", "process") / "out.txt";
  int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  platform::ChildStreams streams;
  streams.inputFromNull = true;
  streams.outputTo = out;
  streams.errorsToOutput = errorsToOutput;
  streams.errorsToNull = !errorsToOutput;
  pid_t pid = -1;
  int error = 0;
  EXPECT_TRUE(platform::spawnProcess("/bin/sh", {"-c", line}, streams, pid, error)) << error;
  close(out);
  exitStatus = -1;
  EXPECT_TRUE(platform::waitForProcess(pid, exitStatus));
  return trelltest::readAll(file);
}

TEST(SpawnProcess, StandardErrorJoinsTheOutputOnlyWhenAsked) {
  int status = -1;
  EXPECT_EQ(outputOf("echo out; echo err >&2; exit 3", true, status), "out\nerr\n");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(outputOf("echo out; echo err >&2", false, status), "out\n");
  EXPECT_EQ(status, 0);
}

TEST(SpawnProcess, AMissingProgramIsAnErrorWithoutAChild) {
  pid_t pid = 0;
  int error = 0;
  EXPECT_FALSE(platform::spawnProcess("/nonexistent/program", {}, pid, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(pid, -1);
}

// Catches: a tool's run (the signer check) that a cancelled run waits out to its own end or its
// deadline, with its output captured or not.
TEST(RunTool, AStopEndsTheToolAtOnce) {
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "output captured" : "output inherited");
    const std::string started =
        trelltest::freshScratch("/tmp/trell-process-test", "tool") / "started";
    platform::ToolOptions options;
    options.captureOutput = capture;
    options.timeout = std::chrono::seconds(600);
    // Stopped once it runs, as a cancel comes while the signer tool checks.
    options.stop = [&started] { return access(started.c_str(), F_OK) == 0; };
    const auto began = std::chrono::steady_clock::now();
    const platform::ToolRun run =
        platform::runTool("/bin/sh", {"-c", ": > '" + started + "'; exec sleep 300"}, options);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.exited);
    // The tool's 300 s and the deadline are far off; a busy machine's delay is not.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  }
}

}  // namespace

// The start as another user: the child runs with that user's ids only, its output where asked,
// and a program that cannot start reports its errno.
TEST(SpawnAsUser, DropsToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string file = trelltest::freshScratch("/tmp/trell-process-test", "asuser") / "ids.txt";
  int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(out, 0);
  platform::UserChild user;
  user.uid = user.gid = 65534;
  user.environment = {"HOME=/home/nobody-test"};
  user.outputTo = out;
  pid_t pid = -1;
  int error = 0;
  ASSERT_TRUE(platform::spawnAsUser(
      "/bin/sh", {"-c", "id -u; id -g; id -G; ls /proc/self/fd; echo $HOME"}, user, pid, error))
      << error;
  close(out);
  int status = -1;
  ASSERT_TRUE(platform::waitForProcess(pid, status));
  EXPECT_EQ(status, 0);
  std::string text = trelltest::readAll(file);
  EXPECT_EQ(text.substr(0, text.find("\n0\n1\n2\n")), "65534\n65534\n65534")
      << "the child kept root's ids or groups: " << text;
  EXPECT_NE(text.find("\n0\n1\n2\n"), std::string::npos) << "descriptors leaked: " << text;
  EXPECT_NE(text.find("\n/home/nobody-test\n"), std::string::npos) << "HOME left as ours: " << text;

  user.outputTo = -1;
  EXPECT_FALSE(platform::spawnAsUser("/nonexistent/program", {}, user, pid, error));
  EXPECT_EQ(error, ENOENT);
  // Executable by root only: exec as the user fails and is reported, nothing runs as root.
  std::string rootOnly = trelltest::freshScratch("/tmp/trell-process-test", "rootonly") / "p.sh";
  {
    int fd = open(rootOnly.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0);
    const char script[] = "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(write(fd, script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
    close(fd);
  }
  EXPECT_FALSE(platform::spawnAsUser(rootOnly, {}, user, pid, error));
  EXPECT_EQ(error, EACCES);
}

// Catches: a later folder preferred to an earlier one, a file that is not executable taken, an
// empty entry read as the current folder, and a missing program answered with a path.
TEST(FindProgram, FirstExecutableInTheListedFolders) {
  const std::string top = trelltest::freshScratch("/tmp/trell-process-test", "find").string();
  for (const char* dir : {"/a", "/b", "/c"}) ASSERT_EQ(mkdir((top + dir).c_str(), 0755), 0);
  auto make = [&](const std::string& path, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  make(top + "/a/tool", 0644);  // not executable
  make(top + "/b/tool", 0755);
  make(top + "/c/tool", 0755);
  const std::string a = top + "/a", b = top + "/b", c = top + "/c";
  struct Case {
    std::string folders;
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {a + ":" + b + ":" + c, "tool", b + "/tool"},
      {c + ":" + b, "tool", c + "/tool"},
      {"::" + a + "::" + c + ":", "tool", c + "/tool"},
      {a, "tool", ""},
      {b + ":" + c, "other", ""},
      {"", "tool", ""},
  };
  for (const Case& k : cases)
    EXPECT_EQ(platform::findProgram(k.program, k.folders), k.expected) << k.folders;
}
