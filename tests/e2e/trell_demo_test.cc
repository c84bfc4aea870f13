// The demo as a person meets it: its options are checked before anything runs, and a run that
// fails or is cancelled says what the exit code means and where to look, never where an install
// that did not happen would be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

struct DemoRun {
  int exitCode = -1000;  // -1000: did not end within the bound
  std::string out;
  std::string err;
};

std::string sourceDir() {
  const char* src = std::getenv("TRELL_SOURCE_DIR");
  return src ? src : ".";
}

// Runs `args` with TRELL_ROOT=`root` and `extra` in its environment (each replacing the variable
// of that name); each line of its standard output goes to `onLine`, with the child's pid, as it
// arrives.
DemoRun runDemo(const std::vector<std::string>& args, const std::string& root,
                const std::function<void(const std::string&, pid_t)>& onLine = nullptr,
                std::vector<std::string> extra = {}) {
  extra.push_back("TRELL_ROOT=" + root);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& x : extra)
      replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
    if (!replaced) env.push_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  const e2e::RunResult r =
      e2e::runBounded(args, std::move(env), root + ".stderr", e2e::kPatience, onLine);
  return {r.exitCode, r.stdoutText, r.stderrText};
}

// A prefix the installer honours: made by root, writable by root alone.
std::string freshPrefix(const std::string& name) {
  const std::string root = trelltest::freshScratch("/tmp", "demo/" + name).string();
  chmod(root.c_str(), 0755);
  return root;
}

std::string demoProgram() { return e2e::binaryDir() + "/tests/e2e/trell_demo"; }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Catches: --help or a typo such as --windows running a whole install and ending 0, in the
// wrapper script or in the driver it starts.
TEST(Demo, OptionsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    const char* outText;
    const char* errText;
  };
  const std::string script = sourceDir() + "/scripts/demo";
  const std::vector<Case> cases = {
      {"driver usage", {demoProgram(), "--help"}, 0, "usage: trell_demo", ""},
      {"driver typo", {demoProgram(), "--windows"}, 2, "", "unknown option --windows"},
      {"driver unknown", {demoProgram(), "--window", "--bogus"}, 2, "", "unknown option --bogus"},
      {"script usage", {"/bin/bash", script, "--help"}, 0, "usage: bash scripts/demo", ""},
      {"script typo", {"/bin/bash", script, "--windows"}, 2, "", "unknown option --windows"},
      {"script unknown", {"/bin/bash", script, "--bogus"}, 2, "", "unknown option --bogus"},
      {"script again without a demo's folder",
       {"/bin/bash", script, "--again", "/nonexistent"},
       2,
       "",
       "--again needs the root prefix of an earlier demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = freshPrefix("options");
    const DemoRun run = runDemo(c.args, root);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(has(run.out, c.outText)) << run.out;
    EXPECT_TRUE(has(run.err, c.errText)) << run.err;
    // Nothing ran: no authority, no stand-ins, no build step.
    EXPECT_TRUE(fs::is_empty(root)) << root;
    EXPECT_FALSE(has(run.out, "Running")) << run.out;
    EXPECT_FALSE(has(run.out, "the build")) << run.out;
  }
}

// Catches: a failed run that prints the install folder and the desktop app's path as if it had
// installed, without the code's meaning or where to look.
TEST(Demo, AFailedRunSaysWhatTheCodeMeansAndWhereToLook) {
  const std::string root = freshPrefix("unsigned");
  const DemoRun run = runDemo({demoProgram(), "--unsigned-library"}, root);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_TRUE(has(run.out,
                  "Exit code:        42: the product information, the library or its "
                  "signature could not be read"))
      << run.out;
  EXPECT_TRUE(has(run.out, "Look in:          " + root +
                               "/run/root/.local/state/log/Nimbrel/"
                               "Hxa/Hxa.log\n"))
      << run.out;
  EXPECT_FALSE(has(run.out, "Install folder")) << run.out;
  EXPECT_FALSE(has(run.out, "Desktop app:")) << run.out;
  EXPECT_TRUE(has(run.out, "Installer returning with erro code 42")) << run.out;
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: Ctrl-C ending the driver alone while the installer and the stand-ins go on, and a
// cancelled run summed up as an install.
TEST(Demo, CtrlCCancelsTheInstallAndSaysSo) {
  const std::string root = freshPrefix("cancelled");
  bool sent = false;
  const DemoRun run =
      runDemo({demoProgram(), "--slow-library"}, root, [&](const std::string& line, pid_t pid) {
        // The applications list's line is written once the library's download has begun.
        if (!sent && has(line, "applications") && has(line, "100%")) sent = kill(pid, SIGINT) == 0;
      });
  ASSERT_TRUE(sent) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "Cancelling the install")) << run.out;
  EXPECT_TRUE(has(run.out, "Exit code:        215: cancelled, nothing installed\n")) << run.out;
  EXPECT_TRUE(has(run.out, "Look in:          " + root + "/run/root/.local/state/log/")) << run.out;
  EXPECT_FALSE(has(run.out, "Install folder")) << run.out;
  EXPECT_FALSE(fs::exists(root + "/run/var/lib/Tovin/Tovin Desktop Common/Core/TovinJex.dylib"));
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
}

// Catches: a run again that wipes what the first installed, signs anew (so the installed
// library no longer verifies), or replays the first run's log lines as its own.
TEST(Demo, AgainRunsTheLeftInstallerWithWhatItInstalled) {
  const std::string root = freshPrefix("again");
  const DemoRun first = runDemo({demoProgram()}, root);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string library = root + "/run/var/lib/Tovin/Tovin Desktop Common/Core/TovinJex.dylib";
  const auto installedAt = fs::last_write_time(library);
  const DemoRun again = runDemo({demoProgram(), "--again"}, root);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out, "Exit code:        0\n")) << again.out;
  EXPECT_FALSE(has(again.out, "Signing")) << again.out;
  // The installed library is used, not downloaded: the list is the only download.
  EXPECT_TRUE(has(again.out, "applications ")) << again.out;
  EXPECT_FALSE(has(again.out, "jex.zip")) << again.out;
  EXPECT_TRUE(has(again.out, "Installing the desktop app ...\nInstalled\n")) << again.out;
  EXPECT_GE(fs::last_write_time(library), installedAt);
  EXPECT_TRUE(e2e::processesUnder(root + "/run").empty());
  // A prefix no demo left is refused before anything runs.
  const std::string empty = freshPrefix("again-empty");
  const DemoRun refused = runDemo({demoProgram(), "--again"}, empty);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(has(refused.err, "no installer left by a demo")) << refused.err;
  EXPECT_TRUE(fs::is_empty(empty));
}

// A tmpfs at `where` for one case: read-only, or with about `freeBytes` left; unmounted when done.
class Volume {
 public:
  Volume(const std::string& where, bool readOnly, size_t freeBytes) : path(where) {
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs",
                      MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0), "size=4m,mode=0755") == 0;
    if (!mounted) {
      why = std::strerror(errno);
      return;
    }
    struct statvfs st {};
    if (readOnly || ::statvfs(path.c_str(), &st) != 0) return;
    const uint64_t available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    const int fd = ::open((path + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && available > freeBytes)
      filled = ::posix_fallocate(fd, 0, static_cast<off_t>(available - freeBytes)) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~Volume() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  std::string path;
  bool mounted = false;
  bool filled = false;
  std::string why;
};

// Catches: a demo that cannot prepare its run (its folder read-only or full, no openssl to make
// its signing authority, an authority gone) dying of an uncaught exception, blaming the wrong
// thing ("openssl could not make the signing authority" for a full disk), or ending with the
// usage code 2 as if an option had been wrong. It says what failed in the system's words with
// the folder, and ends 3.
TEST(Demo, ASetUpFailureSaysWhyInTheSystemsWordsAndEnds3) {
  struct Case {
    const char* name;
    // Readies the prefix; false when the machine cannot (no tmpfs mount), with the reason.
    std::function<bool(const std::string& root, std::unique_ptr<Volume>&, std::string& why)> ready;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // What standard error must hold; ROOT stands for the prefix.
    const char* said;
  };
  auto volume = [](bool readOnly) {
    return [readOnly](const std::string& root, std::unique_ptr<Volume>& v, std::string& why) {
      v = std::make_unique<Volume>(root, readOnly, 8 << 10);
      why = v->why;
      return v->mounted && (readOnly || v->filled);
    };
  };
  const std::vector<Case> cases = {
      {"read-only", volume(true), {demoProgram()}, {}, "Read-only file system: ROOT/signing\n"},
      {"full", volume(false), {demoProgram()}, {}, "No space left on device: ROOT/signing\n"},
      {"no openssl",
       [](const std::string&, std::unique_ptr<Volume>&, std::string&) { return true; },
       {demoProgram()},
       {"PATH=/nonexistent"},
       "trell_demo: openssl could not make the signing authority in ROOT/signing\n"},
      {"again without its authority",
       [](const std::string& root, std::unique_ptr<Volume>&, std::string&) {
         return fs::create_directories(root + "/run/media/TrellInstaller.app");
       },
       {demoProgram(), "--again"},
       {},
       "trell_demo: did not find the signing authority in ROOT/signing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = freshPrefix(std::string("setup-") + c.name);
    std::unique_ptr<Volume> v;
    std::string why;
    if (!c.ready(root, v, why)) {
      ASSERT_TRUE(v) << "could not ready the prefix";
      GTEST_SKIP() << "tmpfs mount not permitted: " << why;
    }
    const DemoRun run = runDemo(c.args, root, nullptr, c.env);
    std::string said = c.said;
    said.replace(said.find("ROOT"), 4, root);
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(has(run.err, said)) << run.err;
    EXPECT_FALSE(has(run.out, "Running")) << run.out;
  }
}

// Catches: the script's own start on a read-only or full /tmp: "mktemp: failed to create
// directory" and exit 1 after minutes of building, or a full /tmp found only by the run. Said
// before the build, in the system's words with the folder, ending 3.
TEST(Demo, TheScriptSaysAReadOnlyOrFullTmpAtOnce) {
  const std::string script = sourceDir() + "/scripts/demo";
  const struct {
    const char* name;
    const char* volume;  // how /tmp is made in the script's own mount namespace
    const char* said;
  } cases[] = {
      {"read-only", "mount -t tmpfs -o ro,size=4m,mode=1777 tmpfs /tmp",
       "demo: could not make the root prefix: Read-only file system: /tmp/trell-demo.XXXXXX\n"},
      {"full",
       "mount -t tmpfs -o size=2m,mode=1777 tmpfs /tmp && "
       "head -c 1536k /dev/zero >/tmp/.filler",
       "demo: No space left on device: /tmp/trell-demo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = freshPrefix(std::string("script-") + c.name);
    // 97: the namespace or the mount was refused here.
    const DemoRun run =
        runDemo({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 std::string(c.volume) + " || exit 97; exec \"$@\"", "sh", "/bin/bash", script},
                root);
    if (run.exitCode == 97) GTEST_SKIP() << "tmpfs mount not permitted: " << run.err;
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(has(run.err, c.said)) << run.err;
    EXPECT_FALSE(has(run.out, "the build")) << run.out;
  }
}

}  // namespace
