// The installer program run from end to end in its roles and modes against the stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

using e2e::pki;

std::string caseRoot(const std::string& name) {
  return trelltest::freshScratch("/tmp", "cases/" + name).string();
}

std::vector<std::string> codes(const std::vector<e2e::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.code);
  return out;
}

// Whether `wanted` appears in `all` in this order (other codes may come between).
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const auto& c : all)
    if (at < wanted.size() && c == wanted[at]) ++at;
  return at == wanted.size();
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

// Catches: any break between the pieces on the main road of a silent elevated install
// (product information to package service, list, library download, signer check, load,
// install, app launch, helper handshake and REINIT, telemetry through the stand-in), and any
// process left behind.
TEST(EndToEnd, ElevatedSilentInstall) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("silent"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_NE(result.stderrText.find("Installation Successful. Exiting with return code 0"),
            std::string::npos)
      << result.stderrText;
  EXPECT_TRUE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  EXPECT_TRUE(fs::exists(run.autostartEntry()));
  // A silent run outside update mode ends after the install: nothing is launched.
  EXPECT_TRUE(fs::exists(run.desktopApp()));
  EXPECT_EQ(run.appRuns(), "");
  EXPECT_EQ(run.helperRecord(), "");
  const auto events = codes(run.eventsAfterRun(4));
  EXPECT_TRUE(inOrder(events, {"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_END",
                               "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_INSTALL_END"}))
      << join(events);
  // The prefix has a machine identity, so the stored settings' keys are the machine's own.
  const std::string settingsLog = run.root + "/root/.local/state/log/Marlo.log";
  ASSERT_TRUE(fs::exists(settingsLog));
  EXPECT_EQ(trelltest::readAll(settingsLog).find("Failed in key1 generation"), std::string::npos)
      << trelltest::readAll(settingsLog);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool hasLineStarting(const std::string& text, const std::string& start) {
  for (const auto& l : lines(text))
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// Catches: the launcher not woken by the update run's signal (or blocked by what a killed
// launcher left), update progress or QUIT not reaching the desktop app, the helper started in
// update mode, the app started with a list other than the launcher's.
TEST(EndToEnd, LauncherWakesWhenTheDesktopAppDrivenUpdateEnds) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.scriptEvents +=
      "<event kind=\"7\" percent=\"50\" status=\"0\"/>"
      "<event kind=\"6\" percent=\"100\" status=\"0\"/>";
  Installation run(caseRoot("update"), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  // A launcher killed while it waits leaves nothing that stops the next one.
  const pid_t killed = run.spawn(run.executable(), {"--mode=hxaLauncher"}, "killed.out");
  ASSERT_GT(killed, 0);
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while (trelltest::readAll(run.hxaLog()).find("Going to wait for the event") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(trelltest::readAll(run.hxaLog()).find("Going to wait for the event"),
            std::string::npos);
  ASSERT_EQ(kill(-killed, SIGKILL), 0);
  EXPECT_EQ(run.waitFor(killed), 128 + SIGKILL);
  const pid_t launcher = run.spawn(run.executable(), {"--mode=hxaLauncher"}, "launcher.out");
  ASSERT_GT(launcher, 0);
  const std::string record = run.root + "/desktop.record";
  const pid_t desktop = run.spawn(e2e::binaryDir() + "/tests/peers/desktop_standin",
                                  {"--pipe=hxa-e2e-update", "--record=" + record, "--do=wait QUIT",
                                   "--exec", run.executable(), "--shouldLaunchHxa=false"},
                                  "desktop.out");
  ASSERT_GT(desktop, 0);
  EXPECT_EQ(run.waitFor(desktop), 0)
      << trelltest::readAll(run.root + "/desktop.out") << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(run.waitFor(launcher), 1) << trelltest::readAll(run.root + "/launcher.out");

  const std::string desktopRecord = trelltest::readAll(record);
  EXPECT_TRUE(hasLineStarting(desktopRecord, "PROGRESS percent=100 isComplete=true"))
      << desktopRecord;
  EXPECT_TRUE(hasLineStarting(desktopRecord, "QUIT")) << desktopRecord;
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  // No helper in update mode.
  EXPECT_EQ(run.helperRecord(), "");
  // Started once, by the launcher, as root, with the launcher's list.
  const std::vector<std::string> app = lines(run.appRuns());
  ASSERT_GE(app.size(), 4u) << run.appRuns();
  EXPECT_EQ(app[0], "0");
  EXPECT_EQ(app[1], "--appletVersion=1.0");
  EXPECT_EQ(app[2], "--mode=Qar");
  EXPECT_EQ(app[3].rfind("--helperBridgeName=", 0), 0u) << app[3];
  EXPECT_EQ(std::count(app.begin(), app.end(), "--"), 1) << run.appRuns();
  const auto events = codes(run.eventsAfterRun(4));
  EXPECT_TRUE(inOrder(events, {"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_END",
                               "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_INSTALL_END"}))
      << join(events);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

// Catches: a workflow (download, install) run although a newer desktop app is installed, and
// the skip reported as anything but success.
TEST(EndToEnd, NewerDesktopAppInstalledSkipsTheWorkflow) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.desktopVersion = "5.0.0.1";
  Installation run(caseRoot("newer"), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  ASSERT_EQ(run.run({"--mode=silent"}).exitCode, 0);
  // The desktop app's data store marks it installed.
  ASSERT_TRUE(e2e::copyFile(run.desktopCommon() + "/Core/jex.db",
                            run.root + "/opt/Utilities/Tovin Nimbrel/jex.db"));
  const size_t listRequests = run.services->applicationsRequests().size();
  const size_t events = run.eventsAfterRun(4).size();
  const e2e::RunResult again = run.run({"--mode=silent"});
  EXPECT_EQ(again.exitCode, 0) << again.stderrText;
  EXPECT_EQ(again.stderrText.find("Installation Successful"), std::string::npos)
      << "the workflow ran: " << again.stderrText;
  EXPECT_EQ(run.services->applicationsRequests().size(), listRequests);
  EXPECT_NE(trelltest::readAll(run.hxaLog()).find("Qar found of lower version"), std::string::npos);
  EXPECT_EQ(run.receivedEvents().size(), events);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

// The setuid elevation stand-in for one test: in a folder only root and the group of the user the
// test runs the installer as may enter (any other local user could run it to start the test
// installer as root), and removed when the test ends, however it ends.
class SetuidStandin {
 public:
  SetuidStandin(std::string path, gid_t group) : path_(std::move(path)) {
    const std::string folder = fs::path(path_).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    placed_ = !ec && chown(folder.c_str(), 0, group) == 0 && chmod(folder.c_str(), 0710) == 0 &&
              e2e::copyFile(e2e::binaryDir() + "/tests/e2e/fake_pkexec", path_) &&
              chmod(path_.c_str(), 04755) == 0;
  }
  ~SetuidStandin() {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".allowed").c_str());
  }
  SetuidStandin(const SetuidStandin&) = delete;
  SetuidStandin& operator=(const SetuidStandin&) = delete;

  bool placed() const { return placed_; }

 private:
  std::string path_;
  bool placed_ = false;
};

// Catches: a user-level instance that does not relaunch itself through the elevation tool, an
// elevated child that is not root or does not install, and a desktop app started as root
// instead of the user who ran the installer (or started with a list other than the child's).
TEST(EndToEnd, UserLevelInstanceRelaunchesElevatedAndStartsTheAppAsTheUser) {
  ASSERT_TRUE(pki().ok);
  const uid_t nobody = 65534;
  Installation run(caseRoot("userlevel"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // The elevation tool: setuid root inside the prefix, allowed to run the installer only.
  const std::string pkexec = run.root + "/usr/bin/pkexec";
  const SetuidStandin elevation(pkexec, nobody);
  ASSERT_TRUE(elevation.placed());
  ASSERT_TRUE(
      e2e::writeFile(pkexec + ".allowed", run.executable() + "\n",
                     fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read));
  // The app stub records its runs beside itself, in a folder only root may write.
  ASSERT_TRUE(e2e::writeFile(run.desktopApp() + ".runs", "", fs::perms::all));
  // The user's home inside the prefix, for its log.
  fs::create_directories(run.root + "/nonexistent");
  ASSERT_EQ(chown((run.root + "/nonexistent").c_str(), nobody, nobody), 0);
  const std::string userConfig = run.root + "/nonexistent/.config";
  const std::string userOverride = userConfig + "/autostart/com.tovin.TovinNimbrel.desktop";
  ASSERT_TRUE(e2e::writeFile(userOverride, "[Desktop Entry]\nHidden=true\n",
                             fs::perms::owner_read | fs::perms::owner_write));
  for (const std::string& p : {userConfig, userConfig + "/autostart", userOverride})
    ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);

  const e2e::RunResult result =
      run.run({"--mode=silent"}, e2e::kPatience, nullptr, {}, nobody, nobody);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  struct stat st {};
  ASSERT_EQ(stat(run.installedLibrary().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "installed by the elevated child";
  const std::vector<std::string> app = lines(run.appRuns());
  ASSERT_GE(app.size(), 4u) << run.appRuns();
  EXPECT_EQ(app[0], std::to_string(nobody));
  EXPECT_EQ(app[1], "--appletVersion=1.0");
  EXPECT_EQ(app[2], "--mode=Qar");
  EXPECT_EQ(app[3].rfind("--helperBridgeName=", 0), 0u) << app[3];
  EXPECT_NE(std::find(app.begin(), app.end(), "--shouldLaunchHxa=false"), app.end());
  EXPECT_EQ(std::count(app.begin(), app.end(), "--"), 1) << run.appRuns();
  // Loading the autostart entry for the user removes the user's own disabling override.
  EXPECT_FALSE(fs::exists(userOverride));
  const auto events = codes(run.eventsAfterRun(5));
  EXPECT_TRUE(inOrder(
      events, {"HXAQ_BOOTSTRAP_ADMINPRIVELEGES", "HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_END",
               "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_INSTALL_END"}))
      << join(events);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a user-level instance that ends with 24 and no word when there is no elevation tool
// (its log is in a home the user may never look in).
TEST(EndToEnd, UserLevelInstanceWithoutPkexecSaysSo) {
  if (access("/usr/bin/pkexec", X_OK) == 0 || access("/bin/pkexec", X_OK) == 0)
    GTEST_SKIP() << "pkexec is installed on this machine";
  ASSERT_TRUE(pki().ok);
  const uid_t nobody = 65534;
  Installation run(caseRoot("nopkexec"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  run.consoleUser(nobody, nobody);
  const e2e::RunResult result =
      run.run({"--mode=silent"}, e2e::kPatience, nullptr, {}, nobody, nobody);
  EXPECT_EQ(result.exitCode, 24) << result.stderrText;
  EXPECT_NE(result.stderrText.find("cannot start itself as root: no pkexec in /usr/bin:/bin"),
            std::string::npos)
      << result.stderrText;
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: a run whose log folder cannot be made leaving no word anywhere about why.
TEST(EndToEnd, UnwritableLogFolderIsNamedWithTheReason) {
  ASSERT_TRUE(pki().ok);
  Installation run(caseRoot("nolog"), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // Root's home holds a file where its state folders would go.
  ASSERT_TRUE(e2e::writeFile(run.root + "/root/.local/state", "",
                             fs::perms::owner_read | fs::perms::owner_write));
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_NE(result.stderrText.find("The installer cannot write its log in " + run.root +
                                   "/root/.local/state/log/Nimbrel/Hxa: Not a directory"),
            std::string::npos)
      << result.stderrText;
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

struct MediaCase {
  const char* name;
  const char* media;
  const char* signer;
  int exitCode;
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const MediaCase& c, std::ostream* out) { *out << c.name; }

class Media : public ::testing::TestWithParam<MediaCase> {};

// Catches: a media run that downloads anything, loads a library from media without checking
// its signer, or gets past the applications XML in product-media mode.
TEST_P(Media, RunFromMedia) {
  ASSERT_TRUE(pki().ok);
  const MediaCase& c = GetParam();
  Installation::Options options;
  options.media = c.media;
  options.librarySigner = c.signer;
  Installation run(caseRoot(c.name), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, c.exitCode) << result.stderrText << trelltest::readAll(run.hxaLog());
  // Esd reads the list from media; product media asks the service and then cannot parse it.
  EXPECT_EQ(run.services->applicationsRequests().empty(), std::string(c.media) == "esd");
  EXPECT_EQ(fs::exists(run.installedLibrary()), c.exitCode == 0);
  if (c.exitCode == 0) {
    EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
              trelltest::readAll(Installation::standin("v2")));
    const auto events = codes(run.eventsAfterRun(2));
    // A run from media reports with the app manager's codes.
    EXPECT_TRUE(inOrder(events, {"KIV_TRELL_BOOTSTRAPPER_START", "KIV_TRELL_BOOTSTRAPPER_FINISH"}))
        << join(events);
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Media,
                         ::testing::Values(MediaCase{"Esd", "esd", "maker", 0},
                                           MediaCase{"EsdUnsigned", "esd", "", 42},
                                           MediaCase{"ProductMedia", "productMedia", "maker", 48}),
                         [](const ::testing::TestParamInfo<MediaCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Catches: a windowed elevated run that does not reach the end by itself, the helper not
// started, authenticated and re-initialised, or the app not launched after the install.
class Windowed : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Windowed, ElevatedInstall) {
  const auto [name, mode] = GetParam();
  ASSERT_TRUE(pki().ok);
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(caseRoot(name), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  // Elevated by nobody: the app is never started as root.
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);
  std::vector<std::string> args;
  if (*mode) args.push_back(mode);
  const e2e::RunResult result = run.run(args, e2e::kPatience, nullptr, environment);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_NE(trelltest::readAll(run.hxaLog())
                .find(*mode ? "Qar launched in REPAIR mode" : "Qar launched in LEGACY mode"),
            std::string::npos);
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  const std::string helper = run.helperRecord();
  EXPECT_TRUE(hasLineStarting(helper, "AUTH token=ok pid=ok")) << helper;
  EXPECT_TRUE(hasLineStarting(helper, "REINIT pipeName=")) << helper;
  const std::vector<std::string> app = lines(run.appRuns());
  ASSERT_GE(app.size(), 3u) << run.appRuns();
  EXPECT_EQ(app[0], "65534");
  EXPECT_EQ(std::count(app.begin(), app.end(), "--"), 1) << run.appRuns();
  const auto events = codes(run.eventsAfterRun(4));
  EXPECT_TRUE(inOrder(events, {"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_END",
                               "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_INSTALL_END"}))
      << join(events);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Windowed,
                         ::testing::Values(std::make_pair("Windowed", ""),
                                           std::make_pair("Repair", "--mode=repair")),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
