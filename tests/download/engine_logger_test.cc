// The engine logger with its real log file target.
#include "download/engine_logger.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "download/file_utils.h"
#include "platform/root_prefix.h"
#include "tests/download/test_support.h"

using namespace dle;
namespace fs = std::filesystem;

namespace {

std::string logFilePath() {
  std::string home;
  consoleUserHomeFolder(home);
  return engineLogFolder(home) + "/DLM.log";
}

TEST(EngineLogger, WritesInfoAndAboveIntoDlmLog) {
  trell::Logger* logger = getEngineLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(getEngineLogger(), logger);  // set up once
  EXPECT_EQ(logger->getChannel(), "ZUR");
  logger->info("engine logger info line %d", 41);
  logger->trace("engine logger trace line");
  logger->error("", "engine logger error line");
  std::string text = dletest::readWholeFile(logFilePath());
  EXPECT_NE(text.find("engine logger info line 41"), std::string::npos) << logFilePath();
  EXPECT_NE(text.find("engine logger error line"), std::string::npos);
  // the threshold is INFO
  EXPECT_EQ(text.find("engine logger trace line"), std::string::npos);
}

TEST(EngineLogger, SetsUpAgainAfterTearDown) {
  getEngineLogger()->info("before tear-down");
  tearDownEngineLogger();
  tearDownEngineLogger();  // a second tear-down does nothing
  trell::Logger* again = getEngineLogger();
  ASSERT_NE(again, nullptr);
  again->info("after tear-down");
  std::string text = dletest::readWholeFile(logFilePath());
  EXPECT_NE(text.find("before tear-down"), std::string::npos);
  EXPECT_NE(text.find("after tear-down"), std::string::npos);
}

// Root working for a console user logs into that user's home, in folders the user owns.
TEST(EngineLogger, RootWritesIntoTheConsoleUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = getpwuid(65534);
  if (!pw) GTEST_SKIP() << "no user 65534 here";
  const std::string home = platform::underRoot(pw->pw_dir);
  const std::string folder = engineLogFolder(home);
  // The logger is process-wide and already set up here, so a fresh process does the work.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("SUDO_UID", "65534", 1);
    tearDownEngineLogger();
    getEngineLogger()->info("console user line");
    tearDownEngineLogger();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(dletest::readWholeFile(folder + "/DLM.log").find("console user line"),
            std::string::npos);
  std::string path = home + "/Library/Logs";
  for (const char* part : {"Nimbrel", "Hxa", "TovinDownload"}) {
    path += std::string("/") + part;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_mode & 0002, 0u) << path;  // handed over, never world-writable
  }
}

}  // namespace
