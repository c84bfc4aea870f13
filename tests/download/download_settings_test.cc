#include "download/download_settings.h"

#include <gtest/gtest.h>

#include "tests/download/test_support.h"

using namespace dle;

namespace {

struct UrlCase {
  const char* url;
  bool ok;
  const char* scheme;
  const char* host;
  uint32_t port;
  bool secure;
  const char* path;
  const char* fileName;
};

// Each row names the fault it would catch in its comment.
const UrlCase kUrlCases[] = {
    // host and port split at the last colon; temp name follows the file name
    {"http://example.com:8080/dir/file.zip", true, "http", "example.com", 8080, false,
     "dir/file.zip", "file.zip"},
    // https without a port is 443 and secure
    {"https://example.com/file.zip", true, "https", "example.com", 443, true, "file.zip",
     "file.zip"},
    // no scheme: port 80, the whole URL is the rest
    {"example.com/a/b.bin", true, "", "example.com", 80, false, "a/b.bin", "b.bin"},
    // no path at all: no file name
    {"http://example.com", true, "http", "example.com", 80, false, "", ""},
    // a trailing slash names no file
    {"http://example.com/dir/", true, "http", "example.com", 80, false, "dir/", ""},
    // IPv6 literal: the colons inside the brackets are not a port
    {"http://[::1]/x.bin", true, "http", "[::1]", 80, false, "x.bin", "x.bin"},
    {"https://[2001:db8::7]:8443/d/x.bin", true, "https", "[2001:db8::7]", 8443, true, "d/x.bin",
     "x.bin"},
    // user info never becomes part of the host (nor its password the port)
    {"http://user:secret@host.example:81/f.txt", true, "http", "host.example", 81, false, "f.txt",
     "f.txt"},
    {"http://user@host.example/f.txt", true, "http", "host.example", 80, false, "f.txt", "f.txt"},
    // the query stays in the request path but not in the file name
    {"http://h/dl/setup.dmg?token=a/b&x=1", true, "http", "h", 80, false,
     "dl/setup.dmg?token=a/b&x=1", "setup.dmg"},
    {"http://h/dl/setup.dmg#frag", true, "http", "h", 80, false, "dl/setup.dmg#frag", "setup.dmg"},
    // a query straight after the host
    {"http://h?x=/evil", true, "http", "h", 80, false, "?x=/evil", ""},
    // dot segments are no file name (they would name the folder or its parent)
    {"http://h/a/..", true, "http", "h", 80, false, "a/..", ""},
    // malformed authorities are refused instead of becoming port 0 or a garbage host
    {"http://h:80x/f", false, "", "", 0, false, "", ""},
    {"http://h:99999/f", false, "", "", 0, false, "", ""},
    {"http://[::1/f", false, "", "", 0, false, "", ""},
    {"http://[::1]x/f", false, "", "", 0, false, "", ""},
    {"", false, "", "", 0, false, "", ""},
    // a "://" in the query of a URL without scheme is not a scheme
    {"h/p?u=http://x/y.bin", true, "", "h", 80, false, "p?u=http://x/y.bin", "p"},
    // the scheme is case-insensitive
    {"HTTPS://h/f", true, "HTTPS", "h", 443, true, "f", "f"},
    // an empty port text keeps the default
    {"http://h:/f", true, "http", "h", 80, false, "f", "f"},
};

TEST(SplitServerUrl, Table) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    UrlParts parts;
    ASSERT_EQ(splitServerUrl(c.url, parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.isSecure, c.secure);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.fileName, c.fileName);
  }
}

TEST(DownloadSettings, ReadInputWithPortAndNoTargetName) {
  DownloadSettings s;
  DLEInputStruct in;
  in.serverfullpath = "http://example.com:8080/dir/file.zip";
  ASSERT_TRUE(s.readInput(in));
  EXPECT_EQ(s.host, "example.com");
  EXPECT_EQ(s.port, 8080u);
  EXPECT_EQ(s.path, "dir/file.zip");
  EXPECT_EQ(s.fileName, "file.zip");
  EXPECT_EQ(s.tempFileName, "file.zip.kivdownload");
  EXPECT_EQ(s.isSecure, 0u);
  EXPECT_EQ(s.targetFolder, "");
  EXPECT_EQ(s.userAgent, "Nimbrel");
  EXPECT_EQ(s.referer, "Tovin.referer");
  EXPECT_EQ(s.serverUrl, in.serverfullpath);
  EXPECT_TRUE(s.useResumeFile);
  EXPECT_TRUE(s.autoAdjustThreads);
  EXPECT_TRUE(s.freshStart);
  EXPECT_FALSE(s.singleStreamActive);
  EXPECT_EQ(s.connectionCount, 12u);
}

TEST(DownloadSettings, ReadInputTargetNameFolderAndTexts) {
  DownloadSettings s;
  DLEInputStruct in;
  in.serverfullpath = "https://h/d/file.zip?sig=1";
  in.targetFolder = "/data/dl/";
  in.targetFileName = "local.bin";
  in.userAgent = "Agent/1";
  in.refererKey = "ref";
  in.useResumeFile = false;
  in.autoAdjustThreads = false;
  ASSERT_TRUE(s.readInput(in));
  // "/" is appended even when the folder already ends in one
  EXPECT_EQ(s.targetFolder, "/data/dl//");
  EXPECT_EQ(s.fileName, "local.bin");
  EXPECT_EQ(s.tempFileName, "local.bin.kivdownload");
  EXPECT_EQ(s.port, 443u);
  EXPECT_EQ(s.isSecure, 1u);
  EXPECT_EQ(s.userAgent, "Agent/1");
  EXPECT_EQ(s.referer, "ref");
  EXPECT_FALSE(s.useResumeFile);
  EXPECT_FALSE(s.autoAdjustThreads);
}

TEST(DownloadSettings, ReadInputFailures) {
  dletest::LogCapture log;
  DownloadSettings s;
  DLEInputStruct in;
  EXPECT_FALSE(s.readInput(in));
  EXPECT_TRUE(log.contains("ERROR ERROR: serverfullpath is empty in input structure of DLE"));

  in.serverfullpath = "http://h/dir/";
  EXPECT_FALSE(s.readInput(in));
  EXPECT_TRUE(log.contains(
      "target file name is not specified and no file name is detected in the url passed to ZUR "
      "- http://h/dir/"));
  // a target name rescues a URL without a file name
  in.targetFileName = "x.bin";
  EXPECT_TRUE(s.readInput(in));
  EXPECT_EQ(s.fileName, "x.bin");
}

TEST(DownloadSettings, SegmentSizeClamps) {
  struct Case {
    uint32_t asked, used;
  } cases[] = {{0x8000, 0x10000},     {0, 0x10000},         {0x800000, 0x400000},
               {0x10000, 0x10000},    {0x400000, 0x400000}, {0x200000, 0x200000},
               {0xffffffff, 0x400000}};
  for (auto c : cases) {
    SCOPED_TRACE(c.asked);
    DownloadSettings s;
    DLEPrefStruct p;
    p.segmentSize = c.asked;
    s.takePreferences(p);
    EXPECT_EQ(s.segmentSize, c.used);
  }
  dletest::LogCapture log;
  DownloadSettings s;
  DLEPrefStruct p;
  p.segmentSize = 0x8000;
  s.takePreferences(p);
  EXPECT_TRUE(log.contains(
      "preference segment size (32768) is less than the minimum value and hence setting the "
      "minimum value (65536) now"));
}

TEST(DownloadSettings, ConnectionCounts) {
  struct Case {
    bool adaptive;
    uint32_t previous;  // 0: a fresh record
    uint32_t asked;
    uint32_t used;
  } cases[] = {
      {true, 0, 0, 40},   {true, 0, 51, 40}, {true, 0, 1, 1},    {true, 0, 50, 50},
      {false, 0, 16, 12}, {false, 0, 0, 12}, {false, 0, 15, 15}, {false, 0, 1, 1},
      {false, 7, 16, 7},  {false, 7, 0, 7},  {true, 7, 0, 40},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.adaptive << " " << c.previous << " " << c.asked);
    DownloadSettings s;
    DLEPrefStruct p;
    if (c.previous) {
      p.connectionCount = c.previous;
      s.takePreferences(p);
    }
    p.useAdaptiveAlgorithm = c.adaptive;
    p.connectionCount = c.asked;
    s.takePreferences(p);
    EXPECT_EQ(s.connectionCount, c.used);
  }
}

TEST(DownloadSettings, EmptyTextsKeepStoredValues) {
  DownloadSettings s;
  DLEPrefStruct p;
  p.proxyUserName = "DOM\\user";
  p.proxyPassword = "pw";
  p.auxText1 = "a";
  p.auxText2 = "b";
  s.takePreferences(p);
  DLEPrefStruct later;
  later.proxyPassword = "";
  later.auxText1 = "c";
  s.takePreferences(later);
  EXPECT_EQ(s.proxyUserName, "DOM\\user");
  EXPECT_EQ(s.proxyPassword, "pw");
  EXPECT_EQ(s.auxText1, "c");
  EXPECT_EQ(s.auxText2, "b");
}

TEST(DownloadSettings, PlainFieldsAreCopied) {
  DownloadSettings s;
  DLEPrefStruct p;
  p.startAddress = 100;
  p.bytesToDownload = 200;
  p.singleStream = true;
  p.addCompressionHeader = false;
  p.noRetryOnHttpErrors = true;
  p.maxRetryAfterSeconds = 5;
  s.takePreferences(p);
  EXPECT_EQ(s.startAddress, 100u);
  EXPECT_EQ(s.bytesToDownload, 200u);
  EXPECT_TRUE(s.singleStream);
  EXPECT_FALSE(s.addCompressionHeader);
  EXPECT_TRUE(s.noRetryOnHttpErrors);
  EXPECT_EQ(s.maxRetryAfterSeconds, 5u);
  // a later change copies them back, zero included
  s.takePreferences(DLEPrefStruct());
  EXPECT_EQ(s.startAddress, 0u);
  EXPECT_FALSE(s.singleStream);
  EXPECT_EQ(s.maxRetryAfterSeconds, 60u);
}

TEST(DownloadSettings, HeadersMergeOrReplace) {
  DownloadSettings s;
  EXPECT_FALSE(s.requestHeaders.has_value());
  DLEPrefStruct p;
  p.extraHeaders = {{"x-api-key", "k1"}, {"A", "1"}};
  s.takePreferences(p);
  ASSERT_TRUE(s.requestHeaders.has_value());
  ASSERT_EQ(s.requestHeaders->size(), 2u);
  // map order: "A" before "x-api-key"
  EXPECT_EQ((*s.requestHeaders)[0].headerName(), "A");
  EXPECT_EQ((*s.requestHeaders)[1].headerValue(), "k1");

  DLEPrefStruct merge;
  merge.extraHeaders = {{"x-api-key", "k2"}, {"B", "2"}};
  s.takePreferences(merge);
  EXPECT_EQ(s.extraHeaders,
            (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"x-api-key", "k2"}}));
  EXPECT_EQ(s.requestHeaders->size(), 3u);

  DLEPrefStruct replace;
  replace.replaceHeaders = true;
  replace.extraHeaders = {{"C", "3"}};
  s.takePreferences(replace);
  EXPECT_EQ(s.extraHeaders, (std::map<std::string, std::string>{{"C", "3"}}));
  ASSERT_EQ(s.requestHeaders->size(), 1u);

  DLEPrefStruct clear;
  clear.replaceHeaders = true;
  s.takePreferences(clear);
  EXPECT_TRUE(s.extraHeaders.empty());
  EXPECT_FALSE(s.requestHeaders.has_value());
}

}  // namespace
