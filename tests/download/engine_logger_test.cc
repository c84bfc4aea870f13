// The engine logger with its real log file target.
#include "download/engine_logger.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "download/file_utils.h"
#include "platform/root_prefix.h"
#include "tests/download/engine_support.h"
#include "tests/download/test_support.h"
#include "tests/support/planted_links.h"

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
  std::string text = trelltest::readAll(logFilePath());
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
  std::string text = trelltest::readAll(logFilePath());
  EXPECT_NE(text.find("before tear-down"), std::string::npos);
  EXPECT_NE(text.find("after tear-down"), std::string::npos);
}

// Catches: passwords and tokens of a download URL written to the log whole, and a line break
// in a URL forging a log line of its own.
TEST(EngineLogger, UrlsAreLoggedWithoutSecretsOrLineBreaks) {
  getEngineLogger();
  ASSERT_EQ(truncate(logFilePath().c_str(), 0), 0);  // earlier runs' lines
  dletest::TempDir www;
  dletest::TempDir out;
  testsupport::writeFile(www.file("f.bin"), std::string(4096, 'x'));
  enginetest::RangeNginx nginx(www.path());
  ASSERT_TRUE(nginx.ready) << nginx.error();
  const std::string hostPort = "127.0.0.1:" + std::to_string(nginx.port);
  struct Case {
    std::string url;
    std::string logged;
    bool completes;
  } cases[] = {
      {"http://user:PASSWORDONE@" + hostPort + "/f.bin", "http://***@" + hostPort + "/f.bin", true},
      {"http://" + hostPort + "/f.bin?token=TOKENONE&x=1", "http://" + hostPort + "/f.bin?***",
       true},
      {"http://u:PASSWORDTWO@" + hostPort + "/f.bin?sig=TOKENTWO#FRAGMENT",
       "http://***@" + hostPort + "/f.bin?***", true},
      {"http://" + hostPort + "/f.bin\n12/06/26 11:45:34:087 | [ERROR] | FORGEDLINE",
       "http://" + hostPort + "/f.bin\\n12/06/26", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    enginetest::Download d;
    if (d.init(c.url, out.path(), "f" + std::to_string(++n) + ".bin") == 0 && c.completes) {
      ASSERT_EQ(0, dle::startFileDownloader(d.handle));
      ASSERT_TRUE(d.recorder.waitEnd(std::chrono::seconds(60)));
      EXPECT_TRUE(d.recorder.completed()) << d.lastError().errorMessage;
      dle::stopFileDownloader(d.handle);
    }
  }
  const std::string text = trelltest::readAll(logFilePath());
  for (const char* secret : {"PASSWORDONE", "PASSWORDTWO", "TOKENONE", "TOKENTWO", "FRAGMENT"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  for (const auto& c : cases) {
    EXPECT_NE(text.find("The file to be downloaded is " + c.logged), std::string::npos) << c.logged;
    if (c.completes) {
      EXPECT_NE(text.find("File download complete: " + c.logged + " size: 4096 Bytes"),
                std::string::npos)
          << c.logged;
    }
  }
  // No line of the file begins with the forged record.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("12/06/26 11:45:34:087 | [ERROR] | FORGEDLINE", 0), 0u) << line;
}

// Catches: root making the console user's missing home for its download log.
TEST(EngineLogger, AnotherUsersMissingHomeIsNotMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = platform::underRoot("/missing-home");
  std::filesystem::remove_all(home);
  LogFolderOwner owner;
  owner.known = true;
  owner.uid = 65534;
  owner.gid = 65534;
  EXPECT_FALSE(prepareEngineLogFolder(home, owner));
  EXPECT_FALSE(std::filesystem::exists(home));
}

// Root working for a console user logs into that user's home, in folders the user owns.
TEST(EngineLogger, RootWritesIntoTheConsoleUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = getpwuid(65534);
  if (!pw) GTEST_SKIP() << "no user 65534 here";
  const std::string home = platform::underRoot(pw->pw_dir);
  const std::string folder = engineLogFolder(home);
  // The user's home is there, as on a machine where it logs in.
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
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
  EXPECT_NE(trelltest::readAll(folder + "/DLM.log").find("console user line"), std::string::npos);
  std::string path = home + "/.local/state/log";
  for (const char* part : {"Nimbrel", "Hxa", "TovinDownload"}) {
    path += std::string("/") + part;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_mode & 0002, 0u) << path;  // handed over, never world-writable
  }
}

// Catches: root following a link that the console user planted anywhere in the engine's log
// folder chain, creating a log in a folder of root's or appending to a file of root's there.
TEST(EngineLogger, PlantedLinkInTheLogFolderChainIsNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  if (!getpwuid(65534)) GTEST_SKIP() << "no user 65534 here";
  const std::string home = platform::underRoot(getpwuid(65534)->pw_dir);
  // The engine's folder follows the table of special folders like every other log.
  ASSERT_EQ(engineLogFolder(home), home + "/.local/state/log/Nimbrel/Hxa/TovinDownload");
  trelltest::expectPlantedLinksNotFollowed(home, engineLogFolder(home).substr(home.size() + 1),
                                           "DLM.log", [] {
                                             tearDownEngineLogger();
                                             getEngineLogger()->info("planted-link line");
                                             tearDownEngineLogger();
                                           });
}

}  // namespace
