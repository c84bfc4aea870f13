#include "app/kiv_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/ipc_tokens.h"
#include "app/qar_session_proxy.h"
#include "download/segment_validator.h"
#include "tests/app/standin_runner.h"
#include "trellutils/communication_bridge.h"
#include "trellutils/file_utils.h"
#include "trellutils/xml_parser.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipestest::eventually;
using pipestest::hasLine;
using pipestest::processGone;
using pipestest::readLines;

namespace {

// Serves both as the expected value for a token and as the hash function handed to tokenAccepted,
// so both sides of the token test hash alike.
std::string md5(const std::string& text) {
  dle::MD5Validator v;
  std::string out;
  v.computeHashString(text.data(), text.size(), out);
  return out;
}

// timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
// The month is given as 1 to 12 and the year in full; std::tm wants 0 to 11 and years since 1900.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                          int second, int millis = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(millis);
}

// Accepts the 8-4-4-4-12 layout, 36 characters with dashes at 8, 13, 18 and 23.
bool isUpperUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The conditional binds loosest, so everything after the colon belongs to the non-dash
    // positions: the character must be a hex digit and not lower case. Decimal digits pass because
    // islower is false for them.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::islower(s[i]))
      return false;
  }
  return true;
}

// The helper stand-in installed where the workflow looks for it when the desktop app runs here.
class KivHelperTest : public ::testing::Test {
 protected:
  // Also called directly from a test body to rebuild a spoiled folder, so it must work on any
  // leftover state.
  void SetUp() override {
    ASSERT_TRUE(
        trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon, folder));
    folder += "/ElevationManager";
    fs::remove_all(folder);
    fs::create_directories(folder);
    // create_directories is subject to the umask, so the mode is set explicitly. A folder that
    // others may write makes the launch refuse the helper with 24.
    chmod(folder.c_str(), 0755);
    helper = folder + "/Tovin Installer";
    fs::copy_file(pipestest::peerBinary("helper_standin"), helper);
    chmod(helper.c_str(), 0755);
    options.isHxaqSupported = [] { return true; };
    // A starved machine may start the helper later than the workflow's five seconds.
    options.openTimeoutMs = 120000;
    // The options hold pointers into the fixture, so a test can reset or watch these flags, even
    // while a launch runs on another thread.
    options.launched = &launched;
    options.running = &running;
  }
  void TearDown() override {
    // A started helper that the code under test failed to reap would show here.
    pid_t pid = startedPid();
    // startedPid gives -1 when no helper ran. Without the check for a positive pid, kill(-1,
    // SIGKILL) would hit every process this user may signal.
    if (pid > 0 && !processGone(pid)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void script(const std::string& text) { std::ofstream(helper + ".script") << text; }
  std::string record() const { return helper + ".record"; }
  // Takes the first STARTED line, so a record left from an earlier launch would give the old pid.
  // Loops therefore remove the record before launching again.
  pid_t startedPid() {
    const std::string prefix = "STARTED pid=";
    for (const auto& line : readLines(record())) {
      if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
    }
    return -1;
  }
  // Reaps a helper that passed, once it has seen our end close.
  void finishAccepted(KivHelper& kiv) {
    kiv.sendReinitToKivHelper();
    kiv.closeKivHelperChannel();
    EXPECT_TRUE(eventually([&] { return hasLine(record(), "CLOSED"); }));
    // With -1 as pid, waitpid would wait for any child instead of this helper.
    if (kiv.startedHelper() > 0) waitpid(kiv.startedHelper(), nullptr, 0);
  }

  std::string folder, helper;
  QarSessionProxy session;
  // Set by a launch that ended with 0; while it is set, a further launch returns 0 without
  // starting anything.
  std::atomic<bool> launched{false};
  // Must be true for a launch to wait for SYNC; clearing it ends that wait with result 1.
  std::atomic<bool> running{true};
  KivHelperOptions options;
};

// The first word of a reply decides 24 and the second 73, while a dash in either place gives 1.
// "false true" thus ends in 24 with the process killed, and "true FALSE" counts as accepted.
TEST_F(KivHelperTest, AuthResponseDecidesTheResultAndARefusedHelperIsReaped) {
  struct Case {
    const char* resp;
    int expected;
  } cases[] = {
      {"true true", 0},   {"false true", 24},
      {"true false", 73}, {"true FALSE", 0},  // only the exact lower-case text refuses
      {"true -", 1},      {"- true", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resp);
    fs::remove(record());
    script(std::string("resp ") + c.resp + "\n");
    // After an accepted case the flag is set, and the next launch would return 0 without running
    // the helper, leaving no record to check.
    launched = false;
    session.kivHelperConnected = false;
    KivHelper kiv(&session, options);
    int result = kiv.launchKivHelper();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(session.kivHelperPath, helper);
    // Holds for refused cases too: the helper found our token and pid correct, so the result comes
    // from the scripted reply alone.
    EXPECT_TRUE(hasLine(record(), "AUTH token=ok pid=ok"));
    EXPECT_EQ(launched.load(), c.expected == 0);
    EXPECT_EQ(session.kivHelperConnected.load(), c.expected == 0);
    pid_t pid = startedPid();
    ASSERT_GT(pid, 0);
    if (c.expected == 0) {
      finishAccepted(kiv);
    } else {
      EXPECT_EQ(kiv.startedHelper(), -1);
      EXPECT_TRUE(processGone(pid)) << "a refused helper must be killed and reaped";
    }
  }
}

TEST_F(KivHelperTest, WrongFirstPacketOrSilenceGivesOneClosesThePipeAndReapsTheHelper) {
  // With "NONE" the helper stays silent, and this timeout is what ends the launch.
  options.syncTimeoutMs = 1500;
  for (const char* first : {"WRONG", "NONE"}) {
    SCOPED_TRACE(first);
    fs::remove(record());
    script(std::string("first ") + first + "\n");
    KivHelper kiv(&session, options);
    EXPECT_EQ(kiv.launchKivHelper(), 1);
    EXPECT_FALSE(launched.load());
    EXPECT_FALSE(session.kivHelperConnected.load());
    EXPECT_FALSE(hasLine(record(), "AUTH token=ok pid=ok")) << "no AUTH after a bad start";
    pid_t pid = startedPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processGone(pid));
    // The bridge object stays in the session after the failure, so reading from it shows whether
    // our end was really closed: -4 instead of a packet.
    trell::CommunicationBridge::CBPacket p;
    EXPECT_EQ(session.helperBridge->readPacket(p), -4) << "our end must be closed";
  }
}

TEST_F(KivHelperTest, MissingUnstartableOrReplaceableHelperIsNotRun) {
  // Each spoil function gets the helper path and its folder and breaks one thing. A file that is
  // absent gives 41; one that is present but not acceptable or not startable gives 24.
  struct Case {
    const char* what;
    std::function<void(const std::string&, const std::string&)> spoil;
    int expected;
  } cases[] = {
      {"missing", [](const std::string& h, const std::string&) { fs::remove(h); }, 41},
      {"not executable", [](const std::string& h, const std::string&) { chmod(h.c_str(), 0644); },
       24},
      {"group-writable", [](const std::string& h, const std::string&) { chmod(h.c_str(), 0775); },
       24},
      {"others may write its folder",
       [](const std::string&, const std::string& d) { chmod(d.c_str(), 0757); }, 24},
      {"a link to the helper",
       [](const std::string& h, const std::string&) {
         // The link leads to the same valid binary, so being a link is the one reason left for the
         // refusal. If it did run, its record could lie beside either name, hence the two checks
         // below.
         fs::rename(h, h + ".real");
         fs::create_symlink(h + ".real", h);
       },
       24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the folder for each case, since the previous one may have removed the helper,
    // changed a mode or left a link.
    SetUp();
    fs::remove(record());
    fs::remove(helper + ".real.record");
    c.spoil(helper, folder);
    KivHelper kiv(&session, options);
    EXPECT_EQ(kiv.launchKivHelper(), c.expected);
    EXPECT_EQ(kiv.startedHelper(), -1);
    EXPECT_FALSE(fs::exists(record())) << "the helper must not have run";
    EXPECT_FALSE(fs::exists(helper + ".real.record")) << "the helper must not have run";
    EXPECT_FALSE(launched.load());
    fs::remove(helper);
    fs::remove(helper + ".real");
  }
}

TEST_F(KivHelperTest, HelperExpectingOtherTokenWordsRefusesUs) {
  script("words ABCDE XYZ\n");
  KivHelper kiv(&session, options);
  EXPECT_EQ(kiv.launchKivHelper(), 24);
  EXPECT_TRUE(hasLine(record(), "AUTH token=bad pid=ok"));
  EXPECT_TRUE(hasLine(record(), "RESP false true"));
}

TEST_F(KivHelperTest, TokenOfTheLastTenthOfAMinutePassesInTheNextMinuteOnly) {
  // A fixed clock at 09:05:59.900 makes the token belong to minute 09:05 although that minute is
  // nearly over.
  options.clock = [] { return utc(2026, 3, 7, 9, 5, 59, 900); };
  KivHelper kiv(&session, options);
  std::string token;
  kiv.createHelperAuthToken(token);
  ASSERT_EQ(token.size(), 32u);
  // Hashed between prefix and suffix is day, month, year, then hour and minute; seconds have no
  // part in it.
  EXPECT_EQ(token, md5(std::string(kivtoken::kPrefix) + "07032026:09:05" + kivtoken::kSuffix));
  auto check = [&](std::chrono::system_clock::time_point at) {
    return kivtoken::tokenAccepted(token, std::chrono::system_clock::to_time_t(at), md5);
  };
  // Accepted from minute 09:05 to the end of 09:06. At 09:07:00 it is two minutes old by the
  // minute count and fails, and a checker still at 09:04 refuses it as coming from the future.
  EXPECT_TRUE(check(utc(2026, 3, 7, 9, 5, 59, 950)));
  EXPECT_TRUE(check(utc(2026, 3, 7, 9, 6, 0, 100)));
  EXPECT_TRUE(check(utc(2026, 3, 7, 9, 6, 59)));
  EXPECT_FALSE(check(utc(2026, 3, 7, 9, 7, 0)));
  EXPECT_FALSE(check(utc(2026, 3, 7, 9, 4, 59)));
}

TEST_F(KivHelperTest, UtcTextIsAlwaysFourteenCharactersWithLeadingZeros) {
  // Eight date digits, a colon, two hour digits, a colon and two minute digits make 14. The case
  // with 59.999 seconds shows that time is cut to the minute, not rounded: it stays 09:09.
  struct Case {
    std::chrono::system_clock::time_point at;
    const char* text;
  } cases[] = {
      {utc(2001, 1, 2, 3, 4, 5), "02012001:03:04"},
      {utc(2009, 9, 9, 9, 9, 59, 999), "09092009:09:09"},
      {utc(2099, 12, 31, 23, 59, 0), "31122099:23:59"},
      {utc(2026, 10, 10, 0, 0, 0), "10102026:00:00"},
  };
  for (const auto& c : cases) {
    options.clock = [&] { return c.at; };
    KivHelper kiv(&session, options);
    std::string text;
    kiv.getUTCTimeString(text);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 14u);
  }
}

TEST_F(KivHelperTest, SecondLaunchInTheProcessStartsNothing) {
  KivHelper first(&session, options);
  ASSERT_EQ(first.launchKivHelper(), 0);
  finishAccepted(first);
  fs::remove(record());
  fs::remove(helper);  // a start attempt would now give 41
  // A separate object, but with the same options and so the same launched flag, which is how it
  // learns of the first launch.
  KivHelper second(&session, options);
  EXPECT_EQ(second.launchKivHelper(), 0);
  EXPECT_EQ(second.startedHelper(), -1);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(KivHelperTest, ReinitCarriesTheOptionNameOrAFreshUuidKeptInTheSession) {
  for (std::string option : {std::string("HelperPipeFromOption"), std::string()}) {
    SCOPED_TRACE(option);
    fs::remove(record());
    launched = false;
    session.kivHelperPipeName = option;
    // Otherwise the name from the first pass could stand in for the UUID that the second pass must
    // create.
    session.helperBridgeName.clear();
    KivHelper kiv(&session, options);
    ASSERT_EQ(kiv.launchKivHelper(), 0);
    finishAccepted(kiv);
    if (option.empty()) {
      EXPECT_TRUE(isUpperUuid(session.helperBridgeName)) << session.helperBridgeName;
    } else {
      EXPECT_EQ(session.helperBridgeName, option);
    }
    EXPECT_TRUE(hasLine(record(), "REINIT pipeName=" + session.helperBridgeName));
  }
}

TEST_F(KivHelperTest, StopOrCloseDuringTheSyncWaitEndsPromptlyAndLeavesNoProcess) {
  script("first NONE\n");
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "pending Close" : "running cleared");
    // The launched flag needs no reset here, because a launch that gives 1 leaves it false.
    fs::remove(record());
    running = true;
    session.userEvent = kUserEventNone;
    KivHelper kiv(&session, options);  // the hour-long SYNC wait of the workflow
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    // Clock readings are kept as raw tick counts so that they fit in atomics shared by the two
    // threads.
    std::atomic<Clock::rep> stoppedAt{0}, endedAt{0};
    // A plain int is enough: the thread writes it, and the test reads it after join.
    int result = -1;
    std::thread t([&] {
      result = kiv.launchKivHelper();
      endedAt = Clock::now().time_since_epoch().count();
      done = true;
    });
    // Whatever fails below, the launch is stopped and joined before its locals go.
    struct Joiner {
      std::thread& thread;
      std::atomic<bool>& running;
      // A failed ASSERT returns from the test at once. Destroying a joinable std::thread would
      // terminate the program, so this object, declared after the thread and hence destroyed
      // first, stops the launch and joins.
      ~Joiner() {
        running = false;
        if (thread.joinable()) thread.join();
      }
    } joiner{t, running};
    // The helper has opened its end: the pipe is up and only the SYNC wait is left.
    ASSERT_TRUE(eventually([&] { return hasLine(record(), "OPENED"); }, 60s));
    // Taken before the stop is given, so an end caused by the stop cannot have an earlier time.
    stoppedAt = Clock::now().time_since_epoch().count();
    if (byClose)
      session.userEvent = kUserEventClose;
    else
      running = false;
    ASSERT_TRUE(eventually([&] { return done.load(); }, 120s));
    t.join();
    // Ended by the stop, not before it, and far sooner than the hour, however starved.
    EXPECT_GE(endedAt.load(), stoppedAt.load()) << "the SYNC wait ended before the stop";
    EXPECT_LT(Clock::duration(endedAt.load() - stoppedAt.load()), 60s);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(processGone(startedPid()));
  }
}

TEST(KivHelperMessages, AuthResponseOfEveryShape) {
  QarSessionProxy session;
  KivHelper kiv(&session);
  // The root must be msg and msgId must be AUTH_RESP, else the result is 1. eStatus is judged
  // first, so "false" there gives 24 even with signStatus absent. Other text, such as "yes" or
  // nothing, does not refuse.
  struct Case {
    const char* payload;
    int expected;
  } cases[] = {
      {"not xml", 1},
      {"<msg><msgId>SYNC</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>", 1},
      {"<msg><eStatus>true</eStatus><signStatus>true</signStatus></msg>", 1},
      {"<message><msgId>AUTH_RESP</msgId><eStatus>true</eStatus></message>", 1},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus></msg>", 24},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>yes</eStatus><signStatus>false</signStatus></msg>",
       73},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus></eStatus><signStatus></signStatus></msg>", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv.validateAuthResponse(c.payload), c.expected) << c.payload;
  // The id is compared with its case, and it must sit in msgId. Plain text, such as an error
  // message read in place of a packet, is simply not a SYNC.
  EXPECT_TRUE(kiv.isSyncPacket("<msg><msgId>SYNC</msgId></msg>"));
  EXPECT_FALSE(kiv.isSyncPacket("<msg><msgId>sync</msgId></msg>"));
  EXPECT_FALSE(kiv.isSyncPacket("<msg><id>SYNC</id></msg>"));
  EXPECT_FALSE(kiv.isSyncPacket("Pipe is closed on other end or is invalid"));
}

TEST(KivHelperMessages, AuthDocumentHasItsFieldsInOrder) {
  QarSessionProxy session;
  KivHelper kiv(&session);
  std::string xml;
  kiv.buildAuthMessage(xml, "0123456789abcdef0123456789abcdef", 4242);
  trell::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(xml));
  std::string order;
  unsigned count = 0;
  void* list = parser.getNodeListForXQuery("/msg/*", &count);
  // Joins the children of msg in document order into one string, so a missing, extra or swapped
  // field changes the result.
  for (unsigned i = 0; i < count; ++i)
    for (const auto& [k, v] : parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(list, i)))
      order += k + "=" + v + ";";
  EXPECT_EQ(order, "msgId=AUTH;token=0123456789abcdef0123456789abcdef;pid=4242;");
  EXPECT_EQ(kiv.getProcessId(), static_cast<unsigned long>(getpid()));
}

TEST(KivHelperMessages, HelperPathFollowsWhetherTheDesktopAppRunsHere) {
  QarSessionProxy session;
  std::string common, larkspan;
  ASSERT_TRUE(
      trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon, common));
  ASSERT_TRUE(
      trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::LarkspanUtilities, larkspan));
  for (bool supported : {true, false}) {
    KivHelperOptions o;
    // Captures the loop value by copy, so the stored function does not depend on the loop
    // variable.
    o.isHxaqSupported = [supported] { return supported; };
    KivHelper kiv(&session, o);
    std::string path;
    EXPECT_TRUE(kiv.getKivHelperPath(path));
    std::string expected = supported ? common + "/ElevationManager/Tovin Installer" : larkspan;
    if (!supported) trell::FileUtils::AppendPathComponent(expected, "Qsm/Utilities/KivHelper");
    EXPECT_EQ(path, expected);
  }
}

}  // namespace
