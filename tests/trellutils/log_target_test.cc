#include "trellutils/log_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc_paths.h"
#include "platform/root_prefix.h"
#include "tests/support/child_process.h"
#include "tests/support/full_set_table.h"
#include "tests/support/planted_links.h"
#include "tests/support/test_files.h"
#include "trellutils/log_file_lock.h"
#include "trellutils/logger.h"
#include "trellutils/logging_core.h"

namespace fs = std::filesystem;
using trell::LoggingCore;
using trell::LogTargetDefault;

namespace {

using trelltest::readAll;

std::vector<std::string> lines(const std::string& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Everything a line carries after the thread-id column.
std::string messageOf(const std::string& line) {
  size_t pos = 0;
  for (int i = 0; i < 9; ++i) {
    pos = line.find(" | ", pos);
    if (pos == std::string::npos) return "<malformed>";
    pos += 3;
  }
  return line.substr(pos);
}

// A fresh folder under the test root for each test.
std::string freshFolder(const std::string& name) {
  std::string dir = platform::underRoot("/var/log/trelltest/" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class Target : public LogTargetDefault {
 public:
  using LogTargetDefault::LogTargetDefault;
  void setThreadIdColumn(bool on) { logThreadId = on; }
  int lockId() const { return fileLock ? fileLock->id() : -1; }
};

// A channel name nobody else uses in this process.
std::string uniqueChannel() {
  static int n = 0;
  return "LT" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

void dispatch(const std::string& channel, int level, uint64_t timeMs, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void dispatch(const std::string& channel, int level, uint64_t timeMs, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LoggingCore::instance()->dispatch(channel.c_str(), level, "ctx", "area", "prod", "comp", "cat",
                                    "sub", fmt, args, timeMs);
  va_end(args);
}

struct Registered {
  std::string channel = uniqueChannel();
  Target target{channel.c_str()};
  std::string file;
  Registered(const std::string& folder, const char* name = "T.log") {
    EXPECT_TRUE(target.setLogFile(name, folder.c_str()));
    target.setLevel(30);
    EXPECT_TRUE(LoggingCore::instance()->addTarget(&target));
    file = folder + "/" + name;
  }
  ~Registered() { LoggingCore::instance()->removeTarget(&target); }
};

class LogTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string defaultFolder;
    ASSERT_TRUE(trell::getDefaultLogFolder(defaultFolder));
    for (const char* f : {"T.trace", "T.debug", "jyz.trace", "jyz.debug"}) {
      fs::remove_all(defaultFolder + "/" + f);
    }
  }
};

// 2026-12-06 11:45:34.087 UTC
constexpr uint64_t kStampMs = 1796557534087ull;

}  // namespace

TEST_F(LogTargetTest, LineFormatIsExact) {
  Registered r(freshFolder("format"));
  dispatch(r.channel, 30, kStampMs, "hello %d %s", 42, "x");
  r.target.setThreadIdColumn(false);
  dispatch(r.channel, 50, kStampMs + 1, "second");
  auto got = lines(r.file);
  ASSERT_EQ(got.size(), 2u);
  std::string tid = std::to_string(gettid());
  EXPECT_EQ(got[0], "12/06/26 11:45:34:087 | [INFO] | ctx | area | prod | comp | cat | sub | " +
                        tid + " | hello 42 x");
  // Without the thread id (older systems) the column stays, empty.
  EXPECT_EQ(got[1],
            "12/06/26 11:45:34:088 | [ERROR] | ctx | area | prod | comp | cat | sub |  | second");
}

TEST_F(LogTargetTest, LoggerColumnsAndNullCategory) {
  Registered r(freshFolder("columns"));
  trell::Logger logger(r.channel.c_str(), "Qar", nullptr, "Prod", "WorkflowManager");
  logger.warn(nullptr, "w %d", 1);
  logger.log(60, "C", nullptr, "f");
  auto got = lines(r.file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" | [WARN] | Qar |  | Prod | WorkflowManager |  |  | "), std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(" | [FATAL] | Qar |  | Prod | WorkflowManager | C |  | "),
            std::string::npos)
      << got[1];
}

TEST_F(LogTargetTest, LevelNames) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"}, {50, "ERROR"},
               {60, "FATAL"}, {70, "NONE"},  {35, "ALL"},  {0, "ALL"},   {-1, "ALL"}};
  for (const Case& c : cases) EXPECT_STREQ(trell::logLevelName(c.level), c.name) << c.level;
}

TEST_F(LogTargetTest, ThresholdIsInclusive) {
  Registered r(freshFolder("threshold"));
  dispatch(r.channel, 29, 0, "below");
  dispatch(r.channel, 30, 0, "at");
  dispatch(r.channel, 31, 0, "above");
  auto got = lines(r.file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageOf(got[0]), "at");
  EXPECT_NE(got[1].find("[ALL]"), std::string::npos);
}

TEST_F(LogTargetTest, TokenMasking) {
  struct Case {
    const char* text;
    bool masked;
  } cases[] = {
      {"token eyJhbGciOi.eyJzdWIi.sig", true},
      {"eyJ only, no dotted part", false},
      {"x.eyJ only after a dot", false},  // the search for ".eyJ" starts at the first "eyJ"
      {"a.eyJx.eyJy", true},
      {"plain", false},
  };
  for (const Case& c : cases) {
    Registered r(freshFolder("mask"));
    dispatch(r.channel, 50, 0, "%s", c.text);
    auto got = lines(r.file);
    ASSERT_EQ(got.size(), 1u);
    if (c.masked) {
      EXPECT_EQ(messageOf(got[0]), "Found access/device token. Log skipped.") << c.text;
      EXPECT_NE(got[0].find("[WARN]"), std::string::npos) << got[0];
    } else {
      EXPECT_EQ(messageOf(got[0]), c.text);
      EXPECT_NE(got[0].find("[ERROR]"), std::string::npos);
    }
  }
}

// Catches: outside text (a URL, a server's message, a pipe packet) forging whole log lines
// with a line break, or hiding text from a reader with terminal control sequences; and the line
// feeds some of the design's messages end with trailing the line as a literal "\n\n".
TEST_F(LogTargetTest, ControlCharactersAreEscapedSoNoLineCanBeForged) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"a\n12/06/26 11:45:34:087 | [ERROR] | forged",
       "a\\n12/06/26 11:45:34:087 | [ERROR] | forged"},
      {"cr\rlf\r\n", "cr\\rlf\\r"},
      {"*******************End****************\n\n", "*******************End****************"},
      {"inside\nand at the end\n", "inside\\nand at the end"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[2Jbell\x07"
       "del\x7f",
       "esc\\x1b[2Jbell\\x07del\\x7f"},
      {"utf-8 \xc3\xa9 stays", "utf-8 \xc3\xa9 stays"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    Registered r(freshFolder("escape"));
    dispatch(r.channel, 30, 0, "%s", c.text.c_str());
    LoggingCore::instance()->dispatchText(r.channel.c_str(), 30, "ctx", "area", "prod", "comp",
                                          "cat\nforged", "sub", c.text.c_str(), 0);
    auto got = lines(r.file);
    ASSERT_EQ(got.size(), 2u) << c.text;
    EXPECT_EQ(messageOf(got[0]), c.logged);
    EXPECT_EQ(messageOf(got[1]), c.logged);
    EXPECT_NE(got[1].find(" | cat\\nforged | "), std::string::npos) << got[1];
  }
}

// Catches: bytes 0x80-0xFF taken as they come: a C1 control (a terminal's CSI or OSC in one
// byte pair), a bidi override that shows a line backwards, a line separator, or bytes that are
// no UTF-8 at all reached the log from outside text (the window's output among it).
TEST_F(LogTargetTest, BytesThatAreNoPrintableUtf8AreEscaped) {
  struct Case {
    const char* what;
    std::string text;
    std::string logged;
  } cases[] = {
      {"C1 CSI",
       "a\xc2\x9b"
       "2Jb",
       "a\\xc2\\x9b2Jb"},
      {"C1 OSC",
       "\xc2\x9d"
       "0;title\xc2\x9c",
       "\\xc2\\x9d0;title\\xc2\\x9c"},
      {"right-to-left override",
       "file\xe2\x80\xae"
       "txt.exe",
       "file\\xe2\\x80\\xaetxt.exe"},
      {"first-strong isolate", "x\xe2\x81\xa8y", "x\\xe2\\x81\\xa8y"},
      {"line separator", "one\xe2\x80\xa8two", "one\\xe2\\x80\\xa8two"},
      {"zero-width space and BOM", "\xe2\x80\x8b\xef\xbb\xbf", "\\xe2\\x80\\x8b\\xef\\xbb\\xbf"},
      {"stray continuation byte", "a\x80z", "a\\x80z"},
      {"byte never in UTF-8", "\xff\xfe", "\\xff\\xfe"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut sequence at the end", "end\xe2\x82", "end\\xe2\\x82"},
      {"cut sequence before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
      {"printable UTF-8 stays", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0!",
       "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registered r(freshFolder("escape8"));
    dispatch(r.channel, 30, 0, "TrellWindow: %s", c.text.c_str());
    LoggingCore::instance()->dispatchText(r.channel.c_str(), 30, "ctx", "area", "prod", "comp",
                                          c.text.c_str(), "sub", c.text.c_str(), 0);
    auto got = lines(r.file);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(messageOf(got[0]), "TrellWindow: " + c.logged);
    EXPECT_EQ(messageOf(got[1]), c.logged);
    EXPECT_NE(got[1].find(" | " + c.logged + " | sub | "), std::string::npos) << got[1];
  }
}

TEST_F(LogTargetTest, FormattedTextIsCutRawTextIsNot) {
  Registered r(freshFolder("cut"));
  std::string big(5000, 'x');
  dispatch(r.channel, 30, 0, "%s", big.c_str());
  LoggingCore::instance()->dispatchText(r.channel.c_str(), 30, "", "", "", "", "", "", big.c_str(),
                                        0);
  auto got = lines(r.file);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageOf(got[0]).size(), 4094u);
  EXPECT_EQ(messageOf(got[1]), big);
}

TEST_F(LogTargetTest, SwitchFiles) {
  std::string folder;
  ASSERT_TRUE(trell::getDefaultLogFolder(folder));
  struct Case {
    std::vector<const char*> files;
    int asked;
    int expected;
  } cases[] = {
      {{}, 30, 30},
      {{"T.trace"}, 30, 10},
      {{"T.debug"}, 30, 20},
      {{"T.debug"}, 10, 10},
      {{"T.debug"}, 21, 20},
      {{"T.debug"}, 20, 20},
      {{"T.debug", "jyz.trace"}, 30, 20},  // the first switch found ends the search
      {{"T.debug", "jyz.trace"}, 10, 10},
      {{"jyz.trace"}, 50, 10},
      {{"jyz.debug"}, 30, 20},
      {{"jyz.debug"}, 20, 20},
      {{"T.trace", "T.debug"}, 30, 10},
  };
  for (const Case& c : cases) {
    for (const char* f : c.files) std::ofstream(folder + "/" + f) << "ignored";
    Target t("switch");
    ASSERT_TRUE(t.setLogFile("T.log", freshFolder("switch").c_str()));
    t.setLevel(c.asked);
    EXPECT_EQ(t.getLevel(), c.expected) << (c.files.empty() ? "" : c.files[0]) << " " << c.asked;
    for (const char* f : c.files) fs::remove(folder + "/" + f);
  }
  // A folder with a switch file's name is no switch.
  fs::create_directory(folder + "/T.trace");
  Target t("switch");
  ASSERT_TRUE(t.setLogFile("T.log", freshFolder("switch").c_str()));
  t.setLevel(30);
  EXPECT_EQ(t.getLevel(), 30);
  fs::remove(folder + "/T.trace");
}

TEST_F(LogTargetTest, SetLogFileRefusesNamesWithFolders) {
  Target t("names");
  EXPECT_FALSE(t.setLogFile("sub/T.log", freshFolder("names").c_str()));
  EXPECT_FALSE(t.open());  // a failed setLogFile disables the target
  EXPECT_FALSE(LoggingCore::instance()->addTarget(&t));
}

TEST_F(LogTargetTest, SetLogFileDefaultsAndMakesMissingFolder) {
  Target t("defaults");
  std::string defaultFolder;
  ASSERT_TRUE(trell::getDefaultLogFolder(defaultFolder));
  ASSERT_TRUE(t.setLogFile(nullptr, nullptr));
  EXPECT_EQ(t.getPath(), defaultFolder + "/Trell.log");
  EXPECT_EQ(t.getFileName(), "Trell.log");
  std::string nested = freshFolder("defaults") + "/Nimbrel/Hxa";
  ASSERT_TRUE(t.setLogFile("Hxa.log", nested.c_str()));
  EXPECT_EQ(t.getPath(), nested + "/Hxa.log");
  struct stat st;
  ASSERT_EQ(stat(t.getPath().c_str(), &st), 0);
  // Shared by every process of its owner; a file that stays root's is never writable by others.
  EXPECT_EQ(st.st_mode & 0777, st.st_uid == 0 ? 0644u : 0666u);
}

TEST_F(LogTargetTest, MovingAnOpenTargetMovesItsLock) {
  std::string first = freshFolder("movefirst");
  std::string second = freshFolder("movesecond");
  Target moving("move"), staying("move2");
  ASSERT_TRUE(moving.setLogFile("A.log", first.c_str()));
  ASSERT_TRUE(moving.open());
  ASSERT_TRUE(staying.setLogFile("B.log", second.c_str()));
  ASSERT_TRUE(staying.open());
  ASSERT_TRUE(moving.setLogFile("B.log", second.c_str()));
  EXPECT_EQ(moving.lockId(), staying.lockId());
  EXPECT_TRUE(moving.writeText(50, "", "", "", "", "", "", "moved", 0));
  auto got = lines(second + "/B.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0]), "moved");
  moving.close();
  staying.close();
}

TEST_F(LogTargetTest, PlantedSymlinkIsNotFollowed) {
  std::string folder = freshFolder("symlink");
  std::string victim = folder + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/T.log").c_str()), 0);
  Target t("symlink");
  EXPECT_FALSE(t.setLogFile("T.log", folder.c_str()));
  EXPECT_FALSE(LoggingCore::instance()->addTarget(&t));
  EXPECT_EQ(readAll(victim), "precious");
}

TEST_F(LogTargetTest, RollOverAtExactlyTenMiB) {
  for (int64_t size : {LogTargetDefault::kRollOverSize - 1, LogTargetDefault::kRollOverSize}) {
    std::string folder = freshFolder("roll");
    std::string log = folder + "/T.log";
    std::string content(static_cast<size_t>(size), 'r');
    std::ofstream(log, std::ios::binary) << content;
    Registered r(folder);  // open examines the size
    std::vector<fs::path> copies;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() != "T.log") copies.push_back(e.path());
    }
    if (size < LogTargetDefault::kRollOverSize) {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(size));
    } else {
      ASSERT_EQ(copies.size(), 1u);
      std::string copyName = copies[0].filename().string();
      // "T MM-DD-YYYY HH-MM-SS.log"
      EXPECT_EQ(copyName.size(), std::string("T 12-06-2026 11-45-34.log").size()) << copyName;
      EXPECT_EQ(copyName.rfind("T ", 0), 0u);
      EXPECT_EQ(copies[0].extension(), ".log");
      EXPECT_EQ(fs::file_size(copies[0]), static_cast<uintmax_t>(size));
      EXPECT_EQ(fs::file_size(log), 0u);
      dispatch(r.channel, 30, 0, "after");
      EXPECT_EQ(lines(log).size(), 1u);
    }
  }
}

TEST_F(LogTargetTest, FailedRollOverCopyKeepsTheLog) {
  std::string folder = freshFolder("rollfail");
  // The name fits, its dated copy's name does not: the copy fails.
  std::string name = std::string(240, 'n') + ".log";
  std::string log = folder + "/" + name;
  std::ofstream(log, std::ios::binary) << std::string(LogTargetDefault::kRollOverSize, 'r');
  Registered r(folder, name.c_str());
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(LogTargetDefault::kRollOverSize));
  int entries = 0;
  for (auto& e : fs::directory_iterator(folder)) entries += e.exists();
  EXPECT_EQ(entries, 1);
  dispatch(r.channel, 30, 0, "still logging");
  EXPECT_GT(fs::file_size(log), static_cast<uintmax_t>(LogTargetDefault::kRollOverSize));
}

TEST_F(LogTargetTest, RollOverNeverWritesThroughOrOverATakenName) {
  std::string folder = freshFolder("rolltaken");
  std::string log = folder + "/T.log";
  std::string content(LogTargetDefault::kRollOverSize, 'r');
  std::ofstream(log, std::ios::binary) << content;
  // Every copy name of the next minute is taken by a link to a file we must not touch.
  std::string victim = folder + "/victim";
  std::ofstream(victim) << "precious";
  time_t now = time(nullptr);
  for (int i = -2; i < 60; ++i) {
    time_t t = now + i;
    struct tm local;
    localtime_r(&t, &local);
    char copyName[64];
    strftime(copyName, sizeof(copyName), "T %m-%d-%Y %H-%M-%S.log", &local);
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/" + copyName).c_str()), 0);
  }
  Registered r(folder);
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(fs::file_size(log), 0u);
  int numbered = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    if (n.size() > 6 && n.compare(n.size() - 6, 6, " 2.log") == 0) {
      ++numbered;
      EXPECT_EQ(readAll(e.path().string()), content);
    }
  }
  EXPECT_EQ(numbered, 1);
}

// Catches: a FIFO at the log's name holding every root run in its open for ever, and a log
// written into whatever else a user put there: another user's file, a second name of a file
// of root's, a socket.
TEST_F(LogTargetTest, WhatAUserPutsAtTheLogsNameMeansNoLogNeverAWait) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  const std::string folder = freshFolder("planted");
  const std::string roots = freshFolder("planted-roots") + "/secret";
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"another user's file",
       [](const std::string& p) {
         std::ofstream(p) << "theirs\n";
         return chown(p.c_str(), 1, 1) == 0;
       }},
      {"a second name of root's file",
       [&](const std::string& p) { return link(roots.c_str(), p.c_str()) == 0; }},
      {"a socket",
       [](const std::string& p) {
         // Named through the folder's descriptor: a tree deep in /var/tmp gives paths longer
         // than a socket address holds.
         const size_t slash = p.rfind('/');
         const int folderFd = open(p.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folderFd,
                       p.substr(slash + 1).c_str());
         const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         close(fd);
         close(folderFd);
         return bound;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(roots) << "root's\n";
    const std::string log = folder + "/T.log";
    fs::remove_all(log);
    ASSERT_TRUE(c.plant(log));
    struct stat before {};
    ASSERT_EQ(lstat(log.c_str(), &before), 0);
    // In a child with a bound: an open that waits on the FIFO fails the case, not the binary.
    const int code = trelltest::boundedChild([&] {
      Target t(uniqueChannel().c_str());
      const bool set = t.setLogFile("T.log", folder.c_str());
      const bool added = LoggingCore::instance()->addTarget(&t);
      if (added) {
        t.writeText(50, "", "", "", "", "", "", "a line", 0);
        LoggingCore::instance()->removeTarget(&t);
      }
      return set || added ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "1: logged there, 142: the open waited";
    EXPECT_EQ(readAll(roots), "root's\n");
    struct stat after {};
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// Catches: a log whose size a user claimed (a sparse file costs them nothing) or that is far
// past the roll-over size copied whole beside it by root: gigabytes of disk per run. The sparse
// files under four times the roll-over size are the cases where sparseness alone decides.
TEST_F(LogTargetTest, ASizeNobodyWroteIsStartedAfreshNeverCopied) {
  const std::string folder = freshFolder("claimed");
  const std::string log = folder + "/T.log";
  constexpr int64_t kRoll = LogTargetDefault::kRollOverSize;
  const std::string neverWritten = ", most of them never written: started afresh without a copy";
  struct Case {
    const char* what;
    std::function<bool()> make;
    std::string said;  // the end of the line that says so
  } cases[] = {
      {"a sparse file of 64 MiB", [&] { return truncate(log.c_str(), 64LL << 20) == 0; },
       neverWritten},
      {"a sparse file just past the roll-over size",
       [&] { return truncate(log.c_str(), kRoll + 4096) == 0; }, neverWritten},
      {"a file past the roll-over size whose last quarter is a hole",
       [&] {
         std::ofstream(log, std::ios::binary) << std::string(3 * kRoll / 2, 'w');
         return truncate(log.c_str(), 2 * kRoll) == 0;
       },
       neverWritten},
      {"a dense file four times the roll-over size and more",
       [&] {
         std::ofstream(log, std::ios::binary) << std::string(4 * kRoll + 4096, 'd');
         return fs::file_size(log) > 4 * kRoll;
       },
       " bytes: started afresh without a copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
    { std::ofstream touch(log); }
    ASSERT_TRUE(c.make());
    {
      Registered r(folder);
      dispatch(r.channel, 30, 0, "after");
    }
    std::vector<std::string> others;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != "T.log") others.push_back(e.path().filename().string());
    // Stops at the first case that copies: the next would copy more.
    ASSERT_EQ(others, std::vector<std::string>()) << "a copy was made";
    EXPECT_LT(fs::file_size(log), 4096u);
    const auto got = lines(log);
    ASSERT_EQ(got.size(), 2u) << readAll(log);
    const std::string said = messageOf(got[0]);
    EXPECT_EQ(said.rfind("The log was ", 0), 0u) << got[0];
    EXPECT_TRUE(said.size() > c.said.size() &&
                said.compare(said.size() - c.said.size(), c.said.size(), c.said) == 0)
        << got[0];
    EXPECT_EQ(messageOf(got[1]), "after");
  }
}

// Catches: the partial copy of a run killed during its roll-over left beside the log for ever
// (no later run can tell it from a complete one).
TEST_F(LogTargetTest, ACopyAKilledRunLeftGoesWithTheNextRun) {
  const std::string folder = freshFolder("killedcopy");
  const std::string log = folder + "/T.log";
  const std::string content = trelltest::randomBytes(4 * LogTargetDefault::kRollOverSize, 7);
  std::ofstream(log, std::ios::binary) << content;
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  // Killed the moment its copy appears, long before a copy of 40 MiB is done.
  const pid_t run = fork();
  if (run == 0) {
    Target t("killed");
    t.setLogFile("T.log", folder.c_str());
    LoggingCore::instance()->addTarget(&t);
    _exit(0);
  }
  ASSERT_GT(run, 0);
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "no copy was started";
  kill(run, SIGKILL);
  waitpid(run, nullptr, 0);
  close(watch);
  {
    Registered next(folder);
    dispatch(next.channel, 30, 0, "next run");
  }
  int complete = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name == "T.log") continue;
    // Compared, not printed: 40 MiB of bytes would drown the report.
    EXPECT_TRUE(readAll(e.path()) == content) << name << " is not a complete copy";
    ++complete;
  }
  EXPECT_EQ(complete, 1);
  ASSERT_EQ(lines(log).size(), 1u);
}

TEST_F(LogTargetTest, RecordTimeDrivesTheHourlySizeCheck) {
  std::string folder = freshFolder("hourly");
  Registered r(folder);
  uint64_t nowMs = static_cast<uint64_t>(time(nullptr)) * 1000;
  // Grow the file past the limit behind the target's back.
  {
    std::ofstream grow(r.file, std::ios::binary | std::ios::app);
    grow << std::string(LogTargetDefault::kRollOverSize, 'g');
  }
  auto copies = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(folder)) n += e.path().filename() != "T.log";
    return n;
  };
  // A record from the past sets the clock back: no check at the next record.
  dispatch(r.channel, 30, nowMs - 7200 * 1000ull, "past");
  dispatch(r.channel, 30, nowMs, "now");
  EXPECT_EQ(copies(), 0);
  // An hour of record time later the size is examined again.
  dispatch(r.channel, 30, nowMs + 3600 * 1000ull, "an hour later");
  EXPECT_EQ(copies(), 0);  // the check runs before the line that follows
  dispatch(r.channel, 30, nowMs + 3601 * 1000ull, "rolled before this one");
  EXPECT_EQ(copies(), 1);
  auto got = lines(r.file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0]), "rolled before this one");
}

TEST_F(LogTargetTest, WritesBeforeOpenAndAfterCloseAreDropped) {
  std::string folder = freshFolder("closed");
  Target t("closed");
  ASSERT_TRUE(t.setLogFile("T.log", folder.c_str()));
  va_list none{};
  EXPECT_TRUE(t.writeText(50, "", "", "", "", "", "", "before open", 0));
  ASSERT_TRUE(t.open());
  EXPECT_TRUE(t.writeText(50, "", "", "", "", "", "", "while open", 0));
  ASSERT_TRUE(t.close());
  EXPECT_TRUE(t.writeText(50, "", "", "", "", "", "", "after close", 0));
  (void)none;
  auto got = lines(folder + "/T.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0]), "while open");
}

TEST(LogTargetFacts, ThreadIdColumnOnlyMissingOnOldMacOS) {
  struct Case {
    const char* system;
    int major, minor;
    bool wanted;
  } cases[] = {{"macOS", 10, 5, false}, {"macOS", 10, 4, false}, {"macOS", 10, 6, true},
               {"macOS", 11, 0, true},  {"Linux", 2, 4, true},   {"Linux", 6, 1, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(trell::wantsThreadIdColumn(c.system, c.major, c.minor), c.wanted)
        << c.system << " " << c.major << "." << c.minor;
  }
}

// --- the cross-process lock ---

namespace {

key_t keyOf(const std::string& p) { return platform::ipcKey(p, LogTargetDefault::kLockProjectId); }

// folder/name made afresh with a lock key no set uses yet: keys come from inode numbers, so a
// set left by a killed process elsewhere may already hold the key of a new file. Files whose key
// is taken are moved beside the folder, not deleted, so their inodes are not handed out again.
std::string fileWithFreeLockKey(const std::string& folder, const std::string& name) {
  const std::string file = folder + "/" + name;
  for (int i = 0; i < 64; ++i) {
    std::ofstream(file).close();
    if (semget(keyOf(file), 0, 0) < 0 && errno == ENOENT) return file;
    fs::rename(file, folder + ".taken-" + std::to_string(i));
  }
  ADD_FAILURE() << "no file under " << folder << " has a free lock key";
  return file;
}

// Waits for a child and returns its exit status (or -1).
int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(LogFileLockTest, SetIsRemovedByTheLastToDetach) {
  std::string file = fileWithFreeLockKey(freshFolder("lockset"), "k");
  {
    trell::LogFileLock a, b;
    ASSERT_TRUE(a.init(file.c_str(), 11));
    ASSERT_TRUE(b.init(file.c_str(), 11));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(semctl(a.id(), 0, GETVAL), 2);
    EXPECT_TRUE(a.detach());
    EXPECT_GE(semget(keyOf(file), 0, 0), 0);
  }
  EXPECT_LT(semget(keyOf(file), 0, 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(LogFileLockTest, AttachingNeverResetsAHeldLock) {
  std::string file = fileWithFreeLockKey(freshFolder("lockheld"), "k");
  trell::LogFileLock holder;
  ASSERT_TRUE(holder.init(file.c_str(), 11));
  ASSERT_TRUE(holder.acquire());
  pid_t pid = fork();
  if (pid == 0) {
    trell::LogFileLock other;
    bool attached = other.init(file.c_str(), 11);
    // The lock is held by the parent: it must stay taken.
    bool gotIt = attached && other.acquire(300);
    other.detach();
    _exit(attached ? (gotIt ? 2 : 0) : 1);
  }
  EXPECT_EQ(reap(pid), 0);
  EXPECT_TRUE(holder.release());
}

TEST(LogFileLockTest, AProcessDyingInsideAWriteDoesNotLeaveTheFileLocked) {
  std::string file = fileWithFreeLockKey(freshFolder("lockdeath"), "k");
  trell::LogFileLock mine;
  ASSERT_TRUE(mine.init(file.c_str(), 11));
  pid_t pid = fork();
  if (pid == 0) {
    trell::LogFileLock other;
    if (!other.init(file.c_str(), 11) || !other.acquire()) _exit(1);
    _exit(0);  // dies holding the lock
  }
  ASSERT_EQ(reap(pid), 0);
  auto start = std::chrono::steady_clock::now();
  // A lock left held would take the whole two minutes.
  EXPECT_TRUE(mine.acquire(120000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  mine.release();
  // The dead process never counted itself out: remove the set by hand.
  int id = mine.id();
  mine.detach();
  semctl(id, 0, IPC_RMID);
}

// Catches: root waiting on (and so dropping its lines behind) a lock set another user made
// first and holds, and root's own sets letting other users take the lock.
TEST(LogFileLockTest, RootNeverWaitsOnAnotherUsersSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be the other user's victim";
  const std::string folder = freshFolder("lockforeign");
  const std::string file = fileWithFreeLockKey(folder, "k");
  {
    trell::LogFileLock own;
    ASSERT_TRUE(own.init(file.c_str(), 11));
    struct semid_ds ds;
    ASSERT_EQ(semctl(own.id(), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0022, 0u) << std::oct << ds.sem_perm.mode;
    EXPECT_FALSE(own.foundForeignSet());
  }
  // The user makes the set first and takes its lock for good.
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const int id = semget(keyOf(file), 2, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) _exit(2);
    struct sembuf count = {0, 1, 0};
    _exit(semop(id, &count, 1) == 0 ? 0 : 3);  // the lock semaphore stays 0: taken
  }
  ASSERT_EQ(reap(pid), 0);
  const int squatted = semget(keyOf(file), 0, 0);
  ASSERT_GE(squatted, 0);
  {
    trell::LogFileLock mine;
    ASSERT_TRUE(mine.init(file.c_str(), 11));
    EXPECT_TRUE(mine.foundForeignSet());
    EXPECT_NE(mine.id(), squatted);
    const auto start = std::chrono::steady_clock::now();
    // Waiting on the other user's held set would take the whole two minutes.
    EXPECT_TRUE(mine.acquire(120000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    mine.release();
  }
  semctl(squatted, 0, IPC_RMID);
}

TEST(LogFileLockTest, WaitsAreBounded) {
  std::string file = fileWithFreeLockKey(freshFolder("lockbound"), "k");
  trell::LogFileLock a;
  ASSERT_TRUE(a.init(file.c_str(), 11));
  ASSERT_TRUE(a.acquire());
  pid_t pid = fork();
  if (pid == 0) {
    trell::LogFileLock b;
    if (!b.init(file.c_str(), 11)) _exit(1);
    bool gotIt = b.acquire(200);
    b.detach();
    _exit(gotIt ? 2 : 0);
  }
  EXPECT_EQ(reap(pid), 0);
  a.release();
}

namespace {

// Two processes write `kLines` long lines each into "T.log" in `folder`, with record times an
// hour apart so that every write examines the size: the file rolls over while the other process
// writes. What went wrong, in words; empty when every line is in the log or its roll-over copy,
// whole. `kids` learns the two writers' pids.
std::string twoWritersReport(const std::string& folder, pid_t (&kids)[2]) {
  constexpr int kLines = 400;
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      std::string channel = "twoproc" + std::to_string(k);
      LogTargetDefault t(channel.c_str());
      if (!t.setLogFile("T.log", folder.c_str()) || !LoggingCore::instance()->addTarget(&t)) {
        _exit(1);
      }
      std::string body(20000, k == 0 ? 'A' : 'B');
      uint64_t when = static_cast<uint64_t>(time(nullptr)) * 1000;
      for (int i = 0; i < kLines; ++i) {
        when += 3600 * 1000;
        LoggingCore::instance()->dispatchText(channel.c_str(), 30, "", "", "", "", "", "",
                                              (std::to_string(i) + ":" + body).c_str(), when);
      }
      LoggingCore::instance()->removeTarget(&t);
      _exit(0);
    }
  }
  std::string wrong;
  for (pid_t kid : kids)
    if (reap(kid) != 0) wrong += "a writer failed\n";
  std::vector<std::string> got;
  int files = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    auto more = lines(e.path().string());
    got.insert(got.end(), more.begin(), more.end());
    ++files;
  }
  if (files < 2) wrong += "the log did not roll over while both wrote\n";
  int perKid[2] = {0, 0};
  for (const std::string& l : got) {
    // A line the lock's notice wrote is no writer's.
    if (l.find(" | LogTarget | ") != std::string::npos) continue;
    const std::string m = messageOf(l);
    const size_t colon = m.find(':');
    const std::string body = colon == std::string::npos ? "" : m.substr(colon + 1);
    if (body.size() != 20000u || (body[0] != 'A' && body[0] != 'B') ||
        body.find_first_not_of(body[0]) != std::string::npos)
      return wrong + "interleaved line: " + l.substr(0, 200) + "\n";
    ++perKid[body[0] == 'B'];
  }
  if (perKid[0] != kLines || perKid[1] != kLines)
    wrong += "lines written: " + std::to_string(perKid[0]) + " and " + std::to_string(perKid[1]) +
             " of " + std::to_string(kLines) + " each\n";
  return wrong;
}

}  // namespace

TEST_F(LogTargetTest, TwoProcessesNeverInterleaveALine) {
  std::string folder = freshFolder("twoproc");
  std::string file = fileWithFreeLockKey(folder, "T.log");
  // The set both start on is keyed by the file as it is now (a roll-over makes a new file).
  const key_t firstKey = keyOf(file);
  pid_t kids[2];
  EXPECT_EQ(twoWritersReport(folder, kids), "");
  // The last process out removes the set. A set under that key whose last user was not one of
  // ours belongs to some other file whose key collides (keys come from inode numbers).
  const int id = semget(firstKey, 0, 0);
  if (id >= 0) {
    const int last = semctl(id, 0, GETPID);
    EXPECT_NE(last, kids[0]) << "the last process out left the set behind";
    EXPECT_NE(last, kids[1]) << "the last process out left the set behind";
  }
}

// Catches: a log that drops every line when no lock set can be made (the kernel's table of sets,
// which any user can fill, is full): no line at all for a whole run. The lines go out under a
// lock on the file itself, said once in the file, and two writers still never interleave a line,
// through the roll-over included.
TEST_F(LogTargetTest, AFullSetTableCostsNoLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to fill the table as another user";
  const std::string folder = freshFolder("fulltable");
  const std::string report = trelltest::inFullSetTable([&] {
    pid_t kids[2];
    std::string wrong = twoWritersReport(folder, kids);
    const std::string notice =
        "No lock set for this log file (the kernel refused a new semaphore set: No space left on "
        "device); its lines are written under a lock on the file itself";
    int notices = 0;
    for (auto& e : fs::directory_iterator(folder))
      for (const std::string& l : lines(e.path().string())) notices += messageOf(l) == notice;
    if (notices < 1) wrong += "the file does not say how its lines are locked\n";
    return wrong;
  });
  if (report == trelltest::kNoIpcNamespace) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

TEST(DefaultLogFolder, RootMakesTheConsoleUsersFolderForThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // Elevated through sudo by the user "nobody" (65534): its logs folder must be its own, or its
  // own unelevated instance could never log there. Its home is there, as on a machine where it
  // logs in.
  const std::string userHome = platform::underRoot("/nonexistent");
  fs::remove_all(userHome);
  fs::create_directories(userHome);
  ASSERT_EQ(chown(userHome.c_str(), 65534, 65534), 0);
  setenv("SUDO_UID", "65534", 1);
  std::string folder;
  bool ok = trell::getDefaultLogFolder(folder);
  unsetenv("SUDO_UID");
  ASSERT_TRUE(ok);
  std::string home = platform::underRoot("/nonexistent");
  EXPECT_EQ(folder, home + "/.local/state/log");
  for (const std::string& p : {home + "/.local", home + "/.local/state", folder}) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // A log file set up there by root lands in that folder, writable by the user.
  setenv("SUDO_UID", "65534", 1);
  LogTargetDefault t("nobody");
  bool set = t.setLogFile("Hxa.log", nullptr);
  unsetenv("SUDO_UID");
  ASSERT_TRUE(set);
  EXPECT_EQ(t.getPath(), folder + "/Hxa.log");
  struct stat st;
  ASSERT_EQ(stat(t.getPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Catches: root's roll-over copy left root's in the console user's folder, where the user's
// own instance can neither roll it nor remove it.
TEST(DefaultLogFolder, RollOverCopiesInTheUsersFolderAreTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const std::string home = platform::underRoot("/nonexistent");
  fs::remove_all(home);
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  setenv("SUDO_UID", "65534", 1);
  std::string folder;
  const bool found = trell::getDefaultLogFolder(folder);
  const std::string log = folder + "/Roll.log";
  bool added = false;
  if (found) {
    std::ofstream(log, std::ios::binary) << std::string(LogTargetDefault::kRollOverSize, 'r');
    added = chown(log.c_str(), 65534, 65534) == 0;
    LogTargetDefault t("roll-user");
    added = added && t.setLogFile("Roll.log", nullptr) && LoggingCore::instance()->addTarget(&t);
    if (added) LoggingCore::instance()->removeTarget(&t);
  }
  unsetenv("SUDO_UID");
  ASSERT_TRUE(found);
  ASSERT_TRUE(added);
  int copies = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("Roll ", 0) != 0) continue;
    ++copies;
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(static_cast<int64_t>(st.st_size), LogTargetDefault::kRollOverSize) << name;
  }
  EXPECT_EQ(copies, 1);
}

// Catches: root following a link that the console user planted anywhere in the chain of its
// default logs folder, creating or appending to a file of root's elsewhere.
TEST(DefaultLogFolder, PlantedLinkInTheChainIsNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const std::string home = platform::underRoot("/nonexistent");
  trelltest::expectPlantedLinksNotFollowed(home, ".local/state/log", "Hxa.log", [] {
    LogTargetDefault t("planted");
    t.setLogFile("Hxa.log", nullptr);
    if (LoggingCore::instance()->addTarget(&t)) {
      trell::Logger logger("planted");
      logger.info("planted-link line");
      LoggingCore::instance()->removeTarget(&t);
    }
  });
}
