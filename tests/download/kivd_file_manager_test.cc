/*
 * Exercises the small metadata file that lets a download resume: a magic line, one fixed-width
 * counter per segment, then a block of key and value facts. Each test gives a KivDFileManager its
 * own temporary folder, and two fixture files pin the exact bytes. The usual order is delete,
 * create, init, magic, facts block, after which counters may be written in any order. Reading is
 * tested apart from writing by feeding hand-damaged bytes through init. Failed reads and writes
 * must report false, and a refused counter reads as zero.
 */
#include "download/kivd_file_manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "download/file_utils.h"
#include "tests/download/test_support.h"

using namespace dle;
using namespace std::string_literals;
using dletest::LogCapture;
using dletest::TempDir;

namespace {

// The fixtures hold these facts byte for byte, so changing an entry here also needs new fixture
// files. The map is sorted by key, which keeps the written order stable.
const std::map<std::string, std::string> kFacts = {
    {"SERVER_PATH", "http://127.0.0.1:8080/dir/file.zip"},
    {"ETAG", "\"abc-123\""},
    {"FILE_SIZE", "327780"},
    {"NO_Of_BYTES_TO_DOWNLOAD", "327780"},
    {"SEGMENT_SIZE", "65536"},
    {"DOWNLOAD_START_ADDRESS", "0"},
};
// Indexes count from 0, so this means six counters. Five full segments cover 5 * 65536 = 327680
// bytes and the last one holds the remaining 100.
constexpr uint64_t kLastIndex = 327780 / 65536;  // 5
constexpr uint32_t kSegmentSize = 65536;

// The file has to exist before init, which fails on an absent path, so even empty content is
// written out.
std::string newMetaFile(const TempDir& dir, const std::string& bytes = "") {
  std::string path = dir.file("file.zip.kivdownload.kivd");
  dletest::writeWholeFile(path, bytes);
  return path;
}

// The fresh start of a download, as the download state runs it.
void freshStart(KivDFileManager& meta, const std::string& path) {
  // No path is set yet on a new manager, so this deletes nothing and still succeeds. The ASSERT
  // macros return only from this helper: a failure here marks the test as failed but does not stop
  // the caller.
  ASSERT_TRUE(meta.deleteMetaFile());
  int code = 0;
  ASSERT_TRUE(createLocalFile(path, code));
  ASSERT_TRUE(meta.init(path));
  ASSERT_TRUE(meta.writeKivDMetaInfoString());
  // The last index fixes where the block goes: the counters start at byte 18 and take 21 bytes
  // each, so six of them end at 18 + 6 * 21 = 144. The bytes between magic and block stay a hole
  // until counters are written.
  ASSERT_TRUE(meta.writeHeadersBlock(kFacts, kLastIndex));
}

TEST(KivDFileManager, FreshStartIsByteExact) {
  TempDir dir;
  std::string path = dir.file("file.zip.kivdownload.kivd");
  KivDFileManager meta;
  freshStart(meta, path);
  EXPECT_EQ(trelltest::readAll(path), trelltest::readAll(dletest::fixturePath("fresh.kivd")));
  EXPECT_TRUE(meta.isValidHeader());
}

TEST(KivDFileManager, CountersAreByteExact) {
  TempDir dir;
  std::string path = dir.file("file.zip.kivdownload.kivd");
  KivDFileManager meta;
  freshStart(meta, path);
  // counter 3 is never written: it stays a hole of NUL bytes
  for (auto [index, value] :
       {std::pair{5u, 100u}, {0u, 65536u}, {2u, 1234u}, {1u, 65536u}, {4u, 0u}}) {
    // Each counter has its own place at 18 + 21 * index, so the order of the calls must not
    // matter. Index 5 goes first here and lands at byte 123, just before the block at 144.
    ASSERT_TRUE(meta.writeSegmentCount(index, value));
  }
  EXPECT_EQ(trelltest::readAll(path), trelltest::readAll(dletest::fixturePath("golden.kivd")));
  // counter 0 overwrote byte 18, the magic's line feed; the header still validates
  EXPECT_EQ(trelltest::readAll(path)[18], ' ');
  EXPECT_TRUE(meta.isValidHeader());
}

TEST(KivDFileManager, GoldenFileReadsBack) {
  TempDir dir;
  std::string path = newMetaFile(dir, trelltest::readAll(dletest::fixturePath("golden.kivd")));
  KivDFileManager meta;
  ASSERT_TRUE(meta.init(path));
  EXPECT_TRUE(meta.isValidHeader());
  std::map<std::string, std::string> facts;
  // the counters before the block hold NUL bytes: the block is still found
  ASSERT_TRUE(meta.readHeaders(facts));
  EXPECT_EQ(facts, kFacts);
  struct {
    uint32_t index, value;
  } expected[] = {{0, 65536}, {1, 65536}, {2, 1234}, {3, 0}, {4, 0}, {5, 100}};
  for (auto e : expected) {
    // The start value 999 shows that the reader really stores a result: counter 3 was never
    // written and counter 4 was written as 0, and both must come back as 0.
    uint32_t value = 999;
    EXPECT_TRUE(meta.readSegmentCount(e.index, value, kSegmentSize)) << e.index;
    EXPECT_EQ(value, e.value) << e.index;
  }
}

TEST(KivDFileManager, UninitialisedRefusesEverything) {
  LogCapture log;
  KivDFileManager meta;
  uint32_t value = 7;
  std::map<std::string, std::string> facts;
  EXPECT_FALSE(meta.isValidHeader());
  EXPECT_FALSE(meta.writeKivDMetaInfoString());
  EXPECT_FALSE(meta.writeSegmentCount(0, 1));
  EXPECT_FALSE(meta.readSegmentCount(0, value));
  // A refused read still clears the output, so a caller that ignores the return value does not go
  // on with the old 7.
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(meta.writeHeadersBlock(kFacts, 1));
  EXPECT_FALSE(meta.readHeaders(facts));
  // These texts are matched as logged, spelling included, so rewording a message in the manager
  // means changing it here too.
  EXPECT_TRUE(log.contains("WARN KivDFileManager: unintialized. Invalid params"));
  EXPECT_TRUE(log.contains("WARN writeKivDMetaInfoString: unintialized. Invalid params"));
  EXPECT_TRUE(log.contains("INFO KivDFileManager: unintialized. Invalid params"));
  EXPECT_TRUE(log.contains("WARN kivd file manager is not initialized. Hence invalid parameters"));
  EXPECT_TRUE(log.contains("WARN writeKivDMetaInfoString: unintialized."));
  // an empty path deletes nothing and succeeds
  EXPECT_TRUE(meta.deleteMetaFile());
}

TEST(KivDFileManager, InitFailureCopiesTheFileError) {
  TempDir dir;
  LogCapture log;
  KivDFileManager meta;
  // init does not create the file; it reports ENOENT, which getLastError then hands out as a file
  // system error record.
  EXPECT_FALSE(meta.init(dir.file("absent.kivd")));
  HttpErrorRecord e;
  meta.getLastError(e);
  EXPECT_EQ(e.kind, ERROR_HTTP_FILE_SYSTEM);
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_TRUE(log.contains("ERROR Failed to initialize the kivd file"));
}

// Every damaged file must end in a clean "start afresh" answer, never in a trusted value.
TEST(KivDFileManager, CorruptedHeaderVariants) {
  // The cases cut the golden bytes at two offsets: 18, the end of the magic's text without its
  // line feed, and 144, where the facts block starts after six counters.
  const std::string golden = trelltest::readAll(dletest::fixturePath("golden.kivd"));
  // The two answers are independent. A wrong version or product fails the header check while the
  // facts can still be read, and a damaged block fails the facts while the header stays valid, so
  // a caller needs both checks.
  struct Case {
    const char* what;
    std::string bytes;
    bool validHeader;
    bool headersRead;
  } cases[] = {
      {"empty file", "", false, false},
      {"magic cut short", golden.substr(0, 10), false, false},
      {"other version", "Tovin_Download_002" + golden.substr(18), false, true},
      {"wrong product", "Xovin_Download_001" + golden.substr(18), false, true},
      {"no </headers> (cut by a crash)", golden.substr(0, golden.size() - 5), true, false},
      {"no <headers>", golden.substr(0, 144) + golden.substr(144 + 9), true, false},
      {"close before open", golden.substr(0, 144) + "</headers><headers>", true, false},
      {"block replaced by NULs", golden.substr(0, 144) + std::string(200, '\0'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    KivDFileManager meta;
    ASSERT_TRUE(meta.init(newMetaFile(dir, c.bytes)));
    EXPECT_EQ(meta.isValidHeader(), c.validHeader);
    std::map<std::string, std::string> facts;
    EXPECT_EQ(meta.readHeaders(facts), c.headersRead);
    if (c.headersRead) {
      EXPECT_EQ(facts, kFacts);
    }
  }
}

TEST(KivDFileManager, CorruptedCounterVariants) {
  const std::string golden = trelltest::readAll(dletest::fixturePath("golden.kivd"));
  const std::string fresh = trelltest::readAll(dletest::fixturePath("fresh.kivd"));
  // Counter 2 occupies bytes 60 to 80: twenty characters, right-aligned, and a line feed. A
  // replacement must be exactly 21 bytes long, or everything behind it would shift.
  auto withCounter2 = [&](const std::string& slot) {
    std::string bytes = golden;
    bytes.replace(18 + 21 * 2, 21, slot);
    return bytes;
  };
  // A slot counts as an unwritten zero when it is all NUL, lies wholly past the end of the file,
  // or holds just the magic's line feed. A slot cut halfway is an error instead: 70 bytes leave
  // only 10 of counter 2, which starts at 60.
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t index;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"well formed", golden, 2, true, 1234},
      {"unwritten hole", golden, 3, true, 0},
      {"slot past the end of a fresh file", golden.substr(0, 40), 4, true, 0},
      // after a fresh start counter 0 begins on the magic's line feed
      {"counter 0 of a fresh file", fresh, 0, true, 0},
      {"counter 0 of a bare header", "Tovin_Download_001\n", 0, true, 0},
      {"counter 1 of a fresh file", fresh, 1, true, 0},
      {"line feed then digits", "Tovin_Download_001\n" + std::string("12"), 0, false, 0},
      {"larger than its segment", withCounter2("               65537\n"), 2, false, 0},
      {"larger than 32 bits", withCounter2("         99999999999\n"), 2, false, 0},
      {"larger than 64 bits", withCounter2("99999999999999999999\n"), 2, false, 0},
      {"letters", withCounter2("               12a34\n"), 2, false, 0},
      {"negative", withCounter2("                 -12\n"), 2, false, 0},
      {"no line feed", withCounter2("                1234 "), 2, false, 0},
      {"only blanks", withCounter2("                    \n"), 2, false, 0},
      {"digits then NUL", withCounter2(std::string("        12\0\0\0\0\0\0\0\0\0\0\n", 21)), 2,
       false, 0},
      {"cut inside the slot", golden.substr(0, 18 + 21 * 2 + 10), 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    KivDFileManager meta;
    ASSERT_TRUE(meta.init(newMetaFile(dir, c.bytes)));
    uint32_t value = 4242;
    // The segment size is the upper limit for the value. 65536 is a complete segment and is
    // accepted, while 65537 is refused although it is a well-formed number.
    EXPECT_EQ(meta.readSegmentCount(c.index, value, kSegmentSize), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(KivDFileManager, FactsBlockParsing) {
  // An entry runs from @START@ to the next @END@ and splits at its first {|}. Without a separator,
  // the key and value of the entry before it are kept, or empty ones if it is the first.
  struct Case {
    const char* what;
    std::string block;
    bool ok;
    std::map<std::string, std::string> facts;
  } cases[] = {
      {"keys in any order read into the same map",
       "<headers>@START@b{|}2@END@@START@a{|}1@END@</headers>",
       true,
       {{"a", "1"}, {"b", "2"}}},
      {"a value splits at the first separator",
       "<headers>@START@k{|}v{|}w@END@</headers>",
       true,
       {{"k", "v{|}w"}}},
      {"a value with @END@ ends early",
       "<headers>@START@k{|}v@END@tail@END@</headers>",
       true,
       {{"k", "v"}}},
      {"an entry without separator repeats the previous one",
       "<headers>@START@k{|}v@END@@START@junk@END@</headers>",
       true,
       {{"k", "v"}}},
      {"a first entry without separator adds the empty key",
       "<headers>@START@junk@END@</headers>",
       true,
       {{"", ""}}},
      {"text before the first < is skipped", "garbage<headers></headers>", true, {}},
      {"no block", "nothing here", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> facts;
    EXPECT_EQ(KivDFileManager::parseHeadersBlock(c.block.data(), c.block.size(), facts), c.ok);
    EXPECT_EQ(facts, c.facts);
  }
  // Building sorts by key because the facts come in a map, so b given first is still written after
  // a.
  EXPECT_EQ(KivDFileManager::buildHeadersBlock({{"b", "2"}, {"a", "1"}}),
            "<headers>@START@a{|}1@END@@START@b{|}2@END@</headers>");
}

// Catches: facts that do not survive their own file. The ETag comes from a server and the URL
// from the package service; markup inside either cut the block, dropped facts or forged one, and
// such a download started again from byte 0 on every run.
TEST(KivDFileManager, AnyFactTextSurvivesItsFile) {
  // The s suffix on one literal keeps its embedded NUL; a plain literal would be cut there when
  // converted to a string. The texts with percent signs must come back unchanged too: %25 may not
  // turn into a single %.
  const std::string texts[] = {
      "W/\"a@END@b\"",
      "x</headers>",
      "@END@@START@FILE_SIZE{|}1",
      "<headers>@START@k{|}v@END@</headers>",
      "a{|}b",
      "100% done, %41 and %zz and a last %",
      "%25",
      "line\nfeed\r\ttab and a \0 byte"s,
      "\xff\xfe not UTF-8 \x7f",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::map<std::string, std::string> facts = kFacts;
    facts["ETAG"] = text;
    facts["SERVER_PATH"] = "http://127.0.0.1:8080/dir/" + text;
    // The text goes into a key as well, since keys share the markup with values. For the empty
    // text this key is just @END@.
    facts[text + "@END@"] = text;
    TempDir dir;
    KivDFileManager meta;
    ASSERT_TRUE(meta.init(newMetaFile(dir)));
    ASSERT_TRUE(meta.writeKivDMetaInfoString());
    ASSERT_TRUE(meta.writeHeadersBlock(facts, kLastIndex));
    std::map<std::string, std::string> read;
    ASSERT_TRUE(meta.readHeaders(read));
    // Comparing whole maps catches a forged extra fact as well as a lost or changed one.
    EXPECT_EQ(read, facts);
  }
}

// The counter must never claim bytes that are not yet durable: when the data file cannot be
// flushed, the counter stays as it was.
TEST(KivDFileManager, CounterIsWrittenOnlyAfterItsData) {
  TempDir dir;
  std::string path = dir.file("m.kivd");
  KivDFileManager meta;
  freshStart(meta, path);
  DownloadFileHandle data;
  std::string dataPath = dir.file("file.zip.kivdownload");
  dletest::writeWholeFile(dataPath, "");
  ASSERT_TRUE(data.open(dataPath));
  ASSERT_TRUE(data.writeSegment(0, "abcd", 4));
  // Passing the data file ties the counter to it: the four bytes must be flushed before the
  // counter says 4.
  ASSERT_TRUE(meta.writeSegmentCount(0, 4, &data));
  uint32_t value = 0;
  ASSERT_TRUE(meta.readSegmentCount(0, value));
  EXPECT_EQ(value, 4u);

  data.close();  // the data can no longer be made durable
  EXPECT_FALSE(meta.writeSegmentCount(0, 8, &data));
  // The refused write must leave the old slot untouched, so the counter reads neither 8 nor 0.
  ASSERT_TRUE(meta.readSegmentCount(0, value));
  EXPECT_EQ(value, 4u);
}

TEST(KivDFileManager, DeleteAndReset) {
  TempDir dir;
  std::string path = dir.file("m.kivd");
  KivDFileManager meta;
  freshStart(meta, path);
  ASSERT_TRUE(meta.writeSegmentCount(0, 10));
  // Resetting empties the file but keeps the manager initialised on it, whereas deleting also ends
  // the initialised state. After a reset the header is invalid until the magic is written again.
  ASSERT_TRUE(meta.reset());
  EXPECT_TRUE(meta.isInitialised());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_FALSE(meta.isValidHeader());
  ASSERT_TRUE(meta.deleteMetaFile());
  EXPECT_FALSE(meta.isInitialised());
  EXPECT_FALSE(std::filesystem::exists(path));
  // deleting again: the file is gone, which is success
  EXPECT_TRUE(meta.deleteMetaFile());
}

TEST(KivDFileManager, InitTwiceKeepsTheFirstFile) {
  TempDir dir;
  KivDFileManager meta;
  std::string first = newMetaFile(dir, "Tovin_Download_001\n");
  ASSERT_TRUE(meta.init(first));
  // This path does not exist, so a real init would fail on it. Success shows that the second call
  // returns early and keeps the first file.
  EXPECT_TRUE(meta.init(dir.file("other")));
  EXPECT_EQ(meta.getPath(), first);
}

}  // namespace
