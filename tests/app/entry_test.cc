// The role choice, the self-deletion, the skip
// test, and the installer program run as a real process in each role under the test's root.
#include "app/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "app/application_facade.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/process.h"
#include "qar_test_support.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

// --- role choice and the self-deletion flag -----------------------------------------------------

TEST(Entry, RoleChoiceAndSelfDeletionFlag) {
  // Two rules are compared on the same arguments. Launcher mode counts only as the second element
  // and as a full match. The update flag counts in any position, the first included, but "updates"
  // is not taken for it.
  struct Case {
    std::vector<const char*> argv;
    bool launcher;
    bool selfDeletion;
    const char* fault;
  } cases[] = {
      {{"/p", "--mode=hxaLauncher"}, true, false, "launcher mode not recognised"},
      {{"/p", "--x=1", "--mode=hxaLauncher"}, false, false, "launcher mode from the third element"},
      {{"--mode=hxaLauncher"}, false, false, "launcher mode from the program path"},
      {{"/p", "--mode=hxaLauncher2"}, false, false, "launcher mode from a longer value"},
      {{"--mode=update"}, false, true, "update as the program path does not count"},
      {{"/p", "--a=1", "--mode=update"}, false, true, "update anywhere not seen"},
      {{"/p", "--mode=updates", "-psn_1"}, false, false, "a longer value taken for update"},
  };
  for (const auto& c : cases) {
    int argc = static_cast<int>(c.argv.size());
    EXPECT_EQ(isLauncherMode(argc, c.argv.data()), c.launcher) << c.fault;
    EXPECT_EQ(isSelfDeletionRun(argc, c.argv.data()), c.selfDeletion) << c.fault;
  }
}

// --- the skip test
// --------------------------------------------------------------------------------

TEST(Entry, SkipTestTable) {
  // Under the test's root, so the desktop app's real store is neither read nor removed.
  fs::path store = fs::path(platform::underRoot("/opt/Utilities")) / "Tovin Nimbrel" / "jex.db";
  struct Case {
    int mode;
    bool store;
    const char* installed;
    bool expected;
    bool asked;
    const char* fault;
  } cases[] = {
      {InstallMode::Esd, true, "9.0", false, false, "a skip outside legacy mode"},
      {InstallMode::Update, true, "9.0", false, false, "a skip in update mode"},
      {InstallMode::Legacy, false, "9.0", false, false, "a skip without the desktop app's store"},
      {InstallMode::Legacy, true, "", false, true, "a skip without an installed version"},
      {InstallMode::Legacy, true, "4.0.1.188", false, true, "a skip at an equal version"},
      {InstallMode::Legacy, true, "4.0.1.100", false, true, "a skip over an older desktop app"},
      {InstallMode::Legacy, true, "4.0.1.189", true, true, "no skip below a newer desktop app"},
      {InstallMode::Legacy, true, "5", true, true, "no skip below a newer major version"},
  };
  trell::Logger logger("Qar", "", "Hxa", "Qar", "ApplicationFacade");
  for (const auto& c : cases) {
    QarLogCapture log;
    // Each row starts without the store, whatever the row before it left behind.
    fs::remove(store);
    if (c.store) qartest::writeFile(store, "db");
    QarSessionProxy session;
    session.installMode = c.mode;
    bool asked = false;
    std::string installed = c.installed;
    // The callback stands for the lookup of the installed version and notes that it was called.
    bool skip = shouldLaunchQarAsHxaLauncher(session, &logger, [&] {
      asked = true;
      return installed;
    });
    EXPECT_EQ(skip, c.expected) << c.fault;
    EXPECT_EQ(asked, c.asked) << c.fault;
    if (!c.store && c.mode == 0) {
      EXPECT_TRUE(
          log.has("Inside check for shouldLaunchQarAsHxaLauncher: Hxa/jex.db does not "
                  "exist at location " +
                      store.string() + ". Continue with installation",
                  30));
    }
    if (c.expected) {
      EXPECT_TRUE(
          log.has("Inside check for shouldLaunchQarAsHxaLauncher: Qar found of lower "
                  "version. Launching Hxa...",
                  30));
    }
  }
  // The tests share one root, so the store is taken away again before another test can find it.
  fs::remove(store);
}

// --- run location
// ----------------------------------------------------------------------------------

TEST(Entry, RunLocationTable) {
  fs::path utilities = platform::underRoot("/opt/Utilities");
  fs::path nimbrel = utilities / "Tovin Nimbrel";
  fs::path larkspan = utilities / "Tovin Larkspan";
  // The folders really exist, so that the link below has something to resolve to.
  fs::create_directories(nimbrel / "Sub");
  fs::create_directories(larkspan / "Sub");
  fs::create_directories(utilities / "Sub");
  fs::path link = qartest::scratch("runloc") / "alias";
  // A second path to the desktop app's folder, outside the Utilities folder: comparing the text of
  // the paths alone would not recognise it.
  fs::create_directory_symlink(nimbrel, link);
  // `bundleParent` is the folder that holds the bundle. Folders below the two applications'
  // folders are refused; a bundle that lies directly in the desktop app's folder is not.
  struct Case {
    fs::path bundleParent;
    bool refused;
    const char* fault;
  } cases[] = {
      {nimbrel / "Sub", true, "ran from inside the desktop app's folder"},
      {larkspan / "Sub", true, "ran from inside the manager application's folder"},
      {utilities / "Sub", false, "refused the Utilities folder itself"},
      {nimbrel, false, "refused the folder that holds the desktop app's folder"},
      {link / "Sub", true, "a link to the desktop app's folder got around the refusal"},
      {nimbrel / "Sub" / "", true, "a trailing slash got around the refusal"},
  };
  // Both forbidden folders are passed with a closing slash, while the accepted parent `nimbrel`
  // comes without one.
  for (const auto& c : cases)
    EXPECT_EQ(isForbiddenRunLocation(c.bundleParent.string(), nimbrel.string() + "/",
                                     larkspan.string() + "/"),
              c.refused)
        << c.fault << ": " << c.bundleParent;
}

// --- self-deletion
// ----------------------------------------------------------------------------------

TEST(Entry, SelfDeletionRemovesOnlyOurOwnCopy) {
  // The bundle lies in a folder of its own together with the library; a third file belongs to
  // somebody else.
  fs::path holder = qartest::scratch("selfdelete") / "Update";
  fs::path bundle = holder / "TrellInstaller.app";
  qartest::writeFile(bundle / "Contents/MacOS/TrellInstaller", "x");
  qartest::writeFile(holder / "TovinJex.dylib", "lib");
  qartest::writeFile(holder / "someone-else.txt", "keep");
  // Takes the bundle and the library beside it. The folder around them goes too, but only once
  // nothing else is left in it.
  deleteOwnCopy(bundle.string(), nullptr);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(holder / "TovinJex.dylib"));
  EXPECT_TRUE(fs::exists(holder / "someone-else.txt")) << "the holder was removed with its files";

  fs::remove(holder / "someone-else.txt");
  // The library is not put back for this second round, so its absence must not keep the bundle and
  // the emptied folder from being removed.
  qartest::writeFile(bundle / "Contents/MacOS/TrellInstaller", "x");
  deleteOwnCopy(bundle.string(), nullptr);
  EXPECT_FALSE(fs::exists(holder)) << "an empty holder stays";

  // Not a bundle: the folder around a bare executable is not ours.
  fs::path bare = qartest::scratch("selfdelete-bare");
  qartest::writeFile(bare / "TrellInstaller", "x");
  qartest::writeFile(bare / "TovinJex.dylib", "lib");
  // The path does not name an .app folder, so nothing may be removed, not even the library that
  // lies beside it.
  deleteOwnCopy((bare / "TrellInstaller").string(), nullptr);
  EXPECT_TRUE(fs::exists(bare / "TrellInstaller"));
  EXPECT_TRUE(fs::exists(bare / "TovinJex.dylib"));

  // A link named like a bundle is not followed.
  fs::path victim = qartest::scratch("selfdelete-victim") / "Real.app";
  qartest::writeFile(victim / "file", "keep");
  fs::path linkHolder = qartest::scratch("selfdelete-link");
  fs::create_directory_symlink(victim, linkHolder / "TrellInstaller.app");
  // Removing through the link would empty the folder it points to; the file there shows whether
  // that happened.
  deleteOwnCopy((linkHolder / "TrellInstaller.app").string(), nullptr);
  EXPECT_TRUE(fs::exists(victim / "file"));
}

// Catches: the self-deletion reaching its folder by path again at the end of the run. The
// bundle lies in a folder the user owns (where the desktop app downloads it): exchanged for a
// link to a folder of root's just before the removal, root removed that folder's library (and a
// bundle of the same name). Only what the folder opened at the start holds is removed.
TEST(Entry, SelfDeletionStaysInTheFolderOpenedAtTheStart) {
  const fs::path base = qartest::scratch("selfdelete-swap");
  const fs::path downloads = base / "Downloads";
  const fs::path holder = downloads / "Update";
  const fs::path bundle = holder / "TrellInstaller.app";
  qartest::writeFile(bundle / "Contents/MacOS/TrellInstaller", "x");
  qartest::writeFile(holder / "TovinJex.dylib", "lib");
  const fs::path rootOnly = base / "root-only";
  // The same names as in the holder, so a removal that went by path after the exchange would hit
  // exactly these.
  qartest::writeFile(rootOnly / "TovinJex.dylib", "root's library");
  qartest::writeFile(rootOnly / "TrellInstaller.app/Contents/keep", "root's bundle");
  ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
  const fs::path swapped = downloads / "swap";
  // Prepared beside the holder so that the exchange below can be done in one call.
  fs::create_directory_symlink(rootOnly, swapped);

  // The constructor opens the folder around the bundle, and remove() later works on that open
  // folder instead of looking the path up again.
  OwnCopy copy(bundle.string(), nullptr);
  ASSERT_TRUE(copy.isOpen());
  bool exchanged = false;
  // remove() calls this function before it deletes anything, which puts the exchange into the gap
  // between opening and removal.
  copy.remove(nullptr, [&] {
    // RENAME_EXCHANGE swaps both names in one step. Afterwards `holder` is the link to root-only
    // and `swapped` is the real folder that was opened at the start.
    exchanged =
        renameat2(AT_FDCWD, holder.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) == 0;
  });
  // Without the exchange the checks below would prove nothing, for instance on a file system that
  // does not support it, so the test stops here.
  ASSERT_TRUE(exchanged) << std::strerror(errno);
  EXPECT_EQ(trelltest::readAll(rootOnly / "TovinJex.dylib"), "root's library");
  EXPECT_EQ(trelltest::readAll(rootOnly / "TrellInstaller.app/Contents/keep"), "root's bundle");
  // The folder opened at the start (now under the other name) lost the bundle and the library;
  // the link in its old place stays, and so does the folder, whose name is no longer its own.
  EXPECT_FALSE(fs::exists(swapped / "TrellInstaller.app"));
  EXPECT_FALSE(fs::exists(swapped / "TovinJex.dylib"));
  // symlink_status does not follow links, so this accepts a real folder alone and not a link to
  // one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(swapped)));
  EXPECT_TRUE(fs::is_symlink(holder));

  // A holder that is already a link when the run starts is not opened at all.
  fs::remove(holder);
  // The old link was removed without touching its target; now the holder is a link from the
  // beginning, and the bundle's path leads through it into root-only.
  fs::create_directory_symlink(rootOnly, holder);
  OwnCopy throughLink(bundle.string(), nullptr);
  EXPECT_FALSE(throughLink.isOpen());
  // Removing through a copy that was not opened does nothing, and it may be called without the
  // callback.
  throughLink.remove(nullptr);
  EXPECT_TRUE(fs::exists(rootOnly / "TovinJex.dylib"));
  EXPECT_TRUE(fs::exists(rootOnly / "TrellInstaller.app/Contents/keep"));
}

// --- the program as a process --------------------------------------------------------------------

namespace {

// -1000 lies outside the range of a process's exit code, 0 to 255. It stays when the program was
// not started or was ended by a signal, and tests can tell that from an ordinary failure.
struct ProgramRun {
  int exitCode = -1000;
  std::string output;  // standard output and standard error
};

// Runs the installer with `args`; `user` set runs it as that user, with our environment but
// that user's HOME, USER and LOGNAME, as a user's shell would. Bounded at 60 s.
ProgramRun runInstaller(const std::string& executable, const std::vector<std::string>& args,
                        const std::optional<platform::ConsoleUser>& user = std::nullopt) {
  ProgramRun run;
  // A file rather than a pipe: the loop below does not read while it waits, and a program with
  // much output would block on a full pipe.
  fs::path out = qartest::scratch("runs") / "output.txt";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0);
  platform::ChildStreams streams;
  // No terminal input, so a program that reads from it meets the end of the input instead of
  // waiting for a key.
  streams.inputFromNull = true;
  streams.outputTo = fd;
  streams.errorsToOutput = true;
  pid_t pid = -1;
  int error = 0;
  std::string program = executable;
  std::vector<std::string> all = args;
  // For another user the command becomes setpriv with the ids, then env with the three variables,
  // then the installer and its own arguments. The order matters, since each program takes what
  // follows its own options as the command to run. Supplementary groups are cleared so that root's
  // do not stay with the child.
  if (user) {
    const std::string uid = std::to_string(user->uid), gid = std::to_string(user->gid);
    all = {"--reuid=" + uid,     "--regid=" + gid,     "--clear-groups",        "/usr/bin/env",
           "HOME=" + user->home, "USER=" + user->name, "LOGNAME=" + user->name, executable};
    all.insert(all.end(), args.begin(), args.end());
    program = "/usr/bin/setpriv";
  }
  EXPECT_TRUE(platform::spawnProcess(program, all, streams, pid, error)) << error;
  // The child has its own copy of the descriptor; ours is no longer needed, as the output is read
  // back through the path.
  close(fd);
  // Going on with a pid of -1 would make waitpid wait for any child and kill address every process
  // it may signal.
  if (pid <= 0) return run;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG gives 0 while the child runs; its pid, or -1 on an error, ends the loop.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child. Its status then shows a signal, so the exit code below stays at
      // -1000.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the installer did not end within 60 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.output = trelltest::readAll(out);
  return run;
}

// A copy of the built bundle at `holder`/TrellInstaller.app; its executable's path.
std::string copyBundle(const fs::path& holder) {
  fs::create_directories(holder);
  fs::path bundle = holder / "TrellInstaller.app";
  // fs::copy is called without leave to overwrite, so it would fail on files from an earlier copy.
  fs::remove_all(bundle);
  fs::copy(qartest::builtBundle(), bundle, fs::copy_options::recursive);
  // The package service on a closed loopback port: these runs never reach past this machine.
  qartest::writeFile(bundle / "Contents/Resources/productInfo.xml",
                     "<product_info><packageserviceurl>http://127.0.0.1:9/applications"
                     "</packageserviceurl><locale>en_US</locale></product_info>");
  return (bundle / "Contents/MacOS/TrellInstaller").string();
}

// The log written by a run as root, placed under the test's root. It is removed before runs whose
// text is searched, so that old lines do not count.
fs::path rootLog() {
  return fs::path(platform::underRoot("/root")) / ".local/state/log/Nimbrel/Hxa/Hxa.log";
}

// Stubs at both launch targets that record their uid and arguments.
fs::path installStubs() {
  fs::path record = qartest::scratch("stub") / "record.txt";
  fs::remove(record);
  // The script writes to a ".part" file and renames it at the end. A test that waits for the
  // record therefore finds it complete: the uid on the first line, then one argument a line.
  const std::string body = "#!/bin/sh\n{ id -u; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                           record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                           record.string() + "'\n";
  // Both targets get the same script and write the same record, so a launch of either one is
  // noticed.
  for (fs::path p : {fs::path(platform::underRoot("/opt/Utilities")) /
                         "Tovin Nimbrel/Hxa/Nimbrel.app/Contents/MacOS/Nimbrel",
                     fs::path(platform::underRoot("/var/lib")) /
                         "Tovin/Trell/Marlo/core/Tovin Larkspan.app/Contents/MacOS/Marlo"}) {
    qartest::writeFile(p, body);
    chmod(p.c_str(), 0755);
  }
  return record;
}

// Looks every 20 ms and gives up after `seconds`. The file is looked for before the deadline is,
// so one that is already there counts even with a wait of 0.
bool waitForFile(const fs::path& p, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the built program for real. A skip in SetUp keeps the test body from running, so the tests
// need neither root nor the bundle to be present on every machine.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the roles are chosen by uid: run as root";
    if (!fs::exists(qartest::builtBundle())) GTEST_SKIP() << "installer bundle not built";
    fs::create_directories(platform::underRoot("/root"));
    fs::create_directories(platform::underRoot("/tmp"));
    // The usual mode of /tmp: everybody may write and the sticky bit keeps others from removing
    // the files. Runs as another user need this.
    chmod(platform::underRoot("/tmp").c_str(), 01777);
    fs::remove(rootLog());
    // The console user can be named through SUDO_UID, as a test below does. Started through sudo,
    // the tests would otherwise hand the caller's own uid to every run.
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
  }
};

}  // namespace

// Posts once the launcher has made its semaphore: a post before that is not this run's.
std::thread postWhenTheLauncherWaits() {
  return std::thread([] {
    // On Linux a named semaphore appears as a file "sem." plus its name in /dev/shm. The leading
    // slash of the name is cut off by substr(1).
    const fs::path file = "/dev/shm/sem." + qarLauncherSemaphoreName().substr(1);
    // When the wait runs out the post is made all the same.
    waitForFile(file, 60);
    signalQarAsHxaLauncher();
  });
}

TEST_F(ProgramTest, LauncherStartsTheAppAfterThePostAndEndsWithOne) {
  fs::path record = installStubs();
  // A semaphore left by an earlier run would let the poster go ahead before this launcher waits.
  sem_unlink(qarLauncherSemaphoreName().c_str());
  // The post needs a thread of its own, since runInstaller returns only after the launcher has
  // ended, and the launcher waits for the post.
  std::thread poster = postWhenTheLauncherWaits();
  ProgramRun run = runInstaller(qartest::builtBundle() + "/Contents/MacOS/TrellInstaller",
                                {"--mode=hxaLauncher", "--userGuid=G"});
  // Joined before the first ASSERT: leaving the test with a thread that is still joinable would
  // end the whole test program.
  poster.join();
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // The launcher can end before the app it started has written its record, hence a wait here too.
  ASSERT_TRUE(waitForFile(record, 60)) << "the desktop app was not started";
  std::string text = trelltest::readAll(record);
  // This system runs the desktop app, so the desktop app itself is started, as root here.
  EXPECT_EQ(text.rfind("0\n--appletVersion=1.0\n--mode=Qar\n--helperBridgeName=", 0), 0u) << text;
  // The forwarded options follow in key order (with the workflow ids the run made).
  size_t at = 0;
  // Each search begins where the last match left off, so the options must come in this order and
  // not merely be there.
  for (const char* option :
       {"\n--kivHelperPipeName=", "\n--mode=hxaLauncher\n", "\n--qarInstallerWorkflowID={",
        "\n--shouldLaunchHxa=false\n", "\n--userGuid=G\n", "\n--workflowId={"}) {
    size_t found = text.find(option, at);
    ASSERT_NE(found, std::string::npos) << option << " not in key order: " << text;
    // Steps over the leading newline alone. The newline that closes one option is also the one
    // that opens the next, as after "--mode=hxaLauncher", and must stay to be found.
    at = found + 1;
  }
}

TEST_F(ProgramTest, LauncherWaitsForALatePost) {
  fs::path record = installStubs();
  // The stale semaphore has to go here as well, or the post would not wait for this launcher to
  // make its own.
  sem_unlink(qarLauncherSemaphoreName().c_str());
  std::thread poster = postWhenTheLauncherWaits();
  ProgramRun run = runInstaller(qartest::builtBundle() + "/Contents/MacOS/TrellInstaller",
                                {"--mode=hxaLauncher"});
  poster.join();
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(waitForFile(record, 60)) << "the desktop app was not started after a late post";
}

TEST_F(ProgramTest, ElevatedRoleAnnouncesItself) {
  // A folder beside the two forbidden ones, so the location is accepted and the run gets as far as
  // its workflow.
  fs::path holder = fs::path(platform::underRoot("/opt/Utilities")) / "Sub";
  ProgramRun run = runInstaller(copyBundle(holder), {"--mode=silent"});
  // The announcement has to be the very first output, standard error included, since both streams
  // go to the same file.
  EXPECT_EQ(run.output.rfind("Starting Installer...\n", 0), 0u) << run.output;
  EXPECT_NE(run.exitCode, 0) << "a run that did nothing ended as a success";
  std::string log = trelltest::readAll(rootLog());
  EXPECT_NE(log.find("Starting Qar workflow. Version: 4.0.1.188"), std::string::npos) << log;
  EXPECT_EQ(log.find("Qar can not run from location"), std::string::npos)
      << "the Utilities folder itself was refused";
  // remove_all gives the number of entries removed; 0 would mean that the bundle was gone already.
  EXPECT_EQ(fs::remove_all(holder / "TrellInstaller.app") > 0, true);
}

TEST_F(ProgramTest, ForbiddenFoldersEndWithMinusOne) {
  for (const char* folder : {"Tovin Nimbrel", "Tovin Larkspan"}) {
    // SetUp clears the log once per test, but this loop makes two runs, and the second must not
    // find the lines of the first.
    fs::remove(rootLog());
    fs::path owner = fs::path(platform::underRoot("/opt/Utilities")) / folder;
    ProgramRun run = runInstaller(copyBundle(owner / "Sub"), {"--mode=silent"});
    // The program ends with -1; a process status keeps the low eight bits, which makes it 255.
    EXPECT_EQ(run.exitCode, 255) << folder << ": " << run.output;
    EXPECT_EQ(run.output.find("Starting Installer"), std::string::npos);
    std::string log = trelltest::readAll(rootLog());
    EXPECT_NE(log.find("Qar can not run from location: " + owner.string()), std::string::npos)
        << log;
    // Only the subfolder goes, as other tests put their stub into the desktop app's folder.
    fs::remove_all(owner / "Sub");
  }
}

TEST_F(ProgramTest, WithoutEnglishDictionaryEndsWithMinusOne) {
  fs::path holder = qartest::scratch("noenglish");
  std::string exe = copyBundle(holder);
  // Taken out of the copy, so the built bundle keeps its dictionary for the other tests.
  fs::remove_all(holder / "TrellInstaller.app/Contents/Resources/Dictionary/en_US");
  ProgramRun run = runInstaller(exe, {"--mode=silent"});
  EXPECT_EQ(run.exitCode, 255) << run.output;
  std::string log = trelltest::readAll(rootLog());
  EXPECT_NE(log.find("Error finding english dictionary file."), std::string::npos) << log;
  EXPECT_NE(log.find("FAILED to init the session proxy"), std::string::npos) << log;
}

TEST_F(ProgramTest, UserLevelRoleWithoutRightsLaunchesNothing) {
  fs::path record = installStubs();
  platform::ConsoleUser nobody;
  // Uid 65534 is commonly the user "nobody" on Linux. The test stops if this system does not know
  // it.
  ASSERT_TRUE(platform::lookUpUser(65534, nobody));
  fs::create_directories(nobody.home);
  // root made the folder, so it has to be handed over before that user can write to its own home.
  chown(nobody.home.c_str(), nobody.uid, nobody.gid);
  fs::path holder = qartest::scratch("userlevel");
  std::string exe = copyBundle(holder);
  // The first round uses the product information written by copyBundle, the second one an empty
  // element in its place. Neither may lead to a launch.
  for (bool withProductInfo : {false, true}) {
    if (withProductInfo)
      qartest::writeFile(holder / "TrellInstaller.app/Contents/Resources/productInfo.xml",
                         "<ProductInfo/>");
    ProgramRun run = runInstaller(exe, {"--userGuid=G"}, nobody);
    EXPECT_NE(run.exitCode, 0) << run.output;
    // A run that was killed or not started would also satisfy the check above; this one demands a
    // regular exit.
    EXPECT_NE(run.exitCode, -1000) << "did not exit normally";
    // The stubs stand at both launch targets, so a record would betray a start of either
    // application.
    EXPECT_FALSE(fs::exists(record)) << "a launch without an elevated child's success";
  }
}

TEST_F(ProgramTest, ExitCodeLineOnlyWhenTheDesktopAppIsNotLaunched) {
  fs::path holder = qartest::scratch("exitline");
  std::string exe = copyBundle(holder);
  runInstaller(exe, {"--mode=silent"});
  EXPECT_EQ(trelltest::readAll(rootLog()).find("Hxa installation end with exit code:"),
            std::string::npos)
      << "the exit-code line with the default shouldLaunchHxa";
  // The second search must see the second run alone, so the log starts anew.
  fs::remove(rootLog());
  runInstaller(exe, {"--mode=silent", "--shouldLaunchHxa=false"});
  EXPECT_NE(trelltest::readAll(rootLog()).find("Hxa installation end with exit code: "),
            std::string::npos);
}

TEST_F(ProgramTest, WindowedRunEndsWithMinusOneWithoutAWindow) {
  fs::path holder = qartest::scratch("windowed");
  // No display to show the window on: the run says so and ends, never falls back to silence.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // No --mode at all, which makes this a run with a window.
  ProgramRun run = runInstaller(copyBundle(holder), {});
  EXPECT_EQ(run.exitCode, 255) << run.output;
  EXPECT_NE(run.output.find("Cannot show the installer window: cannot open display"),
            std::string::npos)
      << run.output;
}

TEST_F(ProgramTest, MakerAndLogFoldersBelongToTheConsoleUser) {
  platform::ConsoleUser nobody;
  ASSERT_TRUE(platform::lookUpUser(65534, nobody));
  // The home starts empty, so the folders checked below are made by this run and their owner is
  // the one it gave them.
  fs::remove_all(nobody.home);
  fs::create_directories(nobody.home);
  chown(nobody.home.c_str(), nobody.uid, nobody.gid);
  fs::path holder = qartest::scratch("consolefolders");
  std::string exe = copyBundle(holder);
  // The child inherits this variable and takes the console user from it. It is unset right after
  // the run so that later runs do not see it.
  setenv("SUDO_UID", "65534", 1);
  runInstaller(exe, {"--mode=silent"});
  unsetenv("SUDO_UID");
  fs::path logs = fs::path(nobody.home) / ".local/state/log";
  for (fs::path p :
       {logs / "Nimbrel", logs / "Nimbrel/Hxa", fs::path(nobody.home) / ".local/share/Tovin",
        fs::path(nobody.home) / ".local/share/Tovin/Trell"}) {
    struct stat st;
    // lstat looks at the entry itself, so a link would not pass with the owner of its target.
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, nobody.uid) << p << " not handed to the console user";
    // 0002 is the write bit for others.
    EXPECT_EQ(st.st_mode & 0002, 0u) << p << " writable by everybody";
  }
  EXPECT_TRUE(fs::exists(logs / "Nimbrel/Hxa/Hxa.log"));

  // A link planted at the log folder is not followed.
  fs::remove_all(logs / "Nimbrel");
  fs::path victim = qartest::scratch("victim");
  // Stands where the run would make its log folder. The target belongs to the test, so a folder
  // "Hxa" in it can have come from nowhere but the run.
  fs::create_directory_symlink(victim, logs / "Nimbrel");
  setenv("SUDO_UID", "65534", 1);
  runInstaller(exe, {"--mode=silent"});
  unsetenv("SUDO_UID");
  EXPECT_FALSE(fs::exists(victim / "Hxa")) << "root followed a link in the user's home";
}

// In process, through the seams: launcher mode with an injected wait and launch, and a facade
// that cannot start (the test program has no bundle, hence no dictionary).
TEST(Entry, QarMainThroughSeams) {
  EntrySeams seams;
  int launches = 0;
  std::vector<std::string> launched;
  // 0 means that the signal was received; any start of the app goes through `launch` below, where
  // it is counted and its arguments kept.
  seams.desktopApp.waitForSignal = [] { return 0; };
  seams.desktopApp.isHxaqSupported = [] { return true; };
  seams.desktopApp.readProductInfo = [](ProductInfo&) { return false; };
  seams.desktopApp.workflowId = [](int) { return std::string("{W}"); };
  seams.desktopApp.launch = [&](const std::string&, const std::vector<std::string>& args) {
    ++launches;
    launched = args;
    return true;
  };
  const char* launcher[] = {"/p", "--mode=hxaLauncher"};
  // 1 is the launcher's regular result, the same as the real program gives in the tests above.
  EXPECT_EQ(qarMain(2, launcher, seams), 1);
  EXPECT_EQ(launches, 1);
  ASSERT_FALSE(launched.empty());
  EXPECT_EQ(launched[0], "--appletVersion=1.0");
  EXPECT_FALSE(ApplicationFacade::exists()) << "launcher mode kept the facade";

  // The same seams serve again, now with a uid lookup that notes its call. The facade is set up
  // before the role is chosen, so when that fails the uid must not have been asked for.
  bool asked = false;
  seams.effectiveUid = [&] {
    asked = true;
    return uid_t(0);
  };
  const char* elevated[] = {"/p", "--mode=silent"};
  // In process the result is the plain -1, not the 255 a parent would see.
  EXPECT_EQ(qarMain(2, elevated, seams), -1);
  EXPECT_FALSE(asked) << "a role was chosen although the facade could not start";
  EXPECT_FALSE(ApplicationFacade::exists());
}

// --- exit codes ----------------------------------------------------------------------------------

namespace {

// Grants nothing: the relaunch ends with the status the authorisation gave.
class RefusingElevator : public Elevator {
 public:
  explicit RefusingElevator(int status) : status(status) {}
  int authorize() override { return status; }
  bool execute(const std::string&, const std::vector<std::string>&, pid_t&, int& error) override {
    error = EPERM;
    return false;
  }
  int status;
};

}  // namespace

// The table below, run in a copy of this program placed inside an installer bundle (see
// ExitCodeFollowsTheRunsOutcome): there the facade finds its dictionary and each role runs to
// its end in process.
TEST(EntryInBundle, DISABLED_ExitCodes) {
  // The rows set the order of precedence. A window that destroyed the facade ended the run itself,
  // and its code counts: 7 stays 7. With the facade still there the session's status counts
  // instead: window code 9 with status 212 gives 212. Without a window an elevated run gives -1,
  // and at user level the refused authorisation's status is the result.
  struct Case {
    const char* what;
    std::vector<const char*> argv;
    // Chooses the role: 0 runs as the elevated one, 1000 as the user-level one that has to ask for
    // rights.
    uid_t uid;
    // The window's part: its own exit code, the run's status it leaves in the session, and
    // whether it destroys the facade (its termination handler does).
    bool window;
    int windowCode;
    int status;
    bool destroysFacade;
    int authorisation;  // the user-level relaunch's authorisation status
    int expected;
  } cases[] = {
      {"elevated, window ends the run itself", {"/p"}, 0, true, 7, 0, true, 0, 7},
      {"elevated, run failed in the window", {"/p"}, 0, true, 0, 201, false, 0, 201},
      {"elevated, window code ignored while the run status stands",
       {"/p"},
       0,
       true,
       9,
       212,
       false,
       0,
       212},
      {"elevated, run succeeded", {"/p"}, 0, true, 0, 0, false, 0, 0},
      {"elevated, no window to show", {"/p"}, 0, false, 0, 0, false, 0, -1},
      {"user level, authorisation refused", {"/p", "--userGuid=G"}, 1000, false, 0, 0, false, 5, 5},
      {"user level, authorisation cancelled",
       {"/p", "--userGuid=G"},
       1000,
       false,
       0,
       0,
       false,
       kAuthorizationCanceled,
       kAuthorizationCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RefusingElevator elevator(c.authorisation);
    EntrySeams seams;
    seams.effectiveUid = [&] { return c.uid; };
    seams.elevator = &elevator;
    // An empty version stands for no installed desktop app, and there is no console user, so the
    // rows do not depend on the machine.
    seams.installedDesktopAppVersion = [] { return std::string(); };
    seams.consoleUser = [](platform::ConsoleUser&) { return false; };
    // Without this the seam keeps its default, and the row expects -1.
    if (c.window) {
      seams.runWindow = [&](int, const char**) {
        // Has to come before the facade is destroyed, because the session is reached through it.
        ApplicationFacade::getInstance()->getSessionProxy()->lastInstallStatus = c.status;
        if (c.destroysFacade) ApplicationFacade::destroyInstance();
        return c.windowCode;
      };
    }
    std::vector<const char*> argv = c.argv;
    EXPECT_EQ(qarMain(static_cast<int>(argv.size()), argv.data(), seams), c.expected);
    // Holds for every row, also when the window has destroyed the facade before qarMain came back
    // to it.
    EXPECT_FALSE(ApplicationFacade::exists()) << "the facade outlived the run";
  }
  // The launcher role: 1 whatever the wait gave.
  for (int waited : {0, 1}) {
    SCOPED_TRACE(waited ? "launcher, wait failed" : "launcher, signal received");
    EntrySeams seams;
    seams.desktopApp.waitForSignal = [waited] { return waited; };
    seams.desktopApp.isHxaqSupported = [] { return true; };
    seams.desktopApp.readProductInfo = [](ProductInfo&) { return false; };
    seams.desktopApp.workflowId = [](int) { return std::string("{W}"); };
    // The launch reports a failure, and the role must still give 1: neither the wait nor the
    // launch shows in its result.
    seams.desktopApp.launch = [](const std::string&, const std::vector<std::string>&) {
      return false;
    };
    const char* argv[] = {"/p", "--mode=hxaLauncher"};
    EXPECT_EQ(qarMain(2, argv, seams), 1);
  }
}

// Catches: an exit code that does not follow the run's outcome (a constant, the window's own
// code lost, the run's status dropped, the relaunch's result replaced).
TEST_F(ProgramTest, ExitCodeFollowsTheRunsOutcome) {
  fs::path holder = qartest::scratch("exitcodes");
  const fs::path installer = copyBundle(holder);
  const fs::path self = platform::ownExecutable();
  // The test program is put beside the installer's executable, inside Contents/MacOS, so that it
  // finds the bundle's resources from its own location.
  const fs::path copy = installer.parent_path() / self.filename();
  fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
  // The table is marked DISABLED_ so that a normal run leaves it out, which makes the first flag
  // necessary. The filter picks that one test, which also keeps the copy from starting this test
  // again.
  ProgramRun run = runInstaller(copy.string(), {"--gtest_also_run_disabled_tests",
                                                "--gtest_filter=EntryInBundle.DISABLED_ExitCodes"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // A filter that matches no test ends with 0 as well, so the exit code is not enough: the output
  // has to name one passed test.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}
