// The installer program beside what the console user puts in its own folders: a FIFO or a
// sparse file at a log's name, a home that is not there. Root runs as user 65534's elevation;
// that user shapes its files as it likes before the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

using e2e::pki;

constexpr uid_t kUser = 65534;
// The log files' roll-over size.
constexpr uintmax_t kRollOverSize = 10 * 1024 * 1024;

std::string caseRoot(const std::string& name) {
  return trelltest::freshScratch("/tmp", "cases/" + name).string();
}

// Runs `body` as the console user, as that user would act on its own files.
bool asTheUser(const std::function<bool()>& body) { return e2e::asUser(kUser, body); }

struct LogName {
  const char* name;
  const char* folder;  // below the user's logs folder
};
constexpr LogName kLogs[] = {
    {"Hxa.log", "/Nimbrel/Hxa"},
    {"DLM.log", "/Nimbrel/Hxa/TovinDownload"},
    {"Marlo.log", ""},
};

std::string logsFolder(const Installation& run) {
  return run.root + "/nonexistent/.local/state/log";
}

// Waits (bounded) until the run that starts now is under way and its standard error holds
// `text`; false when it never said so.
bool waitForStandardError(Installation& run, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  bool started = false;
  while (std::chrono::steady_clock::now() < until) {
    const bool running = run.installer() > 0;
    if (started && !running) return false;
    started = started || running;
    if (started &&
        trelltest::readAll(run.root + "/installer.stderr").find(text) != std::string::npos)
      return run.installer() > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Catches: a FIFO the user made at a log's name holding every root run in its open for ever
// (with the install lock held, and deaf to SIGTERM), instead of a run without that log. Each run
// ends as it would have, says why on standard error, and a SIGTERM while the FIFO sits there
// ends it as cancelled within seconds.
TEST(EndToEnd, AFifoAtALogsNameMeansARunWithoutThatLog) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("FifoLogs"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::vector<std::string> console = run.consoleUser(kUser, kUser);
  ASSERT_TRUE(run.error.empty()) << run.error;
  const e2e::RunResult first = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
  ASSERT_EQ(first.exitCode, 0) << first.stderrText;
  for (const LogName& log : kLogs) {
    SCOPED_TRACE(log.name);
    const std::string path = logsFolder(run) + log.folder + "/" + log.name;
    ASSERT_TRUE(fs::is_regular_file(path)) << "the first run wrote no " << path;
    ASSERT_TRUE(
        asTheUser([&] { return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0666) == 0; }));
    const std::string why = "The log " + path + " is not used: it is a FIFO";

    const e2e::RunResult plain = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
    EXPECT_EQ(plain.exitCode, 0) << plain.stderrText;
    EXPECT_NE(plain.stderrText.find(why), std::string::npos) << plain.stderrText;
    // Its usual time, with room for a machine busier than during the first run.
    EXPECT_LT(plain.seconds, 3 * first.seconds + 60) << "the first run took " << first.seconds;

    // What the run above said is no word of the next one's.
    ::unlink((run.root + "/installer.stderr").c_str());
    std::atomic<bool> sent{false};
    std::chrono::steady_clock::time_point sentAt;
    std::thread service([&] {
      if (!waitForStandardError(run, why)) return;
      sentAt = std::chrono::steady_clock::now();
      sent = run.signalInstallerAlone(SIGTERM);
    });
    const e2e::RunResult stopped = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
    service.join();
    ASSERT_TRUE(sent.load()) << "the run never said it skipped its log: " << stopped.stderrText;
    const double afterSignal =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count();
    EXPECT_EQ(stopped.exitCode, 215) << stopped.stderrText;
    EXPECT_LT(afterSignal, 60.0);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path))) << "the user's FIFO was replaced";
    ASSERT_TRUE(asTheUser([&] { return unlink(path.c_str()) == 0; }));
  }
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a log the user made sparse (its size costs them nothing) copied whole by root at the
// roll-over, gigabytes of root's blocks in the user's folder at every run. The small case comes
// first: a run that copies stops the test before the large one.
TEST(EndToEnd, SparseLogsAreStartedAfreshNeverCopied) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("SparseLogs"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::vector<std::string> console = run.consoleUser(kUser, kUser);
  ASSERT_TRUE(run.error.empty()) << run.error;
  const e2e::RunResult first = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
  ASSERT_EQ(first.exitCode, 0) << first.stderrText;
  for (const off_t size : {off_t(64) << 20, off_t(8) << 30}) {
    SCOPED_TRACE(size);
    for (const LogName& log : kLogs) {
      const std::string path = logsFolder(run) + log.folder + "/" + log.name;
      ASSERT_TRUE(asTheUser([&] { return truncate(path.c_str(), size) == 0; })) << path;
    }
    const e2e::RunResult result = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    uintmax_t blocks = 0;
    std::vector<std::string> large;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(logsFolder(run), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      blocks += static_cast<uintmax_t>(st.st_blocks) * 512;
      if (static_cast<uintmax_t>(st.st_size) > kRollOverSize) large.push_back(it->path());
    }
    ASSERT_EQ(large, std::vector<std::string>()) << "files past the roll-over size";
    ASSERT_LT(blocks, kRollOverSize) << "the logs folder holds that many bytes on disk";
    for (const LogName& log : kLogs) {
      const std::string text = trelltest::readAll(logsFolder(run) + log.folder + "/" + log.name);
      EXPECT_NE(text.find("started afresh without a copy"), std::string::npos) << log.name;
    }
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: root making the missing home of the user it runs for (a system account's home is
// absent on purpose) and handing it to that user, to put its logs and settings there.
TEST(EndToEnd, AMissingHomeIsNotMade) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("MissingHome"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::vector<std::string> console = run.consoleUser(kUser, kUser);
  ASSERT_TRUE(run.error.empty()) << run.error;
  const std::string home = run.root + "/nonexistent";
  fs::remove_all(home);
  const e2e::RunResult result = run.run({"--mode=silent"}, e2e::kPatience, nullptr, console);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_FALSE(trelltest::exists(home)) << "the home was made";
  EXPECT_NE(result.stderrText.find("The console user's home " + home +
                                   " does not exist: its logs and settings are skipped"),
            std::string::npos)
      << result.stderrText;
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace
