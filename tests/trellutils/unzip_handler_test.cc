#include "trellutils/unzip_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/servers/test_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "trellutils/apple_double.h"

namespace fs = std::filesystem;
using trell::UnzipHandler;

namespace {

struct Entry {
  std::string name;
  int mode = -1;  // -1: no Unix attributes
  std::string data;
  bool hex = false;
  bool store = false;
  size_t zeros = 0;  // that many zero bytes instead of data
};

std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

fs::path root() {
  const char* r = std::getenv("TRELL_ROOT");
  return fs::path(r ? r : "/tmp/trell-unzip-test");
}

fs::path scratch(const std::string& name) {
  fs::path dir = root() / "unzip" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_directories(root() / "tmp");
  return dir;
}

void makeZip(const fs::path& path, const std::vector<Entry>& entries) {
  std::string json = "{\"path\": " + trelltest::jsonText(path.string()) + ", \"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) json += ",";
    json += "{\"name\": " + trelltest::jsonText(e.name) +
            ", \"mode\": " + (e.mode < 0 ? std::string("null") : std::to_string(e.mode)) + ", " +
            (e.hex ? "\"hex\": " : "\"data\": ") + trelltest::jsonText(e.data) +
            (e.zeros ? ", \"zeros\": " + std::to_string(e.zeros) : std::string()) +
            ", \"store\": " + (e.store ? "true" : "false") + "}";
  }
  json += "]}";
  const char* src = std::getenv("TRELL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string cmd =
      std::string(trelltest::pythonPath()) + " " + src + "/tests/fixtures/trellutils/make_zip.py";
  FILE* p = popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(json.data(), 1, json.size(), p);
  ASSERT_EQ(pclose(p), 0) << json;
}

using trelltest::readAll;

mode_t modeOf(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

size_t countEntries(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

TEST(UnzipHandlerTest, FoldersModesAndLinksMadeLast) {
  fs::path dir = scratch("basic");
  fs::path zip = dir / "pkg.zip";
  makeZip(zip, {
                   {"lnk", 0120777, "sub/file.txt"},  // first in the archive, made last
                   {"sub/", 040750, ""},
                   {"sub/file.txt", 0100640, "hello"},
                   {"sub/run.sh", 0100755, "#!/bin/sh\n"},
                   {"plain.txt", -1, "no unix mode"},
                   {"lnk", 0120777, "plain.txt"},  // same path again: the first target wins
                   {"_notes.txt", 0100644, "underscore"},
                   {"deep/a/b/c.txt", 0100600, "deep"},
               });
  fs::path out = dir / "out";
  UnzipHandler h;
  ASSERT_TRUE(h.Extract(zip.c_str(), out.c_str(), false, -1));
  EXPECT_EQ(readAll(out / "sub/file.txt"), "hello");
  EXPECT_EQ(modeOf(out / "sub") & 07777, 0750u);
  EXPECT_EQ(modeOf(out / "sub/file.txt") & 07777, 0640u);
  EXPECT_EQ(modeOf(out / "sub/run.sh") & 07777, 0755u);
  EXPECT_EQ(readAll(out / "_notes.txt"), "underscore");
  EXPECT_EQ(readAll(out / "deep/a/b/c.txt"), "deep");
  ASSERT_TRUE(fs::is_symlink(out / "lnk"));
  EXPECT_EQ(fs::read_symlink(out / "lnk"), "sub/file.txt");
  // No attributes: the mode the creating call gave it (0666 less the umask).
  mode_t mask = umask(0);
  umask(mask);
  // As root nothing from an archive is left writable by others.
  EXPECT_EQ(modeOf(out / "plain.txt") & 0777, (geteuid() == 0 ? 0644u : 0666u) & ~mask);
  // Nothing but the entries: no temporary files left.
  EXPECT_EQ(countEntries(out), 10u);
  // The package code repeats an extraction into the same folder: links already there stay.
  ASSERT_TRUE(h.Extract(zip.c_str(), out.c_str(), false, -1));
  EXPECT_EQ(fs::read_symlink(out / "lnk"), "sub/file.txt");
  EXPECT_EQ(readAll(out / "sub/file.txt"), "hello");
  EXPECT_EQ(countEntries(out), 10u);
}

TEST(UnzipHandlerTest, EmptyArchiveFails) {
  trelltest::HookCapture log;
  fs::path dir = scratch("empty");
  makeZip(dir / "e.zip", {});
  UnzipHandler h;
  // minizip refuses to open a bare empty archive at all.
  EXPECT_FALSE(h.Extract((dir / "e.zip").c_str(), (dir / "out").c_str(), false, -1));
  // One with a stub in front opens, and reports no entries.
  std::ofstream(dir / "stub.zip", std::ios::binary)
      << std::string(4, '\0') << "PK\x05\x06" << std::string(18, '\0');
  EXPECT_FALSE(h.Extract((dir / "stub.zip").c_str(), (dir / "out").c_str(), false, -1));
  EXPECT_TRUE(log.has("Failed to get file count.", 50));
  EXPECT_FALSE(h.Extract((dir / "missing.zip").c_str(), (dir / "out").c_str(), false, -1));
}

// Entry names from the archive must never reach outside the destination.
TEST(UnzipHandlerTest, EscapingNamesWriteNothingOutside) {
  const std::string names[] = {"../escaped.txt",  "a/../../escaped.txt",
                               "..\\escaped.txt", "a\\..\\..\\escaped.txt",
                               "ESCABS",          "a/../../../escaped.txt"};
  for (std::string name : names) {
    fs::path dir = scratch("escape");
    fs::path out = dir / "inner" / "out";
    fs::path abs = dir / "abs-escaped.txt";
    if (name == "ESCABS") name = abs.string();
    fs::path zip = dir / "evil.zip";
    makeZip(zip, {{"ok.txt", 0100644, "fine"}, {name, 0100644, "evil"}});
    UnzipHandler h;
    EXPECT_FALSE(h.Extract(zip.c_str(), out.c_str(), false, -1)) << name;
    EXPECT_FALSE(fs::exists(dir / "inner" / "escaped.txt")) << name;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << name;
    EXPECT_FALSE(fs::exists(abs)) << name;
    // A link entry with such a name is refused as well.
    makeZip(zip, {{name, 0120777, "/etc"}});
    EXPECT_FALSE(h.Extract(zip.c_str(), out.c_str(), false, -1)) << name;
  }
}

// A link that the archive itself creates must not carry later writes outside, in this run or
// in the repeated runs the package code makes.
TEST(UnzipHandlerTest, WritesDoNotFollowArchiveLinks) {
  fs::path dir = scratch("through-link");
  fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::path out = dir / "out";
  fs::path zip = dir / "a.zip";
  makeZip(zip, {{"lnk", 0120777, outside.string()}, {"lnk/x.txt", 0100644, "evil"}});
  UnzipHandler h;
  h.Extract(zip.c_str(), out.c_str(), false, -1);
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  // Second archive, written after the link of the first exists.
  fs::path out2 = dir / "out2";
  fs::create_directories(out2);
  fs::create_directory_symlink(outside, out2 / "lnk");
  makeZip(zip, {{"lnk/y.txt", 0100644, "evil"}, {"lnk/sub/", 040755, ""}});
  EXPECT_FALSE(h.Extract(zip.c_str(), out2.c_str(), false, -1));
  EXPECT_FALSE(fs::exists(outside / "y.txt"));
  EXPECT_FALSE(fs::exists(outside / "sub"));
}

// A file name that exists as a link is replaced by the file; the link's target is untouched.
TEST(UnzipHandlerTest, ExistingLinkIsNotFollowed) {
  fs::path dir = scratch("existing-link");
  fs::path victim = dir / "victim.txt";
  std::ofstream(victim) << "original";
  fs::path out = dir / "out";
  fs::create_directories(out);
  fs::create_symlink(victim, out / "file.txt");
  fs::path zip = dir / "a.zip";
  makeZip(zip, {{"file.txt", 0100644, "new"}});
  UnzipHandler h;
  EXPECT_TRUE(h.Extract(zip.c_str(), out.c_str(), false, -1));
  EXPECT_EQ(readAll(victim), "original");
  EXPECT_FALSE(fs::is_symlink(out / "file.txt"));
  EXPECT_EQ(readAll(out / "file.txt"), "new");
}

TEST(UnzipHandlerTest, SetIdBitsAreDropped) {
  fs::path dir = scratch("setid");
  fs::path zip = dir / "a.zip";
  struct Case {
    const char* name;
    int mode;
    mode_t expected;
  } cases[] = {{"suid", 0104755, 0755},
               {"sgid", 0102755, 0755},
               {"both", 0106777, geteuid() == 0 ? 0755u : 0777u},
               {"sticky", 0101644, 01644},
               {"plain", 0100600, 0600}};
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back({c.name, c.mode, "x"});
  entries.push_back({"sdir/", 046755, ""});
  makeZip(zip, entries);
  UnzipHandler h;
  ASSERT_TRUE(h.Extract(zip.c_str(), (dir / "out").c_str(), false, -1));
  for (const Case& c : cases) EXPECT_EQ(modeOf(dir / "out" / c.name) & 07777, c.expected) << c.name;
  EXPECT_EQ(modeOf(dir / "out" / "sdir") & 07777, 0755u);
  // An explicit mode for every entry is masked the same way.
  ASSERT_TRUE(h.Extract(zip.c_str(), (dir / "out2").c_str(), false, 04711));
  EXPECT_EQ(modeOf(dir / "out2" / "plain") & 07777, 0711u);
}

// A write that fails part-way is a failure and leaves no partial file behind.
TEST(UnzipHandlerTest, FailedWriteLeavesNoPartialFile) {
  fs::path dir = scratch("short-write");
  fs::path zip = dir / "big.zip";
  std::string big(256 * 1024, 'z');
  makeZip(zip, {{"big.bin", 0100644, big}});
  fs::path out = dir / "out";
  fs::create_directories(out);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100 * 1024, 100 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    UnzipHandler h;
    bool ok = h.Extract(zip.c_str(), out.c_str(), false, -1);
    _exit(ok ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "extraction reported success";
  EXPECT_EQ(countEntries(out), 0u) << "partial or temporary file left";
}

// Data that fails its checksum is only noticed when the entry is closed: still a failure.
TEST(UnzipHandlerTest, CorruptDataIsAFailure) {
  fs::path dir = scratch("crc");
  fs::path zip = dir / "c.zip";
  makeZip(zip, {{"f.txt", 0100644, "AAAAAAAAAAAAAAAAAAAAAAAA", false, true}});
  std::string bytes = readAll(zip);
  size_t at = bytes.find("AAAAAAAA");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] = 'B';
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  UnzipHandler h;
  EXPECT_FALSE(h.Extract(zip.c_str(), (dir / "out").c_str(), false, -1));
  EXPECT_FALSE(fs::exists(dir / "out" / "f.txt"));
}

std::vector<uint8_t> appleDouble(const std::string& finderInfo,
                                 const std::vector<std::pair<std::string, std::string>>& attrs,
                                 const std::string& resourceFork) {
  auto be32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = x >> 24;
    v[at + 1] = (x >> 16) & 0xFF;
    v[at + 2] = (x >> 8) & 0xFF;
    v[at + 3] = x & 0xFF;
  };
  std::vector<uint8_t> v(26 + 24, 0);
  be32(v, 0, 0x00051607);
  be32(v, 4, 0x00020000);
  v[25] = 2;
  const size_t fiAt = v.size();
  std::string fi = finderInfo;
  fi.resize(32, '\0');
  v.insert(v.end(), fi.begin(), fi.end());
  v.push_back(0);
  v.push_back(0);
  const size_t attrAt = v.size();
  v.resize(v.size() + 36, 0);
  be32(v, attrAt, 0x41545452);
  v[attrAt + 34] = 0;
  v[attrAt + 35] = static_cast<uint8_t>(attrs.size());
  std::vector<size_t> offsetFields;
  for (const auto& [name, value] : attrs) {
    offsetFields.push_back(v.size());
    v.resize(v.size() + 11, 0);
    be32(v, offsetFields.back() + 4, static_cast<uint32_t>(value.size()));
    v[offsetFields.back() + 10] = static_cast<uint8_t>(name.size() + 1);
    v.insert(v.end(), name.begin(), name.end());
    v.push_back(0);
    while (v.size() % 4) v.push_back(0);
  }
  for (size_t i = 0; i < attrs.size(); ++i) {
    be32(v, offsetFields[i], static_cast<uint32_t>(v.size()));
    v.insert(v.end(), attrs[i].second.begin(), attrs[i].second.end());
  }
  const size_t fiEnd = v.size();
  const size_t rfAt = v.size();
  v.insert(v.end(), resourceFork.begin(), resourceFork.end());
  be32(v, 26, 9);
  be32(v, 30, static_cast<uint32_t>(fiAt));
  be32(v, 34, static_cast<uint32_t>(fiEnd - fiAt));
  be32(v, 38, 2);
  be32(v, 42, static_cast<uint32_t>(rfAt));
  be32(v, 46, static_cast<uint32_t>(resourceFork.size()));
  return v;
}

std::string xattr(const fs::path& p, const char* name) {
  char buf[4096];
  ssize_t n = lgetxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

bool xattrsSupported(const fs::path& dir) {
  fs::path probe = dir / "probe";
  std::ofstream(probe) << "";
  bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

TEST(UnzipHandlerTest, AppleDoubleCompanionsBecomeExtendedAttributes) {
  trelltest::HookCapture log;
  fs::path dir = scratch("appledouble");
  if (!xattrsSupported(dir)) GTEST_SKIP() << "file system without user extended attributes";
  auto ad = appleDouble("TEXTR*ch",
                        {{"com.apple.quarantine", "q-value"}, {"com.apple.acl.text", "!#acl 1\n"}},
                        "RSRC");
  fs::path zip = dir / "a.zip";
  makeZip(zip, {{"dir/", 040755, ""},
                {"dir/file", 0100644, "content"},
                {"__MACOSX/", 040755, ""},
                {"__MACOSX/dir/", 040755, ""},
                {"__MACOSX/dir/._file", 0100644, hexOf(ad), true},
                {"__MACOSX/dir/._missing", 0100644, hexOf(ad), true},
                {"__MACOSX/dir/notes", 0100644, "stray"},
                {"__MACOSX/._dir", 0100644, hexOf(appleDouble("", {{"k", "v"}}, "")), true}});
  fs::path out = dir / "out";
  UnzipHandler h;
  ASSERT_TRUE(h.Extract(zip.c_str(), out.c_str(), false, -1));
  EXPECT_EQ(readAll(out / "dir/file"), "content");
  EXPECT_EQ(xattr(out / "dir/file", "user.com.apple.quarantine"), "q-value");
  EXPECT_EQ(xattr(out / "dir/file", "user.com.apple.FinderInfo").substr(0, 8), "TEXTR*ch");
  EXPECT_EQ(xattr(out / "dir/file", "user.com.apple.ResourceFork"), "RSRC");
  EXPECT_EQ(xattr(out / "dir/file", "user.com.apple.acl.text"), "<none>");
  EXPECT_TRUE(log.has("Access control list skipped"));
  // A companion without its counterpart makes nothing.
  EXPECT_FALSE(fs::exists(out / "dir/missing"));
  EXPECT_EQ(xattr(out / "dir", "user.k"), "v");
  EXPECT_FALSE(fs::exists(out / "__MACOSX/dir/._file"));
  EXPECT_FALSE(fs::exists(out / "__MACOSX/dir/notes"));
  EXPECT_TRUE(fs::is_directory(out / "__MACOSX/dir"));
  size_t temps = 0;
  for (auto& e : fs::directory_iterator(root() / "tmp")) {
    if (e.path().filename().string().rfind("zvkzip.temp.", 0) == 0) ++temps;
  }
  EXPECT_EQ(temps, 0u);
}

// Linux attribute values are far smaller than a resource fork may be: that one attribute is
// left out with a warning, the others are kept and the archive still unpacks.
TEST(UnzipHandlerTest, OversizedAttributeIsSkipped) {
  trelltest::HookCapture log;
  fs::path dir = scratch("appledouble-big");
  if (!xattrsSupported(dir)) GTEST_SKIP() << "file system without user extended attributes";
  auto ad = appleDouble("", {{"small", "s"}}, std::string(100 * 1024, 'r'));
  fs::path zip = dir / "a.zip";
  makeZip(zip, {{"f", 0100644, "x"}, {"__MACOSX/._f", 0100644, hexOf(ad), true}});
  UnzipHandler h;
  ASSERT_TRUE(h.Extract(zip.c_str(), (dir / "out").c_str(), false, -1));
  EXPECT_EQ(xattr(dir / "out/f", "user.small"), "s");
  EXPECT_EQ(xattr(dir / "out/f", "user.com.apple.ResourceFork"), "<none>");
  EXPECT_TRUE(
      log.has("Attribute user.com.apple.ResourceFork not kept: Argument list too long", 40));
}

TEST(UnzipHandlerTest, AppleDoubleNeverAppliedThroughALink) {
  fs::path dir = scratch("appledouble-link");
  if (!xattrsSupported(dir)) GTEST_SKIP() << "file system without user extended attributes";
  fs::path victim = dir / "victim";
  std::ofstream(victim) << "v";
  fs::path out = dir / "out";
  fs::create_directories(out);
  fs::create_symlink(victim, out / "f");
  fs::path zip = dir / "a.zip";
  makeZip(zip, {{"__MACOSX/._f", 0100644, hexOf(appleDouble("", {{"k", "v"}}, "")), true}});
  UnzipHandler h;
  EXPECT_FALSE(h.Extract(zip.c_str(), out.c_str(), false, -1));
  EXPECT_EQ(xattr(victim, "user.k"), "<none>");
}

TEST(UnzipHandlerTest, MalformedAppleDoubleIsRefused) {
  const uint8_t good[] = {0, 5, 0x16, 7, 0, 2, 0, 0};
  trell::apple_double::Contents c;
  EXPECT_FALSE(trell::apple_double::parse(good, sizeof good, c));
  auto ad = appleDouble("abc", {{"n", "value"}}, "rf");
  ASSERT_TRUE(trell::apple_double::parse(ad.data(), ad.size(), c));
  EXPECT_EQ(c.attributes.size(), 3u);
  for (size_t cut = 0; cut < ad.size(); ++cut) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[cut + 1]);
    std::memcpy(exact.get(), ad.data(), cut);
    trell::apple_double::Contents partial;
    EXPECT_FALSE(trell::apple_double::parse(exact.get(), cut, partial)) << cut;
  }
}

TEST(UnzipHandlerTest, JunkPathsAndDefaultDestination) {
  fs::path dir = scratch("junk");
  fs::path zip = dir / "pkg.zip";
  makeZip(zip, {{"dir/", 040700, ""}, {"dir/file", 0100644, "f"}});
  fs::path out = dir / "out";
  UnzipHandler h;
  ASSERT_TRUE(h.Extract(zip.c_str(), out.c_str(), true, -1));
  EXPECT_EQ(readAll(out / "file"), "f");
  EXPECT_FALSE(fs::exists(out / "dir"));
  EXPECT_EQ(modeOf(out) & 0777, 0700u);  // the folder entry re-applied its mode here

  ASSERT_TRUE(h.Extract(zip.c_str(), nullptr, false, -1));
  EXPECT_EQ(readAll(dir / "pkg" / "dir" / "file"), "f");
  fs::create_directories(dir / "a.b");
  fs::copy_file(zip, dir / "a.b" / "pkg");
  ASSERT_TRUE(h.Extract((dir / "a.b" / "pkg").c_str(), nullptr, false, -1));
  EXPECT_EQ(readAll(dir / "a" / "dir" / "file"), "f");
}

TEST(UnzipHandlerTest, UnwritablePathsFail) {
  trelltest::HookCapture log;
  fs::path dir = scratch("unwritable");
  fs::path zip = dir / "a.zip";
  makeZip(zip, {{"plain", 0100644, "p"}, {"plain/inner.txt", 0100644, "x"}});
  UnzipHandler h;
  fs::path out = dir / "out";
  EXPECT_FALSE(h.Extract(zip.c_str(), out.c_str(), false, -1));
  EXPECT_EQ(readAll(out / "plain"), "p");
  EXPECT_TRUE(log.has(
      "Failed to CreateFilePath: " + (out / "plain/inner.txt").string() + ". Not a directory", 50));
  // A destination that is a link is not a folder.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_FALSE(h.Extract(zip.c_str(), (dir / "linked").c_str(), false, -1));
  EXPECT_TRUE(log.has("Folder creation failed: " + (dir / "linked").string(), 50));
  EXPECT_EQ(countEntries(dir / "real"), 0u);
}

int skipTxt(trell::UnzipProgress* p) {
  if (p->kind == 1 && std::string(p->entryName).find(".txt") != std::string::npos) return 2;
  return 0;
}
int stopAtB(trell::UnzipProgress* p) {
  return p->kind == 1 && std::string(p->entryName) == "b" ? 1 : 0;
}

TEST(UnzipHandlerTest, ProgressCallbackSkipsAndStops) {
  fs::path dir = scratch("callback");
  fs::path zip = dir / "c.zip";
  makeZip(zip, {{"a", 0100644, "a"}, {"s.txt", 0100644, "s"}, {"b", 0100644, "b"}});
  UnzipHandler h;
  h.setProgressCallback(skipTxt);
  ASSERT_TRUE(h.Extract(zip.c_str(), (dir / "o1").c_str(), false, -1));
  EXPECT_TRUE(fs::exists(dir / "o1/a"));
  EXPECT_FALSE(fs::exists(dir / "o1/s.txt"));
  EXPECT_TRUE(fs::exists(dir / "o1/b"));
  h.setProgressCallback(stopAtB);
  EXPECT_FALSE(h.Extract(zip.c_str(), (dir / "o2").c_str(), false, -1));
  EXPECT_TRUE(fs::exists(dir / "o2/a"));
  EXPECT_FALSE(fs::exists(dir / "o2/b"));
}

TEST(UnzipHandlerTest, CreateFolder) {
  trelltest::HookCapture log;
  fs::path dir = scratch("folders");
  UnzipHandler h;
  EXPECT_TRUE(h.CreateFolder((dir / "x/y/z").c_str()));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  EXPECT_FALSE(h.CreateFolder(""));
  EXPECT_FALSE(h.CreateFolder(nullptr));
  EXPECT_TRUE(h.CreateFolder("relative-without-slash"));  // nothing is created
  EXPECT_FALSE(fs::exists("relative-without-slash"));
  std::ofstream(dir / "file") << "";
  EXPECT_FALSE(h.CreateFolder((dir / "file").c_str()));
  // lstat does not follow links: a link to a folder is not a folder.
  fs::create_directory_symlink(dir / "x", dir / "lnk");
  EXPECT_FALSE(h.CreateFolder((dir / "lnk").c_str()));
  EXPECT_FALSE(h.CreateFolder((dir / "lnk/new").c_str()));
  EXPECT_FALSE(fs::exists(dir / "x/new"));

  // A name the file system refuses: 20 attempts 100 ms apart.
  std::string tooLong = (dir / std::string(300, 'n')).string();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.CreateFolder(tooLong.c_str()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1800));
  EXPECT_TRUE(log.has("Failed to create directory after 20 retry attempts: " + tooLong +
                          " with code File name too long",
                      40));
  size_t retries = 0;
  for (const auto& r : log.snapshot()) retries += r.level == 10;
  EXPECT_EQ(retries, 19u);
}

// Catches: a small archive unpacking to far more than its caller allows or the disk holds
// (204 KB to 200 MB), and the entries written before the refusal left behind.
TEST(UnzipHandlerTest, UnpackedSizeIsBoundedByTheCallersCapAndTheFreeSpace) {
  fs::path dir = scratch("bomb");
  fs::path zip = dir / "bomb.zip";
  makeZip(zip, {{"a.txt", 0100644, "first"},
                {"dir/", 040755, ""},
                {"dir/b.txt", 0100644, "second"},
                {"bomb.bin", 0100644, "", false, false, 8u << 20},
                {"c.txt", 0100644, "after"}});
  ASSERT_LT(fs::file_size(zip), 64u * 1024);
  struct Case {
    uint64_t cap;
    bool ok;
  } cases[] = {{1u << 20, false}, {(8u << 20) + 15, false}, {(8u << 20) + 16, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    trelltest::HookCapture log;
    fs::path out = dir / ("out" + std::to_string(c.cap));
    UnzipHandler h;
    if (c.cap) h.setMaxUnpackedSize(c.cap);
    EXPECT_EQ(h.Extract(zip.c_str(), out.c_str(), false, -1), c.ok);
    if (c.ok) {
      EXPECT_EQ(fs::file_size(out / "bomb.bin"), 8u << 20);
      EXPECT_EQ(readAll(out / "c.txt"), "after");
    } else {
      EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "nothing left behind";
      EXPECT_TRUE(log.hasPrefix("Archive unpacks to 8388624 bytes", 50));
    }
  }
  // A small file system: the free space is the bound.
  fs::path small = dir / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  trelltest::HookCapture log;
  UnzipHandler h;
  EXPECT_FALSE(h.Extract(zip.c_str(), (small / "out").c_str(), false, -1));
  EXPECT_TRUE(!fs::exists(small / "out") || fs::is_empty(small / "out"));
  EXPECT_TRUE(log.hasPrefix("Not enough free space to unpack", 50));
  umount2(small.c_str(), MNT_DETACH);
}

// Catches: a folder or file from the network left writable by every local user in what root
// installs.
TEST(UnzipHandlerTest, RootDropsGroupAndOtherWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "the narrowing applies to root";
  fs::path dir = scratch("shared");
  fs::path zip = dir / "a.zip";
  struct Case {
    const char* name;
    int mode;
    mode_t expected;
  } cases[] = {{"open/", 040777, 0755},   {"group/", 040770, 0750},   {"open/f", 0100666, 0644},
               {"open/x", 0100777, 0755}, {"group/g", 0100664, 0644}, {"sticky/", 041777, 0755},
               {"plain/", -1, 0755},      {"plain/p", -1, 0644}};
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back({c.name, c.mode, "x"});
  makeZip(zip, entries);
  mode_t old = umask(0);
  UnzipHandler h;
  bool ok = h.Extract(zip.c_str(), (dir / "out").c_str(), false, -1);
  umask(old);
  ASSERT_TRUE(ok);
  for (const Case& c : cases) {
    EXPECT_EQ(modeOf(dir / "out" / c.name) & 07777, c.expected) << c.name;
  }
  // An explicit mode is narrowed the same way.
  ASSERT_TRUE(h.Extract(zip.c_str(), (dir / "out2").c_str(), false, 0777));
  EXPECT_EQ(modeOf(dir / "out2" / "open/f") & 07777, 0755u);
}

}  // namespace
