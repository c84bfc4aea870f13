/*
 * Checks attaching, finding and detaching of disk images, and the path clean-up that
 * `standardizePath` does. Most tests pass the path of a small shell script in place of the real
 * tool: a test sets exit statuses and a report as files beside the script, makes the call, then
 * compares the results, the log and the recorded command lines. This part needs neither root nor a
 * mount. The last fixture builds a real ext2 image and runs the project's own tool on it, and its
 * tests are skipped where the kernel refuses loop mounts.
 */
#include "trellutils/disk_image.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "tests/trellutils/signing_fixture.h"

namespace fs = std::filesystem;
using trell::FileUtils::AttachDiskImage;
using trell::FileUtils::DetachDiskImage;

namespace {

// Table tests ask for the same name on every pass and then count the recorded calls, so the folder
// has to come back empty: the fake tool appends to calls.txt.
fs::path scratch(const std::string& name) {
  return trelltest::freshScratch("/tmp/trell-dmg-test", fs::path("dmg") / name);
}

using trelltest::readAll;

// A recording stand-in for the disk-image tool: every call's arguments go to calls.txt; attach,
// info and detach exit with the status written in <verb>.status; info prints info.plist.
class FakeTool {
 public:
  // The folder must exist already, and its path goes into the script between single quotes, so it
  // must not contain one itself.
  explicit FakeTool(const fs::path& folder) : dir(folder) {
    path = (dir / "fake-hdiutil").string();
    // The temporary stream is closed at the end of this statement, which flushes the script and
    // leaves no writer on it; Linux refuses to execute a file that is open for writing. `$*` joins
    // the arguments with spaces, so a recorded line cannot tell one argument containing a space
    // from two.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "d='" << dir.string() << "'\n"
                        << "printf '%s\\n' \"$*\" >> \"$d/calls.txt\"\n"
                        << "[ \"$1\" = info ] && cat \"$d/info.plist\"\n"
                        << "exit $(cat \"$d/$1.status\")\n";
    // A file made by ofstream has no execute bit, and without it the tool could not be started.
    fs::permissions(path, fs::perms::owner_all);
    set("attach", 0);
    set("info", 0);
    set("detach", 0);
    report("");
  }
  // The script reads the status file anew on each run, so a change between two calls takes effect
  // at the next one.
  void set(const std::string& verb, int status) {
    std::ofstream(dir / (verb + ".status"), std::ios::trunc) << status;
  }
  void report(const std::string& plist) {
    std::ofstream(dir / "info.plist", std::ios::trunc) << plist;
  }
  // Gives one entry per run, oldest first. If the tool never ran, calls.txt does not exist and the
  // result is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "calls.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir;
  std::string path;
};

std::string plist(const std::string& images) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>images</key><array>" +
         images + "</array></dict></plist>\n";
}

// Both strings go into the XML as they are, so a path with `&` or `<` would break the report.
std::string image(const std::string& path, const std::string& entities) {
  return "<dict><key>image-path</key><string>" + path +
         "</string><key>system-entities</key><array>" + entities + "</array></dict>";
}

std::string mounted(const std::string& point) {
  return "<dict><key>dev-entry</key><string>/dev/loop7</string><key>mount-point</key><string>" +
         point + "</string></dict>";
}

// `actual` and `here` start with the opposite of what is expected, so the checks fail if the call
// leaves them alone. A single recorded call shows that a successful attach does not go on to ask
// for info.
TEST(DiskImageTest, AttachRunsTheToolWithTheFixedArguments) {
  fs::path dir = scratch("attach");
  FakeTool tool(dir);
  std::string actual = "old";
  bool here = false;
  ASSERT_TRUE(AttachDiskImage("/pkgs/a.img", "/mnt/a", actual, here, nullptr, tool.path));
  EXPECT_EQ(actual, "/mnt/a");
  EXPECT_TRUE(here);
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0],
            "attach /pkgs/a.img -noverify -noautoopen -nobrowse -noautofsck -readonly -quiet "
            "-mountpoint /mnt/a");
}

// After a failed attach, a mount point this call did not make is adopted only for exactly the
// same image.
TEST(DiskImageTest, AdoptsAnExistingMountOnlyForTheSameImage) {
  // Requested and reported paths are compared after clean-up: in "/pkgs/./sub//../a.img" the dot
  // and the empty part drop out and ".." cancels "sub", leaving "/pkgs/a.img". The similar images
  // differ by a longer ending, by case, by a leading folder and by a missing first slash, and none
  // may match.
  struct Case {
    const char* what;
    std::string imagePath;
    std::string report;
    int infoStatus;
    std::string expected;  // empty: false
  } cases[] = {
      {"attached elsewhere", "/pkgs/a.img",
       image("/pkgs/other.img", mounted("/mnt/other")) + image("/pkgs/a.img", mounted("/mnt/x")), 0,
       "/mnt/x"},
      {"redundant components in the request", "/pkgs/./sub//../a.img",
       image("/pkgs/a.img", mounted("/mnt/x")), 0, "/mnt/x"},
      {"redundant components in the report", "/pkgs/a.img",
       image("/pkgs//./a.img", mounted("/mnt/x")), 0, "/mnt/x"},
      {"first entity without a mount point", "/pkgs/a.img",
       image("/pkgs/a.img", "<dict><key>dev-entry</key><string>/dev/loop1</string></dict>" +
                                mounted("/mnt/second")),
       0, "/mnt/second"},
      {"only a similar image", "/pkgs/a.img",
       image("/pkgs/a.img.bak", mounted("/mnt/x")) + image("/pkgs/A.img", mounted("/mnt/y")) +
           image("/evil/pkgs/a.img", mounted("/mnt/z")) + image("pkgs/a.img", mounted("/mnt/w")),
       0, ""},
      {"no mount point string", "/pkgs/a.img",
       image("/pkgs/a.img", "<dict><key>mount-point</key><integer>1</integer></dict>"), 0, ""},
      {"empty entities", "/pkgs/a.img", image("/pkgs/a.img", ""), 0, ""},
      {"no images", "/pkgs/a.img", "", 0, ""},
      {"info failed", "/pkgs/a.img", image("/pkgs/a.img", mounted("/mnt/x")), 1, ""},
  };
  for (const Case& c : cases) {
    trelltest::HookCapture log;
    fs::path dir = scratch("adopt");
    FakeTool tool(dir);
    tool.set("attach", 1);
    tool.set("info", c.infoStatus);
    tool.report(plist(c.report));
    std::string actual = "old";
    // Starts true so that adopting a mount has to set it to false, while a refusal leaves it true;
    // `actual` must lose its "old" in both cases.
    bool here = true;
    bool ok = AttachDiskImage(c.imagePath, "/mnt/new", actual, here, nullptr, tool.path);
    EXPECT_EQ(ok, !c.expected.empty()) << c.what;
    EXPECT_EQ(actual, c.expected) << c.what;
    // Written only on the successful paths.
    EXPECT_EQ(here, !ok) << c.what;
    EXPECT_TRUE(
        log.has("NOTE Failed to mount the package dmg. checking if already mounted...", 50));
    // This error belongs to a failing info command; a report that was read but holds no match does
    // not log it.
    EXPECT_EQ(log.has("Error Failed to find the already mounted location ....", 50),
              c.infoStatus != 0)
        << c.what;
    ASSERT_EQ(tool.calls().size(), 2u);
    EXPECT_EQ(tool.calls()[1], "info -plist");
  }
}

// Info exits with 0 here, so the refusal must come from the content. The last report names the
// right image but gives its mount point through an entity declared in the document; expanding it
// would yield "/mnt/x", which must not be adopted.
TEST(DiskImageTest, MalformedReportsAreRefused) {
  const std::string reports[] = {"not xml", "<plist><array/></plist>",
                                 "<plist><dict><key>images</key><string>x</string></dict></plist>",
                                 "<!DOCTYPE p [<!ENTITY e \"/mnt/x\">]><plist><dict><key>images"
                                 "</key><array><dict><key>image-path</key><string>/pkgs/a.img"
                                 "</string><key>system-entities</key><array><dict><key>"
                                 "mount-point</key><string>&e;</string></dict></array></dict>"
                                 "</array></dict></plist>"};
  for (const std::string& r : reports) {
    fs::path dir = scratch("malformed");
    FakeTool tool(dir);
    tool.set("attach", 1);
    tool.report(r);
    std::string actual;
    bool here = true;
    EXPECT_FALSE(AttachDiskImage("/pkgs/a.img", "/mnt/new", actual, here, nullptr, tool.path)) << r;
    EXPECT_EQ(actual, "");
  }
}

TEST(DiskImageTest, DetachChecksTheExitStatus) {
  trelltest::HookCapture log;
  fs::path dir = scratch("detach");
  FakeTool tool(dir);
  EXPECT_TRUE(DetachDiskImage("/mnt/a", nullptr, tool.path));
  EXPECT_FALSE(log.has("Error Failed to unmount"));
  tool.set("detach", 1);
  EXPECT_FALSE(DetachDiskImage("/mnt/a", nullptr, tool.path));
  EXPECT_TRUE(log.has("Error Failed to unmount", 50));
  EXPECT_EQ(tool.calls(),
            (std::vector<std::string>{"detach /mnt/a -quiet", "detach /mnt/a -quiet"}));
  // A tool that cannot be started counts as a failed detach, just like a non-zero exit.
  EXPECT_FALSE(DetachDiskImage("/mnt/a", nullptr, (dir / "missing-tool").string()));
}

// At the root ".." has nothing to remove and vanishes, but a relative path keeps it: in
// "a/../../b" the first ".." cancels "a" and the second stays, giving "../b".
TEST(DiskImageTest, StandardizePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/./b//c/", "/a/b/c"},
               {"/a/b/../c", "/a/c"},
               {"/../a", "/a"},
               {"a/../../b", "../b"},
               {"//", "/"},
               {"./a", "a"},
               {"/a/b/c/../../d", "/a/d"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(trell::standardizePath(c.in), c.out) << c.in;
  // The new HOME stays set for the rest of the test process.
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(trell::standardizePath("~/x/./y"), "/home/someone/x/y");
}

// The real tool and a real loop mount, where the kernel permits one.
class RealDiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch("real");
    fs::create_directories(dir / "content/sub");
    std::ofstream(dir / "content/hello.txt") << "hello from the image";
    std::ofstream(dir / "content/sub/tool") << "#!/bin/sh\n";
    // The mode must be set before mke2fs runs, because `-d` copies the folder into the image with
    // the modes it has then.
    fs::permissions(dir / "content/sub/tool", fs::perms::all | fs::perms::set_uid);
    img = dir / "pkg.ext2";
    ASSERT_EQ(
        trelltest::shell("mke2fs -q -t ext2 -d " + trelltest::shq((dir / "content").string()) +
                         " " + trelltest::shq(img.string()) + " 2M"),
        0)
        << "mke2fs failed";
    fs::create_directories(dir / "probe");
    // Tries the mount with the system's own command first, so a kernel that forbids it causes a
    // skip and not a failure blamed on the tool.
    if (trelltest::shell("mount -o loop,ro,nosuid,nodev -t ext2 " + trelltest::shq(img.string()) +
                         " " + trelltest::shq((dir / "probe").string())) != 0) {
      GTEST_SKIP() << "the kernel refuses loop mounts here (needs root and /dev/loop-control); "
                      "the argument and report logic is covered by the recording fake tool";
    }
    // The image must be mounted nowhere when a test body starts, since the first attach there is
    // expected to make the mount itself.
    trelltest::shell("umount " + trelltest::shq((dir / "probe").string()));
  }
  void TearDown() override {
    // Cleans up after a test that stopped at a failed assertion. The result is ignored because
    // usually nothing is mounted by now, and the lazy unmount works even on a busy mount.
    for (const char* m : {"mnt", "mnt2"}) umount2((dir / m).c_str(), MNT_DETACH);
    // The image keeps its setuid file; the build tree keeps none.
    std::error_code ec;
    fs::remove(dir / "content/sub/tool", ec);
  }

  fs::path dir;
  fs::path img;
};

TEST_F(RealDiskImageTest, AttachFindDetach) {
  trelltest::HookCapture log;
  std::string tool = trelltest::toolPath("trell-hdiutil");
  std::string actual;
  bool here = false;
  ASSERT_TRUE(AttachDiskImage(img.string(), (dir / "mnt").string(), actual, here, nullptr, tool));
  EXPECT_TRUE(here);
  EXPECT_EQ(actual, (dir / "mnt").string());
  EXPECT_EQ(readAll(dir / "mnt/hello.txt"), "hello from the image");
  struct statvfs vfs;
  // Asks the kernel for the flags in force, which the arguments given to the tool would not prove.
  ASSERT_EQ(statvfs((dir / "mnt").c_str(), &vfs), 0);
  EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
  EXPECT_TRUE(vfs.f_flag & ST_NOSUID);
  EXPECT_TRUE(vfs.f_flag & ST_NODEV);
  EXPECT_FALSE(std::ofstream(dir / "mnt/new.txt")) << "image is writable";

  // Attached already: the second request finds the first mount point, through a path with
  // redundant components.
  std::string again;
  bool here2 = true;
  // `content` exists, so this path also resolves on disk, and joining with `/` does not simplify
  // it.
  std::string roundabout = (dir / "." / "content" / ".." / "pkg.ext2").string();
  ASSERT_TRUE(AttachDiskImage(roundabout, (dir / "mnt2").string(), again, here2, nullptr, tool));
  EXPECT_FALSE(here2);
  EXPECT_EQ(again, (dir / "mnt").string());

  EXPECT_TRUE(DetachDiskImage((dir / "mnt").string(), nullptr, tool));
  EXPECT_FALSE(fs::exists(dir / "mnt/hello.txt"));
  // The mount is gone after the first detach, so a repeat has to fail and log the error.
  EXPECT_FALSE(DetachDiskImage((dir / "mnt").string(), nullptr, tool));
  EXPECT_TRUE(log.has("Error Failed to unmount", 50));
}

// Status 2 answers a command line the tool does not accept, such as an unknown verb or a missing
// mount point; status 1 answers a well-formed request that cannot be carried out.
TEST_F(RealDiskImageTest, ToolRefusesBadRequests) {
  std::string tool = trelltest::toolPath("trell-hdiutil");
  // The folder is made so that the attach cases fail because of the image, and the detach case
  // because nothing is mounted there.
  fs::create_directories(dir / "mnt");
  struct Case {
    std::string command;
    int status;
  } cases[] = {
      {"attach " + (dir / "missing.ext2").string() + " -mountpoint " + (dir / "mnt").string(), 1},
      {"attach " + (dir / "content").string() + " -mountpoint " + (dir / "mnt").string(), 1},
      {"attach " + img.string() + " -readwrite -mountpoint " + (dir / "mnt").string(), 2},
      {"attach " + img.string(), 2},
      {"detach " + (dir / "mnt").string() + " -quiet", 1},
      {"info", 0},
      {"format " + img.string(), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trelltest::shell(tool + " " + c.command), c.status) << c.command;
  }
}

}  // namespace
