// The relaunch with administrator rights and what the elevated child takes over at start.
#include "app/elevated_relaunch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/qar_session_proxy.h"
#include "platform/console_user.h"
#include "platform/process.h"
#include "qar_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- relaunchElevated ----------------------------------------------------------------------------

namespace {

// A stub program that writes its arguments, one a line, to `record` and ends with `code`.
std::string stubProgram(const fs::path& dir, const std::string& body) {
  // The file name is fixed, so a second stub made in the same folder replaces the first. A test
  // may do that once the relaunch that ran the first one has returned.
  fs::path p = dir / "stub.sh";
  qartest::writeFile(p, "#!/bin/sh\n" + body + "\n");
  // The script is started directly as a program, so it needs the execute bit as well as its
  // `#!/bin/sh` line.
  chmod(p.c_str(), 0755);
  return p.string();
}

// Replaces the elevation step but not the child: authorize() gives a status the test sets, while
// execute() starts a real process with the test's own rights. The relaunch therefore waits for a
// real pid and reads a real exit status.
class FakeElevator : public Elevator {
 public:
  int authorizeResult = 0;
  bool startFails = false;
  int executions = 0;
  int authorize() override { return authorizeResult; }
  bool execute(const std::string& exe, const std::vector<std::string>& args, pid_t& pid,
               int& error) override {
    // Counted before the failure branch, so a refused start counts too. A test that finds 0 here
    // knows that the relaunch did not get as far as execute().
    ++executions;
    if (startFails) {
      // FailedStartIs24 looks for this errno value in the log. `pid` is left as the caller passed
      // it.
      error = EACCES;
      return false;
    }
    return platform::spawnProcess(exe, args, pid, error);
  }
};

// Splits at newlines; the newline that ends the text adds no empty last element. "a\n\nb\n" gives
// "a", "", "b", and an empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Holds what the seams point at. seams() stores the addresses of `session` and `elevator`, so the
// fixture has to outlive each relaunch made with them, and the tests read results back from the
// same two objects.
struct RelaunchFixture {
  fs::path dir = qartest::scratch("relaunch");
  // Built from `dir`, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path record = dir / "argv.txt";
  QarSessionProxy session;
  FakeElevator elevator;
  // With `productInfo` left false the lookup of the product information fails. Tests that pass
  // --applicationXmlPath still expect their relaunch to go through, so they also show that the
  // lookup is not needed then.
  RelaunchSeams seams(const std::string& exe, bool productInfo = false) {
    RelaunchSeams s;
    s.elevator = &elevator;
    s.executablePath = exe;
    s.session = &session;
    // The flag is captured by value because the lambda is called after seams() has returned. On
    // failure `p` stays untouched.
    s.productInfoPath = [productInfo](std::string& p) {
      if (productInfo) p = "/bundle/productInfo.xml";
      return productInfo;
    };
    return s;
  }
};

}  // namespace

// Six elements go in and four reach the child: the program path and "-psn_0_1234" are dropped.
// "-psnx" stays, so a match on the bare prefix "-psn" would be too wide.
TEST(RelaunchElevated, ChildGetsTheArgumentsButPsn) {
  RelaunchFixture f;
  // The quoted "$@" keeps each argument whole even when it holds blanks. The loop appends with >>
  // because every echo opens the file anew.
  std::string stub =
      stubProgram(f.dir, "for a in \"$@\"; do echo \"$a\" >> '" + f.record.string() + "'; done");
  const char* argv[] = {"/prog",
                        "-psn_0_1234",
                        "--userGuid=U-1",
                        "--mode=update",
                        "--applicationXmlPath=/media/a.xml",
                        "-psnx"};
  EXPECT_EQ(relaunchElevated(6, argv, f.seams(stub)), 0);
  // The record can be read at once, since relaunchElevated has waited for the stub to end before
  // it returns the exit code.
  EXPECT_EQ(lines(trelltest::readAll(f.record)),
            (std::vector<std::string>{"--userGuid=U-1", "--mode=update",
                                      "--applicationXmlPath=/media/a.xml", "-psnx"}))
      << "the child's argv differs from the Part's list";
  // The option is passed on to the child and also stored in the parent's own session.
  EXPECT_EQ(f.session.userGuid, "U-1");
}

TEST(RelaunchElevated, EmptyUserGuidChangesNothing) {
  RelaunchFixture f;
  // Preset to a value of its own, so that a session overwritten with the empty string can be told
  // from one left alone.
  f.session.userGuid = "before";
  std::string stub = stubProgram(f.dir, "exit 0");
  const char* argv[] = {"/prog", "--userGuid=", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(3, argv, f.seams(stub)), 0);
  EXPECT_EQ(f.session.userGuid, "before");
}

TEST(RelaunchElevated, AppendsTheApplicationsXmlWhenNotGiven) {
  RelaunchFixture f;
  // Without --applicationXmlPath among the arguments the relaunch has to supply one itself. This
  // run also needs the product information, hence the true passed to seams() below.
  f.session.applicationXmlPath = "/tmp/x/applications.xml";
  std::string stub =
      stubProgram(f.dir, "for a in \"$@\"; do echo \"$a\" >> '" + f.record.string() + "'; done");
  const char* argv[] = {"/prog", "--mode=update"};
  relaunchElevated(2, argv, f.seams(stub, true));
  auto got = lines(trelltest::readAll(f.record));
  // An ASSERT, because the next lines index both elements. The given argument keeps its place and
  // the added one follows it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "--mode=update");
  // rfind from position 0 can match at the very start alone, so this is a test for a prefix; the
  // path behind it is left open.
  EXPECT_EQ(got[1].rfind("--applicationXmlPath=", 0), 0u);
  EXPECT_EQ(f.session.productInfoXmlPath, "/bundle/productInfo.xml");
}

TEST(RelaunchElevated, MissingProductInformationFailsWithoutChild) {
  RelaunchFixture f;
  const char* argv[] = {"/prog"};
  // /bin/true ends with 0, so a child started by mistake would show up as a result of 0 as well as
  // in the execution count.
  int r = relaunchElevated(1, argv, f.seams("/bin/true", false));
  EXPECT_NE(r, 0) << "no product information reported as a successful install";
  EXPECT_EQ(f.elevator.executions, 0);
}

TEST(RelaunchElevated, CancelledPromptRunsNoChild) {
  QarLogCapture log;
  RelaunchFixture f;
  f.elevator.authorizeResult = kAuthorizationCanceled;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  // The number is written out rather than the constant, so the test also pins the value that
  // callers receive. The authorisation status comes back unchanged.
  EXPECT_EQ(relaunchElevated(2, argv, f.seams("/bin/true")), -60006);
  EXPECT_EQ(f.elevator.executions, 0);
  EXPECT_TRUE(log.has("Authorization cancelled by user", 50));
}

TEST(RelaunchElevated, FailedStartIs24) {
  QarLogCapture log;
  RelaunchFixture f;
  f.elevator.startFails = true;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  // The result is a fixed 24 whatever the errno was; the errno itself is found in the log line
  // alone. A child that did run would have given 0.
  EXPECT_EQ(relaunchElevated(2, argv, f.seams("/bin/true")), 24);
  EXPECT_TRUE(log.has(
      "AuthorizationExecuteWithPrivileges failed with status: " + std::to_string(EACCES), 50));
}

TEST(RelaunchElevated, ChildExitCodesAndSignals) {
  RelaunchFixture f;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, f.seams(stubProgram(f.dir, "exit 7"))), 7);
  // `$$` is the shell's own pid, so the script kills itself and leaves a signal status instead of
  // an exit code.
  int killed = relaunchElevated(2, argv, f.seams(stubProgram(f.dir, "kill -9 $$")));
  EXPECT_NE(killed, 0) << "a SIGKILLed child reported as success";
  // A signal is reported as a shell would do it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(killed, 128 + SIGKILL);
}

TEST(RelaunchElevated, WaitsOnlyForItsOwnChild) {
  RelaunchFixture f;
  pid_t other = -1;
  int error = 0;
  // Ends with 5 so that its status cannot be taken for that of the relaunched stub, which ends
  // with 0.
  ASSERT_TRUE(platform::spawnProcess("/bin/sh", {"-c", "exit 5"}, other, error));
  // The other child has ended, unreaped, before the relaunch starts waiting, whatever the load.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped. A relaunch that waited for any child
  // would then collect this one first and return 5.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, f.seams(stubProgram(f.dir, "exit 0"))), 0);
  int status = 0;
  // Had the relaunch reaped this child, waitpid would fail with -1 here instead of giving its pid.
  ASSERT_EQ(waitpid(other, &status, 0), other) << "the relaunch reaped another child";
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

using trelltest::ScopedEnvironment;

// Catches: pkexec asked to run env (its prompt then names env, not the installer), settings the
// elevated child needs that are lost, and settings that are not set handed over as empty.
TEST(ElevatedEnvironment, PkexecRunsTheInstallerWithItsSettingsFirst) {
  ScopedEnvironment env;
  env.set("TRELL_ROOT", "/srv/prefix");
  env.set("LANG", "fr_FR.UTF-8");
  env.set("DISPLAY", ":7");
  env.set("XAUTHORITY", "/home/u/.Xauthority");
  // Cleared because values inherited from the machine that runs the tests could add entries to the
  // list compared below.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "WAYLAND_DISPLAY"})
    env.set(name, nullptr);
  const std::vector<std::string> list =
      pkexecArguments("/opt/Installer/qar", {"--mode=silent", "--userGuid=g"});
  // The whole list is compared, order included. The settings have to stand directly behind the
  // program, ahead of its other arguments, because takeElevatedEnvironment reads them from the
  // front and leaves later ones alone.
  const std::vector<std::string> expected{"/opt/Installer/qar",
                                          "--elevatedEnvironment=TRELL_ROOT=/srv/prefix",
                                          "--elevatedEnvironment=LANG=fr_FR.UTF-8",
                                          "--elevatedEnvironment=DISPLAY=:7",
                                          "--elevatedEnvironment=XAUTHORITY=/home/u/.Xauthority",
                                          "--mode=silent",
                                          "--userGuid=g"};
  EXPECT_EQ(list, expected);
}

// Catches: handed-over settings that reach the run as arguments, settings honoured in a run
// that is not elevated, names outside the handed-over list set, and a setting taken from the
// middle of the arguments (only the relaunch puts them first).
TEST(ElevatedEnvironment, TakenAtStartOnlyWhenElevated) {
  // `argv` is what the program was started with and `left` what must remain of it, program path
  // included. LANG is the setting observed in each row.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool elevated;
    std::vector<std::string> left;
    const char* lang;  // LANG afterwards; null: unset
  };
  // The rows fix three rules. Leading settings are removed whether or not the run is elevated, but
  // applied only when it is. A rejected name or value is removed as well, and reading goes on
  // behind it: LANG=C is still taken after LD_PRELOAD. The value starts after the first '=' that
  // follows the name, so LANG=a=b sets "a=b".
  const Case cases[] = {
      {"elevated",
       {"/qar", "--elevatedEnvironment=LANG=de_DE.UTF-8", "--mode=silent"},
       true,
       {"/qar", "--mode=silent"},
       "de_DE.UTF-8"},
      {"not elevated",
       {"/qar", "--elevatedEnvironment=LANG=de_DE.UTF-8", "--mode=silent"},
       false,
       {"/qar", "--mode=silent"},
       nullptr},
      {"unknown name",
       {"/qar", "--elevatedEnvironment=LD_PRELOAD=/tmp/x.so", "--elevatedEnvironment=LANG=C"},
       true,
       {"/qar"},
       "C"},
      {"value holding '='",
       {"/qar", "--elevatedEnvironment=LANG=a=b", "-x"},
       true,
       {"/qar", "-x"},
       "a=b"},
      {"not leading",
       {"/qar", "--mode=silent", "--elevatedEnvironment=LANG=C"},
       true,
       {"/qar", "--mode=silent", "--elevatedEnvironment=LANG=C"},
       nullptr},
      {"none", {"/qar"}, true, {"/qar"}, nullptr},
      // A locale value that would name a path is not set at all.
      {"value holding ..",
       {"/qar", "--elevatedEnvironment=LANG=../../x", "--mode=silent"},
       true,
       {"/qar", "--mode=silent"},
       nullptr},
      {"value holding /", {"/qar", "--elevatedEnvironment=LANG=de_DE/x"}, true, {"/qar"}, nullptr},
  };
  for (const Case& c : cases) {
    // Made anew for each row, with both variables cleared, so that a value applied in one row
    // cannot satisfy the next.
    ScopedEnvironment env;
    env.set("LANG", nullptr);
    env.set("LD_PRELOAD", nullptr);
    // The function takes writable char pointers like those main receives. They point into these
    // strings, so `storage` must not change or go away while `argv` is in use.
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    // The closing null is part of the array but not of the count, as in main's argv.
    argv.push_back(nullptr);
    // The array is shortened in place and the new count returned: for "elevated", 3 elements
    // become 2.
    const int argc =
        takeElevatedEnvironment(static_cast<int>(storage.size()), argv.data(), c.elevated);
    std::vector<std::string> left(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(left, c.left) << c.name;
    // The closing null has to move down with the arguments, so that code which walks argv up to
    // the null sees the same list as code that counts.
    EXPECT_EQ(argv[argc], nullptr) << c.name;
    const char* lang = std::getenv("LANG");
    // A null pointer cannot be made into a string, so both sides show an unset variable as
    // "<unset>".
    EXPECT_EQ(lang ? std::string(lang) : "<unset>", c.lang ? c.lang : "<unset>") << c.name;
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr) << c.name;
  }
}

// Catches: root taking the display its caller names for itself (GTK, run as root, would load
// what that display's settings name); the values are kept for the window process alone.
TEST(ElevatedEnvironment, TheDisplayIsKeptForTheWindowNeverAppliedToRoot) {
  ScopedEnvironment env;
  // Cleared first, so that a value found after the call can have come from the handed-over
  // settings alone.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) env.set(name, nullptr);
  std::vector<std::string> storage{"/qar", "--elevatedEnvironment=DISPLAY=:7",
                                   "--elevatedEnvironment=XAUTHORITY=/home/u/.Xauthority",
                                   "--elevatedEnvironment=WAYLAND_DISPLAY=wayland-0",
                                   "--mode=silent"};
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> display;
  // The fourth argument, the list of dropped names, may be null; the fifth collects the display
  // settings.
  const int argc = takeElevatedEnvironment(static_cast<int>(storage.size()), argv.data(), true,
                                           nullptr, &display);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc),
            (std::vector<std::string>{"/qar", "--mode=silent"}));
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
    EXPECT_EQ(std::getenv(name), nullptr) << name << " was applied to root";
  // The entries are kept as NAME=value without the option's prefix, in the order they were given.
  EXPECT_EQ(display, (std::vector<std::string>{"DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority",
                                               "WAYLAND_DISPLAY=wayland-0"}));
}

// Catches: a handed-over locale value holding "/" or ".." set for root (which joins locales into
// paths), or dropped without a name for the run's log.
TEST(RelaunchElevated, UnusableLocaleValuesAreNamedNotSet) {
  ScopedEnvironment env;
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.set(name, nullptr);
  // A usable value stands between two unusable ones, so the test also sees whether a rejected
  // value stops the reading of those behind it.
  std::vector<std::string> storage = {"/qar", "--elevatedEnvironment=LANGUAGE=../../x",
                                      "--elevatedEnvironment=LC_ALL=fr_FR",
                                      "--elevatedEnvironment=LC_MESSAGES=/etc/x", "--mode=silent"};
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> dropped;
  const int argc =
      takeElevatedEnvironment(static_cast<int>(storage.size()), argv.data(), true, &dropped);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc),
            (std::vector<std::string>{"/qar", "--mode=silent"}));
  // The names alone are reported, without the rejected values, in the order of the arguments.
  EXPECT_EQ(dropped, (std::vector<std::string>{"LANGUAGE", "LC_MESSAGES"}));
  EXPECT_EQ(std::getenv("LANGUAGE"), nullptr);
  EXPECT_EQ(std::getenv("LC_MESSAGES"), nullptr);
  ASSERT_NE(std::getenv("LC_ALL"), nullptr);
  EXPECT_STREQ(std::getenv("LC_ALL"), "fr_FR");
}

// The exit code of the child passes through the elevator's childResult() before the relaunch
// returns it. FakeElevator leaves that at its default, which hands 7 through unchanged in
// ChildExitCodesAndSignals; this one turns 126 and 127 into the cancelled status.
TEST(RelaunchElevated, PkexecCancelCodesMapOnlyThroughTheElevator) {
  struct PkexecLike : FakeElevator {
    int childResult(int s) override { return (s == 126 || s == 127) ? kAuthorizationCanceled : s; }
  };
  RelaunchFixture f;
  PkexecLike pk;
  RelaunchSeams s = f.seams(stubProgram(f.dir, "exit 126"));
  // Replaces the fixture's elevator; the stub, the session and the product lookup stay as seams()
  // set them.
  s.elevator = &pk;
  const char* argv[] = {"/prog", "--applicationXmlPath=/a.xml"};
  EXPECT_EQ(relaunchElevated(2, argv, s), -60006);
  if (geteuid() == 0) {
    // As root the platform's elevator starts the child itself: its 126 is its own.
    s.elevator = &platformElevator();
    EXPECT_EQ(relaunchElevated(2, argv, s), 126);
  }
}
