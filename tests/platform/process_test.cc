// Where a started program's standard streams go.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace
