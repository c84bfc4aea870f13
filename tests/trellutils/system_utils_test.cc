#include "trellutils/system_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using trell::VersionParts;

TEST(SplitString, Table) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"1..2", ".", {"1", "", "2"}},
      {"1.2.", ".", {"1", "2", ""}},
      {"", ".", {}},
      {".", ".", {"", ""}},
      {"abc", ".", {"abc"}},
      {"a--b--", "--", {"a", "b", ""}},
      {"4.0.1.188", ".", {"4", "0", "1", "188"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out = {"stale"};
    int n = trell::splitString(out, c.text, c.delimiter);
    EXPECT_EQ(out, c.pieces) << c.text;
    EXPECT_EQ(n, static_cast<int>(c.pieces.size())) << c.text;
  }
}

TEST(SplitString, EmptyDelimiterEnds) {
  // Would search for "" from the same place for ever.
  auto done = std::async(std::launch::async, [] {
    std::vector<std::string> out;
    return trell::splitString(out, "a.b", "");
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);
  std::vector<std::string> out;
  EXPECT_EQ(trell::splitString(out, "", ""), 0);
}

TEST(ParseVersionString, Table) {
  struct Case {
    const char* text;
    VersionParts start;
    VersionParts expected;
  } cases[] = {
      {"4.0.1.188", {9, 9, 9, 9}, {4, 0, 1, 188}},
      {"5.1", {9, 9, 9, 9}, {5, 1, 9, 9}},
      {"a.b", {9, 9, 9, 9}, {0, 0, 9, 9}},
      {"1.2.3.4.5", {9, 9, 9, 9}, {1, 2, 3, 4}},
      {"", {9, 9, 9, 9}, {9, 9, 9, 9}},
      {"10.6.8", {0, 0, 0, 0}, {10, 6, 8, 0}},
  };
  for (const Case& c : cases) {
    VersionParts v = c.start;
    EXPECT_TRUE(trell::parseVersionString(c.text, v));
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

TEST(CompareVersions, Table) {
  struct Case {
    VersionParts a, b;
    int expected;
  } cases[] = {
      {{4, 0, 1, 188}, {4, 0, 1, 2}, 1},  // numeric, not textual
      {{4, 0, 1, 2}, {4, 0, 1, 188}, -1}, {{4, 0, 1, 188}, {4, 0, 1, 188}, 0},
      {{5, 0, 0, 0}, {4, 9, 9, 9}, 1},    {{4, 1, 0, 0}, {4, 0, 9, 9}, 1},
      {{4, 0, 2, 0}, {4, 0, 1, 999}, 1},  {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(trell::compareVersions(c.a, c.b), c.expected);
}

TEST(VersionText, ToStringAndIntToString) {
  int v[3] = {10, 6, 8};
  std::string out;
  EXPECT_TRUE(trell::versionToString(v, out));
  EXPECT_EQ(out, "10.6.8");
  int neg[3] = {-1, 0, 2147483647};
  trell::versionToString(neg, out);
  EXPECT_EQ(out, "-1.0.2147483647");
  trell::intToString(out, -42);
  EXPECT_EQ(out, "-42");
  trell::copyString(out, "copy", 7);
  EXPECT_EQ(out, "copy");
}

TEST(OsFacts, BitnessOfMachineNames) {
  struct Case {
    const char* machine;
    int bits;
  } cases[] = {{"i386", 32},    {"i686", 32}, {"armv7l", 32}, {"x86_64", 64},
               {"aarch64", 64}, {"I386", 64}, {"", 64}};
  for (const Case& c : cases) EXPECT_EQ(trell::bitnessOfMachine(c.machine), c.bits) << c.machine;
  int bits = 0;
  ASSERT_TRUE(trell::getOSBitness(bits));
  EXPECT_TRUE(bits == 32 || bits == 64);
}

TEST(OsFacts, VersionFromTheProvider) {
  int v[3] = {7, 7, 7};
  auto failing = [](platform::OsVersion&) { return false; };
  EXPECT_FALSE(trell::getOSVersion(v, failing));
  EXPECT_EQ(v[0], 7);
  auto mac = [](platform::OsVersion& o) {
    o.name = "macOS";
    o.major = 10;
    o.minor = 5;
    o.patch = 8;
    return true;
  };
  ASSERT_TRUE(trell::getOSVersion(v, mac));
  EXPECT_EQ(v[0], 10);
  EXPECT_EQ(v[1], 5);
  EXPECT_EQ(v[2], 8);
  int major = 0, minor = 0, patch = 0;
  ASSERT_TRUE(trell::getOSVersionParts(major, minor, patch));
  EXPECT_GT(major, 0);  // the running kernel
}

TEST(OsFacts, ReleaseParsing) {
  struct Case {
    const char* release;
    int major, minor, patch;
  } cases[] = {{"6.18.44-fc-v1607", 6, 18, 44},
               {"5.10", 5, 10, 0},
               {"4", 4, 0, 0},
               {"x", 0, 0, 0},
               {"", 0, 0, 0},
               {"3.2.1.0", 3, 2, 1}};
  for (const Case& c : cases) {
    platform::OsVersion v;
    platform::parseRelease(c.release, v);
    EXPECT_EQ(v.major, c.major) << c.release;
    EXPECT_EQ(v.minor, c.minor) << c.release;
    EXPECT_EQ(v.patch, c.patch) << c.release;
  }
}
