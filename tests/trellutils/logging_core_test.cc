/*
 * Drives the logging core through loggers and checks which targets receive a record, in what
 * order, and with what level, columns and text. A record goes from a logger call through the core
 * to the write method of the capture targets registered under the logger's channel, which append
 * to one global list that the tests read back. The core is a single instance shared by the tests,
 * so they take fresh channel names and unregister their targets before these go out of scope. The
 * last test covers utilsLog, which reaches a passed logger, a global logger or a global callback.
 */
#include "trellutils/logging_core.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "trellutils/log_target.h"
#include "trellutils/logger.h"

using trell::LoggingCore;

namespace {

struct Record {
  std::string target;
  int level;
  std::string columns;  // context|area|product|component|category|subCategory
  std::string text;
};

// Since all capture targets append here, the position of a record shows the order in which targets
// were called.
std::vector<Record> g_records;

// Keeps every record it is given, formatted, in one list shared by all capture targets.
class Capture : public trell::LogTargetBase {
 public:
  // The channel becomes the target's name, which ties it to loggers of that channel; the label
  // only tells captures apart in the records. Passing false for openResult makes open fail, and
  // addTarget with it.
  Capture(const std::string& channel, const std::string& label, bool openResult = true)
      : label(label), openResult(openResult) {
    setName(channel.c_str());
  }
  bool openStream(std::fstream&) override { return true; }
  bool open() override {
    ++opens;
    return openResult;
  }
  bool close() override {
    ++closes;
    return true;
  }
  // Formatting walks args, so the list is used up when this returns. The columns are joined
  // without null checks, so the core has to hand over empty strings for columns the caller left
  // null. Text beyond 511 characters is cut.
  bool write(int level, const char* context, const char* area, const char* product,
             const char* component, const char* category, const char* subCategory,
             const char* format, va_list args, uint64_t) override {
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, args);
    std::string cols = std::string(context) + "|" + area + "|" + product + "|" + component + "|" +
                       category + "|" + subCategory;
    g_records.push_back({label, level, cols, buf});
    return true;
  }
  std::string label;
  bool openResult;
  int opens = 0;
  int closes = 0;
};

// Gives "core1", "core2" and so on. The core outlives each test and keeps a channel's entry even
// after its last target is removed, so reusing a name could change what a later test sees.
std::string uniqueChannel() {
  static int n = 0;
  return "core" + std::to_string(++n);
}

class LoggingCoreTest : public ::testing::Test {
 protected:
  // The list is global, so records of the previous test would otherwise upset the counts.
  void SetUp() override { g_records.clear(); }
  LoggingCore* core = LoggingCore::instance();
};

}  // namespace

TEST_F(LoggingCoreTest, NullFormatWritesNothing) {
  std::string ch = uniqueChannel();
  Capture t(ch, "t");
  ASSERT_TRUE(core->addTarget(&t));
  trell::Logger logger(ch.c_str(), "c", "a", "p", "x");
  logger.trace(nullptr);
  logger.debug(nullptr);
  logger.info(nullptr);
  // The first argument is the category here, unlike in trace, debug and info; the null is the
  // format.
  logger.warn("cat", nullptr);
  logger.error("cat", nullptr);
  logger.fatal("cat", nullptr);
  logger.log(30, "cat", "sub", nullptr);
  EXPECT_TRUE(g_records.empty());
  // The core was given the address of a local object, so it must be unregistered before the test
  // returns.
  core->removeTarget(&t);
}

TEST_F(LoggingCoreTest, OperationsPassLevelsAndColumns) {
  std::string ch = uniqueChannel();
  Capture t(ch, "t");
  ASSERT_TRUE(core->addTarget(&t));
  // The null area must arrive as an empty column, hence the two bars in a row in
  // "ctx||prod|Comp||".
  trell::Logger logger(ch.c_str(), "ctx", nullptr, "prod", "Comp");
  logger.trace("t%d", 1);
  logger.debug("d%d", 2);
  logger.info("i%d", 3);
  logger.warn(nullptr, "w%d", 4);
  logger.error("E", "e%d", 5);
  logger.fatal("F", "f%d", 6);
  // A level between those of warn (40) and error (50) has to pass through unchanged.
  logger.log(45, nullptr, nullptr, "l%d", 7);
  logger.log(45, "C", "S", "l%d", 8);
  struct Expect {
    int level;
    const char* columns;
    const char* text;
  } expected[] = {
      {10, "ctx||prod|Comp||", "t1"},  {20, "ctx||prod|Comp||", "d2"},
      {30, "ctx||prod|Comp||", "i3"},  {40, "ctx||prod|Comp||", "w4"},
      {50, "ctx||prod|Comp|E|", "e5"}, {60, "ctx||prod|Comp|F|", "f6"},
      {45, "ctx||prod|Comp||", "l7"},  {45, "ctx||prod|Comp|C|S", "l8"},
  };
  // Stops here on a mismatch, so the loop cannot index past the recorded entries.
  ASSERT_EQ(g_records.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(g_records[i].level, expected[i].level) << i;
    EXPECT_EQ(g_records[i].columns, expected[i].columns) << i;
    EXPECT_EQ(g_records[i].text, expected[i].text) << i;
  }
  core->removeTarget(&t);
}

TEST_F(LoggingCoreTest, ChannelOnlyLoggerHasEmptyColumns) {
  std::string ch = uniqueChannel();
  Capture t(ch, "t");
  ASSERT_TRUE(core->addTarget(&t));
  trell::Logger logger(ch.c_str());
  logger.info("x");
  ASSERT_EQ(g_records.size(), 1u);
  // Six empty columns joined by five bars.
  EXPECT_EQ(g_records[0].columns, "|||||");
  core->removeTarget(&t);
}

TEST_F(LoggingCoreTest, EveryTargetOfAChannelGetsItsOwnArgumentList) {
  std::string ch = uniqueChannel();
  Capture first(ch, "first"), second(ch, "second"), third(ch, "third");
  ASSERT_TRUE(core->addTarget(&first));
  ASSERT_TRUE(core->addTarget(&second));
  ASSERT_TRUE(core->addTarget(&third));
  trell::Logger logger(ch.c_str());
  // Enough arguments that a list walked once would hand the later targets garbage.
  logger.info("%s %d %s %d %s %d %s", "alpha", 1, "beta", 2, "gamma", 3, "delta");
  ASSERT_EQ(g_records.size(), 3u);
  const char* order[] = {"first", "second", "third"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_records[i].target, order[i]);
    EXPECT_EQ(g_records[i].text, "alpha 1 beta 2 gamma 3 delta");
  }
  for (Capture* t : {&first, &second, &third}) core->removeTarget(t);
}

TEST_F(LoggingCoreTest, SameTargetTwiceKeepsOneEntryAndOneReference) {
  std::string ch = uniqueChannel();
  Capture t(ch, "t");
  ASSERT_TRUE(core->addTarget(&t));
  ASSERT_TRUE(core->addTarget(&t));
  EXPECT_EQ(t.opens, 2);  // open runs again all the same
  // The second addTarget must not raise the count, so that a single removeTarget brings it to 0
  // and closes the target.
  EXPECT_EQ(t.getRefCount(), 1);
  trell::Logger(ch.c_str()).info("once");
  EXPECT_EQ(g_records.size(), 1u);
  EXPECT_TRUE(core->removeTarget(&t));
  EXPECT_EQ(t.getRefCount(), 0);
  EXPECT_EQ(t.closes, 1);
  trell::Logger(ch.c_str()).info("gone");
  EXPECT_EQ(g_records.size(), 1u);
}

TEST_F(LoggingCoreTest, RemoveCases) {
  EXPECT_FALSE(core->removeTarget(nullptr));
  EXPECT_FALSE(core->addTarget(nullptr));
  Capture never(uniqueChannel(), "never");
  // An unknown channel counts as success and leaves the target unclosed, whereas a known channel
  // without this target gives false further down.
  EXPECT_TRUE(core->removeTarget(&never));  // channel never registered
  EXPECT_EQ(never.closes, 0);

  std::string ch = uniqueChannel();
  Capture registered(ch, "a"), stranger(ch, "b");
  ASSERT_TRUE(core->addTarget(&registered));
  EXPECT_FALSE(core->removeTarget(&stranger));  // registered channel, unregistered target
  EXPECT_TRUE(core->removeTarget(&registered));
  // The entry stays, empty: removing again finds no such target in it.
  EXPECT_FALSE(core->removeTarget(&registered));
}

TEST_F(LoggingCoreTest, RemovingOneTargetKeepsTheOthersInOrder) {
  std::string ch = uniqueChannel();
  Capture a(ch, "a"), b(ch, "b"), c(ch, "c");
  for (Capture* t : {&a, &b, &c}) ASSERT_TRUE(core->addTarget(t));
  // Taking out the middle one shows that the remaining targets keep their relative order, a before
  // c.
  EXPECT_TRUE(core->removeTarget(&b));
  trell::Logger(ch.c_str()).info("x");
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].target, "a");
  EXPECT_EQ(g_records[1].target, "c");
  core->removeTarget(&a);
  core->removeTarget(&c);
}

TEST_F(LoggingCoreTest, TargetWhoseOpenFailsIsNotRegistered) {
  std::string ch = uniqueChannel();
  Capture t(ch, "t", false);
  // The failed open leaves no entry and no reference behind, so this test needs no removeTarget.
  EXPECT_FALSE(core->addTarget(&t));
  EXPECT_EQ(t.getRefCount(), 0);
  trell::Logger(ch.c_str()).info("x");
  EXPECT_TRUE(g_records.empty());
}

TEST_F(LoggingCoreTest, RecordBeforeAddTargetIsNeverWritten) {
  std::string ch = uniqueChannel();
  trell::Logger logger(ch.c_str());
  // No target exists for the channel yet, so the record is dropped rather than held back for a
  // later one.
  logger.error("c", "early");
  Capture t(ch, "t");
  ASSERT_TRUE(core->addTarget(&t));
  logger.error("c", "late");
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].text, "late");
  core->removeTarget(&t);
}

namespace {
// Replaces the virtual logV that both the named operations and log end in, so records land in seen
// and no target is needed for the channel.
class Overriding : public trell::Logger {
 public:
  using trell::Logger::Logger;
  void logV(int level, const char*, const char*, const char* format, va_list args) override {
    char buf[128];
    vsnprintf(buf, sizeof(buf), format, args);
    seen.push_back(std::to_string(level) + ":" + buf);
  }
  std::vector<std::string> seen;
};
}  // namespace

TEST_F(LoggingCoreTest, DerivedLogVTakesOver) {
  Overriding logger("unused");
  logger.warn(nullptr, "w%d", 1);
  logger.log(12, nullptr, nullptr, "l");
  ASSERT_EQ(logger.seen.size(), 2u);
  EXPECT_EQ(logger.seen[0], "40:w1");
  EXPECT_EQ(logger.seen[1], "12:l");
}

// --- the TrellUtils log hook ---

namespace {
std::vector<std::string> g_hookCalls;
// Has the signature of the utility callback and flattens each call into one string. s1 and s2 are
// appended unchecked, so they must not be null.
void hook(int level, const char* module, const char* component, const char* s1, const char* s2,
          const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[256];
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  g_hookCalls.push_back(std::to_string(level) + "|" + module + "|" + component + "|" + s1 + "|" +
                        s2 + "|" + buf);
}
}  // namespace

TEST_F(LoggingCoreTest, UtilityOperationWithoutLoggerWritesNothing) {
  std::string ch = uniqueChannel();
  Capture t(ch, "t");
  ASSERT_TRUE(core->addTarget(&t));
  // Both hooks are process-wide, so the first case only holds if nothing has left one set.
  ASSERT_EQ(trell::g_trellUtilsLogCallback, nullptr);
  ASSERT_EQ(trell::g_trellUtilsLogger, nullptr);
  trell::utilsLog(nullptr, 50, "FileUtils", "dropped %d", 1);
  EXPECT_TRUE(g_records.empty());

  trell::Logger logger(ch.c_str(), "ctx", "", "", "Comp");
  trell::utilsLog(&logger, 40, "FileUtils", "given %s", "logger");
  ASSERT_EQ(g_records.size(), 1u);
  // The utility's component name goes into the subCategory column with an empty category, while
  // "Comp" stays the logger's own component.
  EXPECT_EQ(g_records[0].columns, "ctx|||Comp||FileUtils");
  EXPECT_EQ(g_records[0].level, 40);

  trell::g_trellUtilsLogger = &logger;
  trell::utilsLog(nullptr, 30, "TrellEvents", "through the hook's logger");
  // Resetting matters because the global would otherwise keep pointing at a local logger after the
  // test ends.
  trell::g_trellUtilsLogger = nullptr;
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[1].columns, "ctx|||Comp||TrellEvents");

  g_hookCalls.clear();
  trell::g_trellUtilsLogCallback = hook;
  trell::g_trellUtilsLogger = &logger;
  trell::utilsLog(nullptr, 50, "NativeLibrary", "cb %d", 9);
  trell::g_trellUtilsLogCallback = nullptr;
  trell::g_trellUtilsLogger = nullptr;
  ASSERT_EQ(g_hookCalls.size(), 1u);  // the callback wins over the hook's logger
  // Level, module and component come first, then two empty strings, which leave three bars before
  // the text "cb 9".
  EXPECT_EQ(g_hookCalls[0], "50|TrellUtils|NativeLibrary|||cb 9");
  // Still two records, so the callback replaces the logger instead of running beside it.
  EXPECT_EQ(g_records.size(), 2u);
  core->removeTarget(&t);
}
