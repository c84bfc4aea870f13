// The version requirement against injected systems, the platform facts, and the real
// case-sensitivity probe on folders of the test root.
#include "app/system_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/process.h"
#include "tests/app/workflow_fixture.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using trelltest::osVersion;

namespace {

// Two version blocks in one document: the caller's numbers go into os_version, while
// os_version_hxaq is fixed at 1, 2, 3. Since the blocks differ, a test can tell which of them a
// read used. The arguments are pasted in unescaped, so they must be valid XML text.
std::string requirement(const std::string& major, const std::string& minor, const std::string& sp) {
  return "<SystemCheck><checks><os_version><major>" + major + "</major><minor>" + minor +
         "</minor><service_pack>" + sp +
         "</service_pack></os_version><os_version_hxaq><majorhxaq>1</majorhxaq><minorhxaq>2"
         "</minorhxaq><service_pack_hxaq>3</service_pack_hxaq></os_version_hxaq></checks>"
         "</SystemCheck>";
}

// An installed version and the verdict expected for it.
struct VersionCase {
  int major, minor, patch;
  bool supported;
};

TEST(SystemCheckTest, RunningVersionAgainstTheRequirement) {
  // 10.9.0 required: the minor version weighs more than any bug-fix version.
  const VersionCase cases[] = {
      {10, 9, 0, true}, {10, 8, 5, false},  {10, 10, 0, true}, {10, 8, 99, false},
      {11, 0, 0, true}, {9, 99, 99, false}, {10, 9, 1, true},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that no requirement or version is carried over from the row
    // before.
    SystemCheck check(osVersion("Darwin", c.major, c.minor, c.patch));
    ASSERT_TRUE(check.readRequirement(requirement("10", "9", "0"), false, false));
    EXPECT_EQ(check.isOSVersionSupported(), c.supported)
        << c.major << "." << c.minor << "." << c.patch;
  }
}

// Summed as major * 10000 + minor * 100 + patch, 4.19.325 would give 40000 + 1900 + 325 = 42225,
// above the 42000 of the required 4.20.0, and the older kernel would pass. The patch number must
// therefore never outweigh a step of the minor version.
TEST(SystemCheckTest, KernelPatchAbove99DoesNotSpillIntoTheMinorVersion) {
  SystemCheck check(osVersion("Linux", 4, 19, 325));
  ASSERT_TRUE(check.readRequirement(requirement("4", "20", "0"), false, false));
  EXPECT_FALSE(check.isOSVersionSupported());
  // The requirement already read stays in force when the provider is replaced. 4.20.0 meets it
  // exactly, and equal counts as supported.
  check.setVersionProvider(osVersion("Linux", 4, 20, 0));
  EXPECT_TRUE(check.isOSVersionSupported());
}

TEST(SystemCheckTest, ReadsTheThreeNumbersAndTheirText) {
  SystemCheck check(osVersion("Linux", 6, 1, 0));
  // The "x4" separates the two things a read keeps: the raw text, which stays as written, and the
  // number taken from it.
  ASSERT_TRUE(check.readRequirement(requirement("10", "9", "x4"), false, false));
  EXPECT_EQ(check.majorText, "10");
  EXPECT_EQ(check.servicePackText, "x4");
  // Text that does not start with a digit counts as 0.
  EXPECT_EQ(check.requiredVersion, 100900);
  // This text is formed from the parsed numbers and not from the raw strings, so "x4" appears in
  // it as 0.
  EXPECT_EQ(check.getRequiredVersionText(), "10.9.0");

  // A second read on the same object replaces the combined number and its text: 1 * 10000 + 2 *
  // 100 + 3 = 10203, taken from the other block although os_version says 10.9.0.
  ASSERT_TRUE(check.readHxaqRequirement(requirement("10", "9", "0"), false, false));
  EXPECT_EQ(check.hxaqMajorText, "1");
  EXPECT_EQ(check.hxaqServicePackText, "3");
  EXPECT_EQ(check.requiredVersion, 10203);
  EXPECT_EQ(check.getRequiredVersionText(), "1.2.3");
}

// The requirement file is outside input: a number too long to be a version is refused, never
// left to overflow the combined version (undefined behaviour, caught by the sanitizers).
TEST(SystemCheckTest, NumbersTooLongToBeAVersionAreRefused) {
  // The rows mark the limit from both sides: 999999 is accepted and 1000000 refused. Leading
  // blanks are skipped, digits end at the first other character ("8abc" is 8) and "-3" counts as
  // 0. The long run of zeros ending in 3 is accepted as 3, so the value decides and not the length
  // of the text.
  struct Case {
    const char *major, *minor, *sp;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"999999", "99", "99", "999999.99.99"},
      {" 7", "8abc", "-3", "7.8.0"},
      {"1000000", "0", "0", nullptr},
      {"922337203685477", "9", "0", nullptr},
      {"1", "99999999999999999999999", "0", nullptr},
      {"1", "2", "00000000000000000000000000000000000000003", "1.2.3"},
  };
  for (const auto& c : cases) {
    SystemCheck check(osVersion("Linux", 6, 1, 0));
    bool ok = check.readRequirement(requirement(c.major, c.minor, c.sp), false, false);
    EXPECT_EQ(ok, c.text != nullptr) << c.major << " " << c.minor << " " << c.sp;
    // Refused rows have a null text, which must not be compared with a string.
    if (ok) {
      EXPECT_EQ(check.getRequiredVersionText(), c.text);
    }
  }
}

// With the last argument true the first one does not matter, be it broken text or a path that does
// not exist. The requirement then comes from the system name the provider reports: 10.9.0 for
// Darwin, 4.19.0 for Linux.
TEST(SystemCheckTest, DefaultIgnoresTheXmlAndFollowsThePlatform) {
  SystemCheck darwin(osVersion("Darwin", 10, 8, 0));
  ASSERT_TRUE(darwin.readRequirement("not even xml", false, true));
  EXPECT_EQ(darwin.getRequiredVersionText(), "10.9.0");
  EXPECT_EQ(darwin.requiredVersion, 100900);
  // Reading the requirement succeeds even on a system that does not meet it; only this call
  // compares the two.
  EXPECT_FALSE(darwin.isOSVersionSupported());

  SystemCheck linux(osVersion("Linux", 4, 19, 0));
  ASSERT_TRUE(linux.readHxaqRequirement("/nonexistent", true, true));
  EXPECT_EQ(linux.getRequiredVersionText(), "4.19.0");
  EXPECT_TRUE(linux.isOSVersionSupported());
}

TEST(SystemCheckTest, UnusableXmlFails) {
  const std::string cases[] = {
      "<SystemCheck><checks",
      "<SystemCheck><checks/></SystemCheck>",
      "<SystemCheck><checks><os_version><major>10</major><minor>9</minor></os_version></checks>"
      "</SystemCheck>",
      "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><SystemCheck><checks><os_version>"
      "<major>&e;</major><minor>1</minor><service_pack>1</service_pack></os_version></checks>"
      "</SystemCheck>",
  };
  for (const auto& xml : cases) {
    SystemCheck check(osVersion("Linux", 6, 1, 0));
    bool ok = check.readRequirement(xml, false, false);
    // Either outcome is accepted here, each with its own condition: a read that succeeds must not
    // carry "root", a word to be expected in the file the entity points at, and one that fails
    // must leave the version text empty.
    if (ok) {
      // An entity is never expanded from outside the document.
      EXPECT_EQ(check.majorText.find("root"), std::string::npos);
    } else {
      EXPECT_TRUE(check.getRequiredVersionText().empty());
    }
  }
  // The second argument says whether the first is a path or the document itself. A failed read
  // does not spoil the object: the next one on it succeeds.
  SystemCheck check(osVersion("Linux", 6, 1, 0));
  EXPECT_FALSE(check.readRequirement("/nonexistent/systemCheck.xml", true, false));
  EXPECT_TRUE(check.readRequirement(requirement("1", "2", "3"), false, false));
}

// On Darwin the limit lies between 10.6 and 10.7, and 9.9 shows that a high minor number does not
// make up for a lower major one. The patch number is 8 throughout and plays no part.
TEST(SystemCheckTest, DesktopAppSupportByPlatform) {
  struct Case {
    const char* os;
    int major, minor;
    bool supported;
  } cases[] = {
      {"Darwin", 10, 6, false}, {"Darwin", 10, 7, true}, {"Darwin", 11, 0, true},
      {"Darwin", 9, 9, false},  {"Linux", 2, 6, true},   {"Linux", 6, 1, true},
  };
  for (const auto& c : cases) {
    SystemCheck check(osVersion(c.os, c.major, c.minor, 8));
    EXPECT_EQ(check.isHxaqSupported(), c.supported) << c.os << " " << c.major << "." << c.minor;
  }
  // A provider that returns false has no version to give, which counts as not supported.
  SystemCheck unknown([](platform::OsVersion&) { return false; });
  EXPECT_FALSE(unknown.isHxaqSupported());
}

TEST(SystemCheckTest, PlatformFactsTable) {
  EXPECT_TRUE(platformFactsFor("Darwin").refusesCaseSensitiveVolumes);
  EXPECT_FALSE(platformFactsFor("Linux").refusesCaseSensitiveVolumes);
  EXPECT_FALSE(platformFactsFor("SomethingElse").refusesCaseSensitiveVolumes);
  // Starts as true so that the check below proves the call wrote its answer. The return value only
  // says that the question could be answered.
  bool windows = true;
  EXPECT_TRUE(SystemCheck().isWindowsOS(windows));
  EXPECT_FALSE(windows);
}

// Reads the requirement file from the source tree, so an edit to its numbers that shuts out Linux
// 4.19.0 fails here.
TEST(SystemCheckTest, ShippedRequirementIsReadable) {
  SystemCheck check(osVersion("Linux", 4, 19, 0));
  std::string path = (trelltest::sourceResources() / "systemCheck.xml").string();
  ASSERT_TRUE(check.readRequirement(path, true, false));
  EXPECT_TRUE(check.isOSVersionSupported());
  ASSERT_TRUE(check.readHxaqRequirement(path, true, false));
  EXPECT_TRUE(check.isOSVersionSupported());
  // The block read last is the one in force, so 4.18.20 is measured against the hxaq numbers.
  check.setVersionProvider(osVersion("Linux", 4, 18, 20));
  EXPECT_FALSE(check.isOSVersionSupported());
}

// The probe for real: folders here are on the test root's volume, case-sensitive on Linux.
TEST(CaseSensitiveVolumeTest, ProbesRealFolders) {
  fs::path dir = trelltest::freshScratch("/tmp/trell-case-test", "case");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "lettered");
  // Two names that differ only in case can stand side by side only on a case-sensitive volume.
  std::ofstream(dir / "lettered" / "Readme") << "x";
  std::ofstream(dir / "lettered" / "README") << "y";
  std::ofstream(dir / "file.txt") << "x";

  // Four different starting points: a folder with nothing in it, one with lettered names, a plain
  // file, and a folder holding both files and folders.
  for (const fs::path& p : {dir / "empty", dir / "lettered", dir / "file.txt", dir}) {
    bool sensitive = false;
    EXPECT_TRUE(isCaseSensitiveVolume(p.string(), sensitive)) << p;
    EXPECT_TRUE(sensitive) << p;
  }
  // The empty folder's own probe file is gone again.
  EXPECT_TRUE(fs::is_empty(dir / "empty"));

  bool untouched = false;
  EXPECT_FALSE(isCaseSensitiveVolume((dir / "missing").string(), untouched));
  EXPECT_FALSE(isCaseSensitiveVolume("", untouched));
  EXPECT_FALSE(untouched);
}

// Catches: a folder without a lettered entry, where no probe file can be made, answered as if
// it had been examined. Root writes anywhere, so a root run makes the folder and runs this very
// case again as the unprivileged user nobody, which examines the folder it names.
TEST(CaseSensitiveVolumeTest, UnwritableFolderWithoutLettersCannotBeExamined) {
  static constexpr char kFolderVariable[] = "TRELL_CASE_PROBE_FOLDER";
  // Set only in the second run, started below as nobody. That run probes the folder it is given
  // and returns before it would make one of its own.
  if (const char* given = std::getenv(kFolderVariable)) {
    bool sensitive = false;
    EXPECT_FALSE(isCaseSensitiveVolume(given, sensitive));
    return;
  }
  fs::path dir = trelltest::freshScratch("/tmp/trell-case-test", "locked");
  // A name without letters has no other case to look up, so the probe would have to create a file.
  std::ofstream(dir / "123") << "";
  chmod(dir.c_str(), 0555);
  if (geteuid() != 0) {
    bool sensitive = false;
    EXPECT_FALSE(isCaseSensitiveVolume(dir.string(), sensitive));
  } else {
    // Permission bits do not stop root, so the same binary is started again under another user id,
    // filtered to this one test.
    const std::string self = platform::ownExecutable();
    setenv(kFolderVariable, dir.c_str(), 1);
    pid_t pid = -1;
    int error = 0;
    const bool started = platform::spawnProcess(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", self,
         "--gtest_filter=CaseSensitiveVolumeTest.UnwritableFolderWithoutLettersCannotBeExamined",
         "--gtest_output="},
        pid, error);
    // Removed before the assertion below, which may leave the function, so that a later run of
    // this test in the same process does not take the branch for nobody.
    unsetenv(kFolderVariable);
    ASSERT_TRUE(started) << "setpriv: " << strerror(error);
    int status = -1;
    ASSERT_TRUE(platform::waitForProcess(pid, status));
    EXPECT_EQ(status, 0) << "the check as nobody failed (its output is above)";
  }
  // Only "123" may be left: a failed probe leaves no file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // Without write permission on the folder, an unprivileged user could not delete what is in it.
  chmod(dir.c_str(), 0755);
}

}  // namespace
