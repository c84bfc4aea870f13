// The benchmark's driver run as a process: every failure must say why on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"

extern char** environ;

namespace {

struct DriverRun {
  int status = -1;
  std::string err;
};

DriverRun runDriver(const std::vector<std::string>& args, const std::string& scratch) {
  std::vector<std::string> argv{DLE_FETCH_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string errFile = scratch + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  DriverRun r;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.err = trelltest::readAll(errFile);
  return r;
}

// Catches: a failed download reported by the exit status alone, with nothing said about why.
TEST(BenchDriver, FailuresPrintTheEnginesLastError) {
  dletest::TempDir out;
  // A port nothing listens on: the start fails on the size request.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/f.bin";
  struct Case {
    std::string url;
    const char* stage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/f.bin", "init failed", "error -4 "},
      {closed, "start failed", "error -45 "},
  };
  for (const Case& c : cases) {
    const DriverRun r = runDriver({c.url, out.path(), "f.bin", "2", "65536"}, out.path());
    EXPECT_EQ(1, r.status) << c.url;
    EXPECT_NE(std::string::npos, r.err.find(c.stage)) << c.url << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.error)) << c.url << ": " << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("no error recorded")) << c.url << ": " << r.err;
  }
}

// Catches: the driver failing, or talking, when the download works.
TEST(BenchDriver, SuccessIsQuiet) {
  dletest::TempDir www;
  dletest::TempDir out;
  const std::string body = enginetest::randomBytes(300000, 3);
  testsupport::writeFile(www.file("f.bin"), body);
  enginetest::RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  const DriverRun r =
      runDriver({nginx.url("f.bin"), out.path(), "f.bin", "2", "65536"}, out.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(trelltest::readAll(out.file("f.bin")) == body);
}

}  // namespace
