/*
 * Checks how a library's version is read out of its __info_plist section, for Mach-O and ELF
 * images that the tests build in memory. Most tests write the image to a scratch file, call the
 * path-based reader, then check both the four version parts and the messages it logged. The last
 * test instead hands raw buffers straight to the three format parsers. Log messages are looked up
 * in a capture object that has to exist before the reader is called.
 */
#include "trellutils/library_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/trellutils/macho_builder.h"

namespace fs = std::filesystem;
using trell::FileUtils::GetDynamicLibraryVersion;
using trell::FileUtils::GetUniversalDynamicLibraryVersion;
using trelltest::Section;

namespace {

// TRELL_ROOT, when set, moves the scratch files under that root. An existing folder is fine, so
// files of an earlier run can still be there, and a folder that can't be made throws.
fs::path scratch() {
  const char* root = std::getenv("TRELL_ROOT");
  fs::path dir = fs::path(root ? root : "/tmp/trell-libver-test") / "libver";
  fs::create_directories(dir);
  return dir;
}

std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::path p = scratch() / name;
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before a reader gets the path. Truncation keeps a longer image of an earlier run from leaving
  // a tail.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

TEST(LibraryVersionTest, ReadsEachImageKind) {
  const Section plist{"__info_plist", trelltest::infoPlist("4.0.1.188")};
  // Listed ahead of the plist, so the reader has to pass over a section with another name first.
  const Section other{"__text", std::string(40, '\x90')};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"thin32", trelltest::thin32({other, plist})},
      {"universal", trelltest::universal(trelltest::thin64({other, plist}))},
      {"elf", trelltest::elf64({other, plist})},
  };
  for (const Case& c : cases) {
    // Made anew for each image, so a message from an earlier one can't satisfy this one's check.
    trelltest::HookCapture log;
    // The second expected part is 0, so a zeroed array would hide a part that was never written;
    // -1 shows it.
    trell::VersionParts v = {-1, -1, -1, -1};
    std::string path = write(c.name, c.bytes);
    ASSERT_TRUE(GetDynamicLibraryVersion(path, v, nullptr)) << c.name;
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(v[3], 188);
    EXPECT_TRUE(log.has("Version for the dylib " + path + " successfully obtained", 30));
  }
}

TEST(LibraryVersionTest, UnreadableImages) {
  const Section plist{"__info_plist", trelltest::infoPlist("4.0.1.188")};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // A second message expected besides the general failure, or null when only the general one is
    // checked.
    const char* extraMessage;
  } cases[] = {
      {"thin64", trelltest::thin64({plist}), nullptr},
      {"universal32", trelltest::universal(trelltest::thin32({plist})),
       "magic value of dylib not matched feedface"},
      {"noplist", trelltest::thin32({{"__text", "abc"}}), nullptr},
      {"otherseg", trelltest::thin32({plist}, "__DATA"), nullptr},
      {"notdict", trelltest::thin32({{"__info_plist", "<plist><array/></plist>"}}), nullptr},
      {"noversion",
       trelltest::thin32({{"__info_plist",
                           "<plist><dict><key>A</key><string>1</string></dict>"
                           "</plist>"}}),
       nullptr},
      {"intversion",
       trelltest::elf64({{"__info_plist",
                          "<plist><dict><key>CFBundleVersion</key><integer>4"
                          "</integer></dict></plist>"}}),
       nullptr},
      {"text", {'h', 'e', 'l', 'l', 'o'}, nullptr},
      {"tiny", {0xCE}, nullptr},
  };
  for (const Case& c : cases) {
    trelltest::HookCapture log;
    // A failed read must leave the caller's parts as they were; the first and last are checked for
    // the 7 they started with.
    trell::VersionParts v = {7, 7, 7, 7};
    std::string path = write(c.name, c.bytes);
    EXPECT_FALSE(GetDynamicLibraryVersion(path, v, nullptr)) << c.name;
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[3], 7);
    EXPECT_TRUE(log.has("Error Failed to get the dylib " + path + "  version", 50)) << c.name;
    if (c.extraMessage) {
      EXPECT_TRUE(log.has(c.extraMessage, 50)) << c.name;
    }
  }
}

TEST(LibraryVersionTest, FileErrors) {
  trelltest::HookCapture log;
  trell::VersionParts v = {0, 0, 0, 0};
  std::string missing = (scratch() / "missing.dylib").string();
  EXPECT_FALSE(GetDynamicLibraryVersion(missing, v, nullptr));
  EXPECT_TRUE(log.has("Error Failed open the dylib " + missing + " while getting its version", 50));
  // An empty file exists and can be opened, so it fails one step later than the missing one: there
  // are no bytes to map.
  std::string empty = write("empty", {});
  EXPECT_FALSE(GetUniversalDynamicLibraryVersion(empty, v, nullptr));
  EXPECT_TRUE(log.has("Error Failed map the dylib " + empty + " while getting its version", 50));
}

// Catches: the version check waiting for ever on a FIFO put at the installed library's name (a
// stop signal is then logged and changes nothing), or reading through a link or a second name.
TEST(LibraryVersionTest, WhatIsNoPlainFileAtTheNameIsRefusedAtOnce) {
  const fs::path folder = scratch() / "planted";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string real = write("real.dylib", std::vector<uint8_t>(64, 0));
  struct {
    const char* what;
    // Returns true once the object stands at the given path. The two link cases hold `real` by
    // reference, so it must outlive the table.
    std::function<bool(const std::string&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"a link", [&](const std::string& p) { return symlink(real.c_str(), p.c_str()) == 0; }},
      {"a second name", [&](const std::string& p) { return link(real.c_str(), p.c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string library = (folder / "TovinJex.dylib").string();
    std::error_code ec;
    // mkfifo, symlink and link all fail on a taken name, so the previous case's object goes first.
    // Removing a link leaves the file it leads to.
    fs::remove(library, ec);
    ASSERT_TRUE(c.plant(library));
    // Opening a FIFO for reading can block until a writer comes, so the read runs in a child with
    // a time limit. Its result comes back only as the exit code: 0 for refused, 1 for read.
    const int code = trelltest::boundedChild([&] {
      trell::VersionParts v = {0, 0, 0, 0};
      return GetDynamicLibraryVersion(library, v, nullptr) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "1: read, 142: it waited";
  }
}

TEST(LibraryVersionTest, ShortVersionFillsOnlyItsParts) {
  trell::VersionParts v = {9, 9, 9, 9};
  std::string path =
      write("short", trelltest::thin32({{"__info_plist", trelltest::infoPlist("5.1")}}));
  ASSERT_TRUE(GetDynamicLibraryVersion(path, v, nullptr));
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 9);
  EXPECT_EQ(v[3], 9);
}

TEST(LibraryVersionTest, UniversalLogsLoadCommands) {
  trelltest::HookCapture log;
  trell::VersionParts v = {};
  std::string path = write(
      "uni-log",
      trelltest::universal(trelltest::thin64({{"__info_plist", trelltest::infoPlist("1.2.3.4")}})));
  ASSERT_TRUE(GetDynamicLibraryVersion(path, v, nullptr));
  EXPECT_TRUE(log.has(
      "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method", 30));
  EXPECT_TRUE(log.has("Type of load command 0x19", 30));
  // The count is the single section handed to the builder above.
  EXPECT_TRUE(log.has("Segment loaded: __TEXT and it contains sections: 1", 30));
}

// Every offset, count and size comes from the file: each truncation and each corrupted word
// must give false (under ASan, never a read outside the mapping).
TEST(LibraryVersionTest, TruncatedAndCorruptedImagesNeverReadOutside) {
  const Section plist{"__info_plist", trelltest::infoPlist("4.0.1.188")};
  std::vector<std::vector<uint8_t>> images = {trelltest::thin32({plist}),
                                              trelltest::universal(trelltest::thin64({plist})),
                                              trelltest::elf64({plist})};
  std::string text;
  for (const auto& image : images) {
    // Every length is tried up to 4200 bytes, then every seventh to save time. The full length is
    // left out, since the whole image is readable.
    for (size_t cut = 0; cut < image.size(); cut += (cut < 4200 ? 1 : 7)) {
      // Copy into an exact-size heap block so ASan sees any overrun.
      std::vector<uint8_t> part(image.begin(), image.begin() + static_cast<long>(cut));
      std::unique_ptr<uint8_t[]> exact(new uint8_t[cut ? cut : 1]);
      // An empty vector's data() may be null, which memcpy doesn't allow even for zero bytes.
      if (cut) std::memcpy(exact.get(), part.data(), cut);
      using namespace trell::library_version;
      // The || goes on only while a parser returns false, so in a passing run all three see every
      // truncated buffer, whatever format it was cut from.
      EXPECT_FALSE(versionTextOfThin32(exact.get(), cut, text) ||
                   versionTextOfElf(exact.get(), cut, text) ||
                   versionTextOfUniversal(exact.get(), cut, text, nullptr))
          << cut;
    }
    // Flip each 32-bit word of the headers to extreme values.
    for (size_t at = 0; at + 4 <= image.size() && at < 4400; at += 4) {
      // Zero, the largest unsigned value, and the two sides of the signed limit: values likely to
      // wrap a sum of offset and size or turn negative in a signed type.
      for (uint32_t value : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u}) {
        // Starts from the intact image each time, so exactly one word is set to an extreme value.
        std::vector<uint8_t> bad = image;
        std::memcpy(&bad[at], &value, 4);
        using namespace trell::library_version;
        // Without this, a parser that returned true but set no text could pass on the version left
        // by an earlier round.
        text.clear();
        // A corrupted word may leave the image readable, but never yields another version.
        if (versionTextOfThin32(bad.data(), bad.size(), text) ||
            versionTextOfElf(bad.data(), bad.size(), text) ||
            versionTextOfUniversal(bad.data(), bad.size(), text, nullptr)) {
          EXPECT_EQ(text, "4.0.1.188") << at;
        }
      }
    }
  }
}

}  // namespace
