// The test command as a person meets it: a wrong label is refused before anything is installed,
// checked or built, every label the suite uses is one it knows, and what tests ended mid-way
// leave in a tree (processes, mounts, setuid stand-ins) is cleared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

std::string sourceDir() {
  const char* dir = std::getenv("TRELL_SOURCE_DIR");
  return dir ? dir : "";
}
std::string binaryDir() {
  const char* dir = std::getenv("TRELL_BINARY_DIR");
  return dir ? dir : "";
}

struct Ran {
  int exitCode = -1;  // -1: did not end within the bound (then killed)
  std::string out;
  std::string err;
};

// Runs `argv` with its output in files of `scratch`, for at most `bound`.
Ran run(const std::vector<std::string>& argv, const fs::path& scratch,
        std::chrono::seconds bound = std::chrono::seconds(120),
        const std::vector<std::string>& env = {}) {
  const std::string out = (scratch / "out").string(), err = (scratch / "err").string();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || e < 0 || in < 0) _exit(125);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (const std::string& v : env) putenv(const_cast<char*>(v.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Ran ran;
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ran.out = trelltest::readAll(out);
  ran.err = trelltest::readAll(err);
  return ran;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Catches: a typo in --label (or a label no tree of the request has) noticed only after the
// packages, the format check and minutes of building, or not at all: ctest then found no test
// and the run looked like a pass.
TEST(TestCommand, AWrongLabelIsRefusedBeforeAnythingRuns) {
  const fs::path scratch = trelltest::freshScratch("/tmp", "labels");
  const std::string script = sourceDir() + "/scripts/test";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {"unknown label",
       {"--label", "e2ee"},
       "test: unknown label e2ee (the labels: e2e, threads, fuzz)"},
      {"unknown label, =", {"--label=nosuch"}, "test: unknown label nosuch"},
      {"unknown label with a tree", {"asan", "--label", "thread"}, "test: unknown label thread"},
      {"fuzz outside the sanitizer tree", {"plain", "--label", "fuzz"}, "asan --label fuzz"},
      {"a label the thread tree lacks", {"tsan", "--label", "e2e"}, "runs only the tests labelled"},
      {"unknown tree", {"plane"}, "test: unknown option plane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{"/bin/bash", script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran ran = run(argv, scratch);
    EXPECT_EQ(ran.exitCode, 2) << ran.out << ran.err;
    EXPECT_TRUE(has(ran.err, c.said)) << ran.err;
    // Nothing ran: no plan, no packages, no format check, no build.
    EXPECT_EQ(ran.out, "") << ran.out;
  }
}

// The labels ctest knows in this tree.
std::vector<std::string> treeLabels(const fs::path& scratch) {
  const Ran ran = run({"/usr/bin/ctest", "--test-dir", binaryDir(), "--print-labels"}, scratch);
  std::vector<std::string> labels;
  std::istringstream in(ran.out);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (has(line, "All Labels:")) {
      listing = true;
    } else if (listing && line.find_first_not_of(' ') != std::string::npos) {
      labels.push_back(line.substr(line.find_first_not_of(' ')));
    }
  }
  return labels;
}

// Catches: a label given to tests that the test command refuses, or leaves out of its help, so
// those tests can be run by label only with ctest.
TEST(TestCommand, EveryLabelOfTheSuiteIsOneTheCommandKnows) {
  const fs::path scratch = trelltest::freshScratch("/tmp", "tree-labels");
  const std::vector<std::string> labels = treeLabels(scratch);
  // This tree has at least the end-to-end and the thread-stress tests.
  ASSERT_GE(labels.size(), 2u);
  // A copy the unprivileged user can read, wherever the checkout is: run as that user, the
  // command checks the label and then stops at once, before anything would run, because it
  // wants root.
  const fs::path copy = scratch / "checkout";
  fs::create_directories(copy / "scripts");
  for (const char* name : {"test", "trees.sh", "suite_summary.sh"})
    fs::copy_file(sourceDir() + "/scripts/" + name, copy / "scripts" / name);
  for (fs::path p = copy / "scripts"; p != p.root_path(); p = p.parent_path())
    if (p.string().size() > 4) chmod(p.c_str(), 0755);
  const Ran help = run({"/bin/bash", (copy / "scripts/test").string(), "--help"}, scratch);
  ASSERT_EQ(help.exitCode, 0) << help.err;
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(has(help.out, label)) << help.out;
    const Ran asUser = run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash",
         (copy / "scripts/test").string(), label == "fuzz" ? "asan" : "plain", "--label", label},
        scratch);
    EXPECT_EQ(asUser.exitCode, 1) << asUser.out << asUser.err;
    EXPECT_TRUE(has(asUser.err, "the tests run as root")) << asUser.err;
  }
}

// What the trees' helper says of a checkout at `top`: its reason, a line, then the folder.
std::string treesDecision(const std::string& top, const fs::path& scratch) {
  const Ran ran = run({"/bin/bash", "-c",
                       "source \"$1/scripts/trees.sh\" && trees_reason \"$2\" && "
                       "echo '--' && trees_folder \"$2\"",
                       "trees", sourceDir(), top},
                      scratch);
  return ran.exitCode == 0 ? ran.out : "exit " + std::to_string(ran.exitCode) + ": " + ran.err;
}

// Catches: trees kept in a checkout whose folders are not root's alone (a user's 0755 home,
// useradd's default), where the installer refuses every test's root prefix ("TRELL_ROOT ... is
// not used: /home/u is not owned by root") and most tests fail; and trees moved out of a
// checkout that can hold them (one under /tmp, whose sticky folder the installer accepts).
TEST(TestCommand, TreesLeaveACheckoutThatCannotHoldTheTestsPrefixes) {
  if (geteuid() != 0) GTEST_SKIP() << "the suite runs as root";
  const fs::path scratch = trelltest::freshScratch("/tmp", "trees");
  chmod(scratch.c_str(), 0755);
  struct Folder {
    const char* path;  // below the scratch folder
    mode_t mode;
    uid_t owner;
  };
  struct Case {
    const char* name;
    const char* top;
    std::vector<Folder> folders;  // made in this order
    const char* link;             // made as a link to "real", or none
    const char* reason;           // "" for a checkout that keeps its trees
  };
  const std::vector<Case> cases = {
      {"root's, others may enter",
       "/srv/checkout",
       {{"/srv", 0755, 0}, {"/srv/checkout", 0755, 0}},
       nullptr,
       ""},
      {"below a sticky folder anybody may write (/tmp)",
       "/tmp/checkout",
       {{"/tmp", 01777, 0}, {"/tmp/checkout", 0755, 0}},
       nullptr,
       ""},
      {"in a user's home that others may enter",
       "/home/user/checkout",
       {{"/home", 0755, 0}, {"/home/user", 0755, 65534}, {"/home/user/checkout", 0755, 65534}},
       nullptr,
       "the tests' root prefixes must lie in folders only root may change, and "
       "SCRATCH/home/user is not owned by root"},
      {"below a folder its group may write",
       "/shared/checkout",
       {{"/shared", 0775, 0}, {"/shared/checkout", 0755, 0}},
       nullptr,
       "SCRATCH/shared is writable by others"},
      {"through a link",
       "/link/checkout",
       {{"/real", 0755, 0}, {"/real/checkout", 0755, 0}},
       "/link",
       "SCRATCH/link is a link"},
      {"others cannot reach it",
       "/private/checkout",
       {{"/private", 0700, 0}, {"/private/checkout", 0755, 0}},
       nullptr,
       "other users cannot reach SCRATCH/private/checkout"},
  };
  const std::string base = scratch.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Folder& f : c.folders) {
      const std::string path = base + f.path;
      fs::create_directories(path);
      EXPECT_EQ(chmod(path.c_str(), f.mode), 0) << path;
      EXPECT_EQ(chown(path.c_str(), f.owner, f.owner), 0) << path;
    }
    if (c.link) fs::create_directory_symlink(base + "/real", base + c.link);
    std::string reason = c.reason;
    if (reason.find("SCRATCH") != std::string::npos)
      reason.replace(reason.find("SCRATCH"), 7, base);
    const std::string top = base + c.top;
    const std::string said = treesDecision(top, scratch);
    if (reason.empty()) {
      EXPECT_EQ(said, "--\n" + top + "\n");
    } else {
      EXPECT_TRUE(has(said, reason + "\n--\n/var/tmp/trell-builds-")) << said;
      EXPECT_FALSE(has(said, "--\n" + top + "\n")) << said;
    }
  }
}

// Catches: Ctrl-C reported as every tree having "FAILED: ctest ended with exit 143 and no test
// results", with the tree's whole log dumped after it, instead of how far its tests came.
TEST(TestCommand, AStoppedRunSaysHowFarItsTestsCame) {
  const fs::path scratch = trelltest::freshScratch("/tmp", "summary");
  const std::string ended =
      "Test project /srv/x/build\n"
      "      Start  1: plain_a\n"
      " 1/181 Test  #2: plain_b ..........................   Passed    0.51 sec\n"
      " 2/181 Test  #5: plain_e ..........................   Passed    0.10 sec\n";
  const std::string failed =
      ended + " 3/181 Test  #1: plain_a ..........................***Failed    1.02 sec\n" +
      " 4/181 Test  #3: plain_c ..........................***Timeout  300.00 sec\n";
  const struct {
    const char* name;
    std::string log;
    const char* stopped;
    const char* said;
  } cases[] = {
      {"two passed", ended, "stopped",
       "== plain: stopped after 2 of 181 tests in 1m 5s, none failed ==\n"},
      {"two failed", failed, "stopped",
       "== plain: stopped after 4 of 181 tests in 1m 5s, 2 failed: plain_a, plain_c ==\n"},
      {"none ended", "Test project /srv/x/build\n      Start  1: plain_a\n", "stopped",
       "== plain: stopped after 1m 5s, before any test ended ==\n"},
      {"ctest itself ended, not stopped", ended, "",
       "== plain: FAILED: ctest ended with exit 143 and no test results (log: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = scratch / "ctest.log";
    { std::ofstream(log) << c.log; }
    const Ran ran =
        run({"/bin/bash", "-c",
             "source \"$1/scripts/suite_summary.sh\" && summarize plain \"$2\" 143 65 $3",
             "summary", sourceDir(), log.string(), c.stopped},
            scratch);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind(c.said, 0), 0u) << ran.out;
  }
}

// A process that stays until killed, with `root` as its TRELL_ROOT, as a test's helper has.
pid_t startHelper(const std::string& root) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const std::string env = "TRELL_ROOT=" + root;
    char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  return pid;
}

// Waits (bounded) for `pid`, a child of ours, to end; true when it was killed.
bool endsKilled(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool mountedAt(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == path) return true;
  }
  return false;
}

// Catches: an interrupted run that leaves the tests' helpers running, a volume or disk image
// mounted in the tree (so that "rm -rf build-asan" fails with "Read-only file system") and a
// setuid stand-in any local user could run; and a clearing that reaches beyond its tree.
TEST(TestCommand, WhatTestsLeftInATreeIsCleared) {
  const fs::path scratch = trelltest::freshScratch("/tmp", "left");
  const fs::path tree = scratch / "build-asan";
  const fs::path caseRoot = tree / "testroot" / "some_test" / "case";
  fs::create_directories(caseRoot / "mnt");
  const fs::path standIn = caseRoot / "pkexec";
  { std::ofstream(standIn) << "#!/bin/sh\n"; }
  ASSERT_EQ(chmod(standIn.c_str(), 04755), 0);
  const fs::path otherTree = scratch / "build";
  fs::create_directories(otherTree / "testroot");
  // A mount where the machine permits it; the rest holds either way.
  const bool mounted = mount("tmpfs", (caseRoot / "mnt").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                             "size=1m,mode=0755") == 0;
  // Whatever the outcome, nothing stays mounted after the case.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{(caseRoot / "mnt").string()};
  if (mounted) {
    std::ofstream(caseRoot / "mnt" / "inside") << "x";
    ASSERT_EQ(mount(nullptr, (caseRoot / "mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0);
  }
  const pid_t helper = startHelper(caseRoot.string());
  const pid_t neighbour = startHelper((otherTree / "testroot" / "t").string());
  ASSERT_GT(helper, 0);
  ASSERT_GT(neighbour, 0);
  // Both have their environment in place before the clearing reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const Ran cleared =
      run({"/bin/bash", sourceDir() + "/scripts/clear-test-tree", tree.string()}, scratch);
  EXPECT_EQ(cleared.exitCode, 0) << cleared.out << cleared.err;
  EXPECT_TRUE(endsKilled(helper)) << "the test's helper still runs";
  EXPECT_FALSE(mountedAt((caseRoot / "mnt").string()));
  struct stat st {};
  ASSERT_EQ(stat(standIn.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 06000, 0u) << "setuid stand-in left";
  std::error_code ec;
  fs::remove_all(tree, ec);
  EXPECT_FALSE(ec) << ec.message();
  // Another tree's helper is not this tree's to end.
  EXPECT_EQ(waitpid(neighbour, nullptr, WNOHANG), 0);
  kill(neighbour, SIGKILL);
  waitpid(neighbour, nullptr, 0);
  if (!mounted) GTEST_SKIP() << "tmpfs mount not permitted: the rest of the clearing was checked";
}

// Each test binary knows its checkout, its build tree and its root prefix below the tree, from
// ctest or by itself.
TEST(TestBinaries, KnowTheirFolders) {
  EXPECT_TRUE(fs::exists(sourceDir() + "/scripts/test")) << "TRELL_SOURCE_DIR=" << sourceDir();
  EXPECT_TRUE(fs::exists(binaryDir() + "/CMakeCache.txt")) << "TRELL_BINARY_DIR=" << binaryDir();
  const char* root = std::getenv("TRELL_ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::string(root).rfind(binaryDir() + "/testroot/", 0), 0u) << root;
}

// Catches: a test binary started by hand, as the README invites, that looks for its fixtures and
// programs in the current folder (or dies on a missing variable) unless TRELL_SOURCE_DIR and
// TRELL_BINARY_DIR are set by hand too; and one without TRELL_ROOT, which as root wrote into the
// machine's own /var/log, /root and /tmp instead of a prefix below its tree as ctest gives it.
TEST(TestBinaries, StartedByHandFindTheirFolders) {
  const fs::path scratch = trelltest::freshScratch("/tmp", "by-hand");
  const std::string self = platform::ownExecutable();
  ASSERT_FALSE(self.empty());
  // From another folder, with nothing of ctest's environment.
  const Ran ran =
      run({"/usr/bin/env", "-i", "-C", "/", self, "--gtest_filter=TestBinaries.KnowTheirFolders"},
          scratch);
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_TRUE(has(ran.out, "[  PASSED  ] 1 test")) << ran.out;
  const std::string name = fs::path(self).filename().string();
  EXPECT_TRUE(has(ran.err, "TRELL_ROOT is not set; this run uses " + binaryDir() + "/testroot/" +
                               name + ", as ctest would\n"))
      << ran.err;
}

// Run by the case below with the caller's values set: none of them reaches a case.
TEST(TestBinaries, SeeNoneOfTheCallersUserOrDisplay) {
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID",
                           "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
}

// Catches: cases that take whoever started the tests for the console user: through sudo (as the
// test command tells a sudo user) SUDO_UID named the checkout's owner, whose home the prefix does
// not hold, and 18 of the plain tree's tests failed; pkexec names its user the same way, and su
// from a desktop session hands on its display values.
TEST(TestBinaries, StartedThroughSudoTakeNothingOfTheCaller) {
  const fs::path scratch = trelltest::freshScratch("/tmp", "through-sudo");
  const std::string self = platform::ownExecutable();
  ASSERT_FALSE(self.empty());
  const struct {
    const char* road;
    std::vector<std::string> values;
  } roads[] = {
      {"sudo",
       {"SUDO_UID=65534", "SUDO_GID=65534", "SUDO_USER=nobody",
        "SUDO_COMMAND=/usr/bin/bash scripts/test"}},
      {"pkexec", {"PKEXEC_UID=65534"}},
      {"su from a desktop session",
       {"DISPLAY=:0", "XAUTHORITY=/nonexistent/.Xauthority", "WAYLAND_DISPLAY=wayland-0"}},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    const Ran ran = run({self, "--gtest_filter=TestBinaries.SeeNoneOfTheCallersUserOrDisplay"},
                        scratch, std::chrono::seconds(120), r.values);
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
    EXPECT_TRUE(has(ran.out, "[  PASSED  ] 1 test")) << ran.out;
  }
}

}  // namespace
