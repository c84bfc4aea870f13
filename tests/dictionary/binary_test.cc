// Binary dictionaries of every version, the fixtures in every form, and malformed files.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/dictionary_impl.h"
#include "test_support.h"

using dktest::Bytes;
using dktest::text;
using dktest::V2;

namespace {

// Each fixture must give these texts. An "=" in a key carries default text: Empty is stored
// without text, so its lookup gives "" and not "not used", while Absent and bad get their own
// defaults back because no form holds them.
const std::vector<std::pair<const char*, std::string>> kFixtureEntries = {
    {"$$$/QAR/RetryButton", "&Wiederholen"}, {"$$$/QAR/Title", "Tovin Installer"},
    {"$$$/QAR/Quote", "Say \"hi\"\nnow"},    {"$$$/QAR/Accent", "Caf\u00E9 \u00A9 2026\u2026"},
    {"$$$/QAR/Empty=not used", ""},          {"$$$/x", "short key"},
    {"$$$/QAR/Absent=fallback", "fallback"}, {"$$$/bad=never loaded", "never loaded"},
};

TEST(Fixtures, EveryFormLoadsTheSameEntries) {
  const char* files[] = {"text_utf16le.qdct", "text_utf16be.qdct", "text_8bit.qdct", "v10.qdct",
                         "v15.qdct",          "v20.qdct",          "v21_le.qdct",    "v21_be.qdct"};
  for (const char* f : files) {
    std::string bytes = trelltest::readAll(dktest::fixture(f));
    ASSERT_FALSE(bytes.empty()) << f;
    dravik::Dictionary d;
    dktest::loadBytes(d, bytes);
    for (const auto& [key, value] : kFixtureEntries)
      EXPECT_EQ(text(d, key), value) << f << " " << key;
  }
}

// A version 2 load records its version and name. Text and version 1 files load their entries but
// leave major and minor at 0 and the name null, so major 0 does not mean that nothing was loaded.
TEST(Fixtures, VersionAndNameFollowTheForm) {
  struct Case {
    const char* file;
    int major, minor;
    const char* name;
  } cases[] = {{"v20.qdct", 2, 7, "fixture"},     {"v21_be.qdct", 2, 7, "fixture"},
               {"v15.qdct", 0, 0, nullptr},       {"v10.qdct", 0, 0, nullptr},
               {"text_8bit.qdct", 0, 0, nullptr}, {"hand_v21.qdct", 2, 7, "hand"}};
  for (const auto& c : cases) {
    dravik::Dictionary d;
    dktest::loadBytes(d, trelltest::readAll(dktest::fixture(c.file)));
    EXPECT_EQ(d.impl()->major, c.major) << c.file;
    EXPECT_EQ(d.impl()->minor, c.minor) << c.file;
    if (c.name) {
      ASSERT_NE(d.impl()->name, nullptr) << c.file;
      EXPECT_STREQ(d.impl()->name.get(), c.name);
    } else {
      EXPECT_EQ(d.impl()->name, nullptr) << c.file;
    }
  }
}

// The hex listing is the reference layout; the .qdct beside it must be the same bytes.
std::string fromHex(const std::string& listing) {
  std::string out, digits;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // Cuts a # comment, whose letters a to f would otherwise count as digits. Without a #, find
    // gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  // Digits pair up across spaces and line ends, so "0A 1f" gives the bytes 0x0A and 0x1F. An odd
  // last digit is left out.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Ties the listing, the fixture file and the V2 writer to one layout. The other tests build their
// files with V2 and rest on this match.
TEST(Fixtures, HandLaidTwoEntryFile) {
  std::string hand = fromHex(trelltest::readAll(dktest::fixture("hand_v21.hex")));
  ASSERT_EQ(hand.size(), 116u);
  EXPECT_EQ(hand, trelltest::readAll(dktest::fixture("hand_v21.qdct")));
  dravik::Dictionary d;
  dktest::loadBytes(d, hand);
  EXPECT_EQ(text(d, "$$$/a=x"), "Hi");
  EXPECT_EQ(text(d, "$$$/b=x"), "\u00E9");
  EXPECT_EQ(text(d, "$$$/c=absent"), "absent");
  EXPECT_EQ(d.impl()->binary->totalEntries(), 2u);

  // The test writer lays out the same two entries identically.
  V2 v = V2::make({{"/a", u"Hi"}, {"/b", u"\u00E9"}}, true);
  v.name = "hand";
  // The length is a field of its own, not derived from name, which lets the malformed rows write a
  // length the name does not have.
  v.nameLength = 4;
  EXPECT_EQ(v.bytes(), hand);
}

// The samples read differently when their bytes are swapped: 0x0102 would become 0x0201 and 0x2026
// would become 0x2620. A wrong integer order would already break the counts and offsets.
TEST(Binary, ByteOrderByteSelectsIntegerAndUnitOrder) {
  std::vector<std::pair<std::string, std::u16string>> entries = {
      {"/one", u"\u0102\u0304"}, {"/two", u"x"}, {"/three", u"\u2026"}};
  for (bool big : {false, true}) {
    dravik::Dictionary d;
    dktest::loadBytes(d, V2::make(entries, big).bytes());
    EXPECT_EQ(text(d, "/one"), "\u0102\u0304") << big;
    EXPECT_EQ(text(d, "/two"), "x") << big;
    EXPECT_EQ(text(d, "/three"), "\u2026") << big;
  }
}

TEST(Binary, Version20HasNoByteOrderByte) {
  V2 v = V2::make({{"/k", u"v"}});
  v.minor = 0;
  dravik::Dictionary d;
  dktest::loadBytes(d, v.bytes());
  EXPECT_EQ(text(d, "/k"), "v");
}

// The entry still takes an index and its value can be read through valueAt(0), but a search by key
// misses it. Code that walks the table must not assume that each entry can be found by key.
TEST(Binary, KeysFlagNAddsValuesNoLookupFinds) {
  V2 v = V2::make({{"/k", u"v"}});
  v.keysFlag = 'N';
  dravik::Dictionary d;
  dktest::loadBytes(d, v.bytes());
  EXPECT_EQ(d.impl()->binary->totalEntries(), 1u);
  EXPECT_EQ(text(d, "/k=default"), "default");
  EXPECT_EQ(dravik::toUtf8(dravik::QlexemeString(d.impl()->binary->valueAt(0))), "v");
}

// The signature has 21 characters, so byte 21 is the major version and byte 22 the minor. The cuts
// end after the signature, after the version and one byte further. Version 1.1 is refused although
// 1.0 and 1.5 load.
TEST(Binary, UnknownVersionsAndShortHeadersLoadNothing) {
  V2 ok = V2::make({{"/k", u"v"}});
  std::string bytes = ok.bytes();
  std::vector<std::string> cases = {bytes.substr(0, 21), bytes.substr(0, 23), bytes.substr(0, 24)};
  for (int8_t major : {0, 3, -1}) {
    std::string b = bytes;
    b[21] = char(major);
    cases.push_back(b);
  }
  std::string badMinor = bytes;
  badMinor[22] = char(-1);
  cases.push_back(badMinor);
  std::string v11 = bytes;
  v11[21] = 1, v11[22] = 1;
  cases.push_back(v11);
  for (size_t i = 0; i < cases.size(); ++i) {
    dravik::Dictionary d;
    dktest::loadBytes(d, cases[i]);
    EXPECT_EQ(text(d, "/k=default"), "default") << i;
    EXPECT_EQ(d.impl()->major, 0) << i;
  }
}

TEST(Binary, SecondPageWithBaseZeroAppendsAndTakesOverDuplicateValues) {
  dravik::Dictionary d;
  dktest::loadBytes(d, V2::make({{"/a", u"old a"}, {"/b", u"old b"}}).bytes());
  // Base 0 on a filled table: appended; its /a gives its value to the existing entry.
  dktest::loadBytes(d, V2::make({{"/a", u"new a"}, {"/c", u"new c"}}).bytes());
  EXPECT_EQ(text(d, "/a"), "new a");
  EXPECT_EQ(text(d, "/b"), "old b");
  EXPECT_EQ(text(d, "/c"), "new c");
  // Two pages of two entries make four indices. The second page's /a keeps index 2 but is no
  // longer live, which leaves three, and find still gives 0, the index /a had first.
  EXPECT_EQ(d.impl()->binary->totalEntries(), 4u);
  EXPECT_EQ(d.impl()->binary->liveEntries(), 3u);
  EXPECT_EQ(d.impl()->binary->find(reinterpret_cast<const uint8_t*>("/a"), 2), 0);
}

// A page with at least one new key keeps indices for its duplicates too. A page with nothing new
// is given back whole: the totals stay as after the first load, and the next page starts at index
// 1.
TEST(Binary, PageWhoseEveryEntryIsADuplicateIsFreedAndLeavesNoIndices) {
  dravik::Dictionary d;
  dktest::loadBytes(d, V2::make({{"/a", u"old"}}).bytes());
  dktest::loadBytes(d, V2::make({{"/a", u"replacement value"}}).bytes());
  const auto* fa = d.impl()->binary;
  EXPECT_EQ(fa->pageCount(), 1u);
  EXPECT_EQ(fa->totalEntries(), 1u);
  EXPECT_EQ(fa->bucket(dktest::hashOf("/a")).size(), 1u);
  // The value was copied out of the freed page (ASan would see a use after free otherwise).
  EXPECT_EQ(text(d, "/a"), "replacement value");
  // Later pages still line up with their indices.
  dktest::loadBytes(d, V2::make({{"/z", u"zed"}}).bytes());
  EXPECT_EQ(text(d, "/z"), "zed");
}

TEST(Binary, PageWithMatchingBaseAppendsAndContradictingBaseIsDropped) {
  dravik::Dictionary d;
  dktest::loadBytes(d, V2::make({{"/a", u"1"}}).bytes());
  V2 matching = V2::make({{"/b", u"2"}});
  matching.base = 1;
  dktest::loadBytes(d, matching.bytes());
  V2 wrong = V2::make({{"/c", u"3"}});
  // The matching page had base 1 with one entry loaded. Now two are loaded, so 7 contradicts the
  // table, and it is not the 0 that means append. The whole page is dropped and the total stays 2.
  wrong.base = 7;
  dktest::loadBytes(d, wrong.bytes());
  EXPECT_EQ(text(d, "/a"), "1");
  EXPECT_EQ(text(d, "/b"), "2");
  EXPECT_EQ(text(d, "/c=dropped"), "dropped");
  EXPECT_EQ(d.impl()->binary->totalEntries(), 2u);
}

TEST(Binary, FirstPageBaseIsTakenAsZero) {
  V2 v = V2::make({{"/a", u"1"}});
  // Were 42 taken as written, find would give 42 and not 0.
  v.base = 42;
  dravik::Dictionary d;
  dktest::loadBytes(d, v.bytes());
  EXPECT_EQ(text(d, "/a"), "1");
  EXPECT_EQ(d.impl()->binary->find(reinterpret_cast<const uint8_t*>("/a"), 2), 0);
}

TEST(Binary, TextLinesAfterAVersion2FileGoToTheBinaryTable) {
  dravik::Dictionary d;
  dktest::loadBytes(d, V2::make({{"/a", u"long original value"}, {"/b", u"b"}}).bytes());
  dktest::loadBytes(d, "$$$/a=short\n$$$/b=much longer than before\n$$$/new=added\n");
  EXPECT_EQ(text(d, "/a"), "short");
  EXPECT_EQ(text(d, "/b"), "much longer than before");
  EXPECT_EQ(text(d, "/new"), "added");
  dktest::loadBytes(d, "$$$/a=again longer than the short one\n$$$/a=s\n");
  EXPECT_EQ(text(d, "/a"), "s");
  EXPECT_EQ(d.impl()->major, 2);
}

TEST(Binary, InPlaceReplacementDoesNotTouchAValueSharedByAnotherEntry) {
  // Two entries whose values are the same bytes of the value block.
  V2 v = V2::make({{"/a", u"shared"}, {"/b", u"x"}});
  // Points /b at /a's text, which starts the value block. "new" would fit into the 6 units of
  // "shared", so writing it in place would turn /b into "newred" or cut it short.
  v.valueOffsets[1] = 0;
  v.valueLengths[1] = v.valueLengths[0];
  dravik::Dictionary d;
  dktest::loadBytes(d, v.bytes());
  EXPECT_EQ(text(d, "/b"), "shared");
  dktest::loadBytes(d, "$$$/a=new\n");
  EXPECT_EQ(text(d, "/a"), "new");
  EXPECT_EQ(text(d, "/b"), "shared");
}

TEST(Binary, AddedEntriesFillPagesOfOneHundred) {
  dravik::Dictionary d;
  dktest::loadBytes(d, V2::make({{"/seed", u"s"}}).bytes());
  std::string lines;
  for (int i = 0; i < 250; ++i)
    lines += "$$$/k" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  dktest::loadBytes(d, lines);
  // The seed and 250 added entries make 251. The seed's page takes no additions; the added entries
  // fill pages of 100, 100 and 50, which makes 4 pages in all.
  EXPECT_EQ(d.impl()->binary->totalEntries(), 251u);
  EXPECT_EQ(d.impl()->binary->pageCount(), 4u);
  for (int i = 0; i < 250; i += 7)
    EXPECT_EQ(text(d, ("$$$/k" + std::to_string(i)).c_str()), "v" + std::to_string(i));
  // A later binary page goes after the added ones, and later additions after it.
  V2 more = V2::make({{"/late", u"late"}});
  dktest::loadBytes(d, more.bytes());
  dktest::loadBytes(d, "$$$/after=after\n");
  EXPECT_EQ(text(d, "/late"), "late");
  EXPECT_EQ(text(d, "/after"), "after");
  EXPECT_EQ(text(d, "$$$/k249"), "v249");
}

TEST(Binary, ExtraRunsAreReadAndReplacedInOrder) {
  V2 v = V2::make({{"/a", u"1"}, {"/b", u"2"}, {"/c", u"3"}});
  // Offsets and lengths of extra runs are in bytes. "xxyy" is 8 bytes, so entry 0 has bytes 0 to 3
  // ("xx") and entry 2 has bytes 4 to 7 ("yy"). Entry 1 has no run.
  v.extraCount = 2;
  v.extraUnits = u"xxyy";
  v.extraSize = 8;
  v.extraEntry = {0, 2};
  v.extraOffsets = {0, 4};
  v.extraLengths = {4, 4};
  dravik::Dictionary d;
  dktest::loadBytes(d, v.bytes());
  EXPECT_EQ(text(d, "/c"), "3");
  auto* fa = d.impl()->binary;
  dravik_private::UnicodeString extra(u"e", 1);
  dravik_private::UnicodeString value(u"v", 1);
  // The result is the entry's index: 1 for the /b already there, 3 for the new /n. Runs ascend by
  // entry, so the one for entry 1 belongs between those of 0 and 2.
  EXPECT_EQ(fa->addOrReplace(reinterpret_cast<const uint8_t*>("/b"), 2, value, &extra), 1);
  EXPECT_EQ(fa->addOrReplace(reinterpret_cast<const uint8_t*>("/n"), 2, value, &extra), 3);
  EXPECT_EQ(text(d, "/b"), "v");
  EXPECT_EQ(text(d, "/n"), "v");
}

TEST(Version1, ChainsGoInFrontOfTheBucket) {
  // Two 1.5 loads: the later chain is in front, so its value wins.
  auto v15 = [](const std::string& key, const std::u16string& value) {
    Bytes b(true);
    b.raw("Qlexeme Binary Format").u8(1).u8(5).u8(0);
    // One group with one key. The 2 is the group's end position in the list of sizes, which holds
    // a key size and a value size for each key. Sizes are in bytes, hence twice the UTF-16 units.
    b.u32(1).u32(2).u32(uint32_t(key.size())).u32(uint32_t(value.size() * 2));
    b.u16(dktest::hashOf(key)).raw(key).utf16(value);
    return b.str();
  };
  dravik::Dictionary d;
  dktest::loadBytes(d, v15("/k", u"first"));
  dktest::loadBytes(d, v15("/k", u"second"));
  // A version 2 table would move the new value into the old entry; here both entries exist and the
  // search meets the newer one first.
  EXPECT_EQ(text(d, "/k"), "second");
  EXPECT_EQ(d.impl()->major, 0);
}

TEST(Version1, Utf8ValuesByFlags) {
  for (uint8_t flags : {1, 2}) {
    Bytes b(true);
    // Either flag marks values as UTF-8, and the size is the byte count, 5 for these four
    // characters. The 1.5 files with flag 0 hold UTF-16.
    std::string value = "caf\xC3\xA9";
    b.raw("Qlexeme Binary Format").u8(1).u8(5).u8(flags);
    b.u32(1)
        .u32(2)
        .u32(2)
        .u32(uint32_t(value.size()))
        .u16(dktest::hashOf("/k"))
        .raw("/k")
        .raw(value);
    dravik::Dictionary d;
    dktest::loadBytes(d, b.str());
    EXPECT_EQ(text(d, "/k"), "caf\u00E9") << int(flags);
  }
}

// --- Malformed files: each row must load nothing or only its valid entries, clean under ASan.

struct Malformed {
  const char* fault;
  std::string bytes;
  std::vector<std::pair<const char*, const char*>> expect;  // key, text (default "-" = absent)
};

// damage changes a sound file, with /a at index 0 and /b at index 1, before it becomes bytes. A
// row can so break one field and leave the rest in agreement.
std::string v2With(const std::function<void(V2&)>& damage) {
  V2 v = V2::make({{"/a", u"alpha"}, {"/b", u"beta"}});
  damage(v);
  return v.bytes();
}

// Writes its arguments as given, without checking that they agree. ends are running positions in
// sizes, which has two numbers for each key, so two groups of one key each end at 2 and 4. buckets
// has one number for each group.
std::string v15Body(uint32_t groups, std::vector<uint32_t> ends, std::vector<uint32_t> sizes,
                    std::vector<uint16_t> buckets, const std::string& data) {
  Bytes b(true);
  b.raw("Qlexeme Binary Format").u8(1).u8(5).u8(0).u32(groups);
  for (auto e : ends) b.u32(e);
  for (auto s : sizes) b.u32(s);
  for (auto k : buckets) b.u16(k);
  return b.raw(data).str();
}

// count is written as given and may differ from the number of records. The last record is no
// entry: its position marks the end of the data, so one key needs two records.
std::string v10Body(std::vector<std::pair<uint16_t, uint32_t>> records, uint16_t count,
                    const std::string& data) {
  Bytes b(false);
  b.raw("Qlexeme Binary Format").u8(1).u8(0).u8(0).u16(count);
  for (auto [bucket, pos] : records) b.u16(bucket).u32(pos);
  return b.raw(data).str();
}

// Here the lengths stand in the data, in front of key and value, and not in a list as in 1.5. "/k"
// with "val" takes 4 + 2 + 4 + 6 = 16 bytes.
std::string v10Entry(const std::string& key, const std::u16string& value) {
  Bytes b(false);
  return b.u32(uint32_t(key.size())).raw(key).u32(uint32_t(value.size() * 2)).utf16(value).str();
}

std::vector<Malformed> malformedCases() {
  // One field out of range costs a version 2 page all its entries, so a fault in /b makes /a
  // absent too. Version 1 rows may keep what was read before the fault.
  const std::vector<std::pair<const char*, const char*>> none = {{"/a", "-"}, {"/b", "-"}};
  std::string k15 = "/k";
  std::u16string v15 = u"val";
  std::string d15 = k15 + Bytes(true).utf16(v15).str();
  uint16_t h = dktest::hashOf("/k");
  // The overflow rows aim at sums that wrap in 32 bits: offset 0xFFFFFFFE plus the 8 bytes of
  // "beta" gives 6, and name length 0xFFFFFFFF plus 1 gives 0, both small enough to pass a check
  // on the sum. In 1.5, end position 3 covers one full pair of sizes and half of the next, and the
  // full pair still loads.
  std::vector<Malformed> rows = {
      {"v2 bucket number at the bucket count", v2With([](V2& v) { v.buckets[0] = 1021; }), none},
      {"v2 bucket number 65535", v2With([](V2& v) { v.buckets[1] = 0xFFFF; }), none},
      {"v2 bucket index beyond entry count", v2With([](V2& v) { v.lists[0][0] = 2; }), none},
      {"v2 bucket index huge", v2With([](V2& v) { v.lists[0][0] = 0xFFFFFFFF; }), none},
      {"v2 bucket list count beyond file", v2With([](V2& v) { v.listCounts[0] = 0x40000000; }),
       none},
      {"v2 value offset + length overflows 32 bits",
       v2With([](V2& v) { v.valueOffsets[1] = 0xFFFFFFFE; }), none},
      {"v2 value run past the block", v2With([](V2& v) { v.valueLengths[1] = 200; }), none},
      {"v2 key offset + length overflows 32 bits",
       v2With([](V2& v) { v.keyOffsets[0] = 0xFFFFFFFF; }), none},
      {"v2 key run past the block", v2With([](V2& v) { v.keyLengths[1] = 60000; }), none},
      {"v2 name length + 1 wraps", v2With([](V2& v) { v.nameLength = 0xFFFFFFFF; }), none},
      {"v2 name length beyond file", v2With([](V2& v) { v.nameLength = 5000; }), none},
      {"v2 entry count beyond file", v2With([](V2& v) { v.count = 0x7FFFFFFF; }), none},
      {"v2 entry count 2^32-1", v2With([](V2& v) { v.count = 0xFFFFFFFF; }), none},
      {"v2 live count above entry count", v2With([](V2& v) { v.live = 3; }), none},
      {"v2 value size beyond file", v2With([](V2& v) { v.valueSize = 0xFFFFFFF0; }), none},
      {"v2 key size beyond file", v2With([](V2& v) { v.keySize = 0x80000000; }), none},
      {"v2 listed bucket count beyond file", v2With([](V2& v) {
         v.buckets.resize(0);
         v.lists.clear();
         v.listCounts.clear();
         v.buckets.push_back(0);
         v.listCounts.push_back(0);
         v.lists.emplace_back();
         v.buckets.insert(v.buckets.end(), 0);  // B written as 2, only part present
       }),
       none},
      {"v2 extra run past its block", v2With([](V2& v) {
         v.extraCount = 1, v.extraSize = 2, v.extraUnits = u"x";
         v.extraEntry = {0}, v.extraOffsets = {0}, v.extraLengths = {4};
       }),
       none},
      {"v2 extra run entry beyond entry count", v2With([](V2& v) {
         v.extraCount = 1, v.extraSize = 2, v.extraUnits = u"x";
         v.extraEntry = {5}, v.extraOffsets = {0}, v.extraLengths = {2};
       }),
       none},
      {"v2 extra run entries not ascending", v2With([](V2& v) {
         // Both runs lie within the block, each of them the single unit x; the order 1, 0 alone
         // makes the page fail.
         v.extraCount = 2, v.extraSize = 2, v.extraUnits = u"x";
         v.extraEntry = {1, 0}, v.extraOffsets = {0, 0}, v.extraLengths = {2, 2};
       }),
       none},
      {"v2 extra count beyond file", v2With([](V2& v) { v.extraCount = 0x10000000; }), none},
      {"v2 truncated mid-values", v2With([](V2& v) { v.valueSize += 4; }).substr(0, 90), none},
      {"v2 live count 0 frees the page", v2With([](V2& v) { v.live = 0; }), none},
      {"v2 odd value length reads whole units only",
       v2With([](V2& v) { v.valueLengths[0] = 3; }),
       {{"/a", "a"}, {"/b", "beta"}}},
      {"v1.5 zero groups", v15Body(0, {}, {}, {}, d15), {{"/k", "-"}}},
      {"v1.5 odd end position", v15Body(1, {3}, {2, 6, 2}, {h}, d15 + "/j"), {{"/k", "val"}}},
      {"v1.5 end position beyond file", v15Body(1, {0x40000000}, {}, {}, d15), {{"/k", "-"}}},
      {"v1.5 bucket number at the bucket count",
       v15Body(1, {2}, {2, 6}, {1021}, d15),
       {{"/k", "-"}}},
      {"v1.5 sizes beyond file", v15Body(1, {2}, {2, 0xFFFFFFFF}, {h}, d15), {{"/k", "-"}}},
      {"v1.5 second group damaged keeps the first",
       v15Body(2, {2, 4}, {2, 6, 2, 0xFFFFFF}, {h, 7}, d15 + "/j"),
       {{"/k", "val"}}},
      {"v1.0 zero records", v10Body({}, 0, v10Entry("/k", u"val")), {{"/k", "-"}}},
      {"v1.0 only the end record", v10Body({{h, 0}}, 1, v10Entry("/k", u"val")), {{"/k", "-"}}},
      {"v1.0 record count beyond file", v10Body({{h, 0}}, 5000, ""), {{"/k", "-"}}},
      {"v1.0 bucket number at the bucket count",
       v10Body({{1021, 0}, {0, 13}}, 2, v10Entry("/k", u"val")),
       {{"/k", "-"}}},
      {"v1.0 key length beyond file",
       v10Body({{h, 0}, {0, 100}}, 2, Bytes(false).u32(0xFFFFFFFF).raw("/k").str()),
       {{"/k", "-"}}},
      {"v1.0 end position beyond data keeps what was read",
       v10Body({{h, 0}, {0, 0xFFFFFFFF}}, 2, v10Entry("/k", u"val")),
       {{"/k", "val"}}},
      {"v1.0 lengths overflowing the running position",
       v10Body({{h, 0xFFFFFFF0}, {0, 0xFFFFFFFF}}, 2, v10Entry("/k", u"val")),
       {{"/k", "val"}}},
  };
  return rows;
}

TEST(Malformed, LoadsNothingOrOnlyValidEntries) {
  for (const auto& row : malformedCases()) {
    SCOPED_TRACE(row.fault);
    dravik::Dictionary d;
    dktest::loadBytes(d, row.bytes);
    for (const auto& [key, expected] : row.expect) {
      // The default "-" makes an absent key visible, so absence is compared like any other text.
      std::string withDefault = std::string(key) + "=-";
      EXPECT_EQ(text(d, withDefault.c_str()), expected) << key;
    }
    // Every truncation of the row must be harmless too.
    for (size_t n = 0; n < row.bytes.size(); n += 3) {
      dravik::Dictionary t;
      dktest::loadBytes(t, row.bytes.substr(0, n));
      for (const auto& entry : row.expect) t.lookup(entry.first);
    }
  }
}

TEST(Malformed, DroppedPageLeavesEarlierPagesUsable) {
  dravik::Dictionary d;
  dktest::loadBytes(d, V2::make({{"/a", u"kept"}}).bytes());
  // This page also has an /a, with the text "alpha". "kept" survives only if the bad bucket number
  // is found before values are handed over to existing entries.
  dktest::loadBytes(d, v2With([](V2& v) { v.buckets[0] = 1021; }));
  EXPECT_EQ(text(d, "/a"), "kept");
  EXPECT_EQ(d.impl()->binary->totalEntries(), 1u);
}

}  // namespace
