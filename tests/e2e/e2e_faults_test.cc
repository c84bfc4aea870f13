// The installer program from end to end when a stand-in misbehaves: each run must end with
// its status, load nothing it should not, leak no secret and leave no process behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Installation;
namespace fs = std::filesystem;

using e2e::pki;

int loads(const Installation& run) {
  std::ifstream in(run.root + "/tmp/jex-standin-loads.txt");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct FaultCase {
  const char* name;
  std::function<void(Installation::Options&)> setUp;
  int exitCode;
  bool libraryLoaded;
  const char* hxaLine = nullptr;  // a line the run's log must hold
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

// Catches: a failure reported as success, a wrong status for the fault, a library loaded
// although it failed its check, an installer that hangs or leaves a process running.
TEST_P(Faults, SilentRunEndsWithItsStatus) {
  ASSERT_TRUE(pki().ok);
  const FaultCase& c = GetParam();
  Installation::Options options;
  c.setUp(options);
  Installation run(trelltest::freshScratch("/tmp", std::string("cases/") + c.name).string(), pki(),
                   options);
  ASSERT_TRUE(run.prepare()) << run.error;
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, c.exitCode) << result.stderrText;
  if (c.exitCode != 0) {
    EXPECT_NE(
        result.stderrText.find("Installer returning with erro code " + std::to_string(c.exitCode)),
        std::string::npos)
        << result.stderrText;
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
  }
  EXPECT_EQ(loads(run) > 0, c.libraryLoaded);
  if (c.hxaLine) {
    const std::string log = trelltest::readAll(run.hxaLog());
    EXPECT_NE(log.find(c.hxaLine), std::string::npos) << log;
  }
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Faults,
    ::testing::Values(
        FaultCase{"ServiceDown", [](Installation::Options& o) { o.serviceDown = true; }, 207,
                  false},
        FaultCase{"PackageAlwaysCorrupt",
                  [](Installation::Options& o) { o.packageAlwaysCorrupt = true; }, 201, false},
        // 300 MB: past what a library package may be, refused before a byte of it is asked for.
        FaultCase{"PackageDeclaredPastItsCeiling",
                  [](Installation::Options& o) { o.declaredPackageSize = "300000000"; }, 201, false,
                  "The manifest declares a package of 300000000 bytes, more than the 268435456 "
                  "this download accepts"},
        FaultCase{"LibraryUnsigned", [](Installation::Options& o) { o.librarySigner = ""; }, 42,
                  false},
        FaultCase{"UntrustedAuthorityWithMakersName",
                  [](Installation::Options& o) { o.librarySigner = "outsider"; }, 42, false},
        FaultCase{"TrustedButNotTheMaker",
                  [](Installation::Options& o) { o.librarySigner = "other"; }, 72, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every place a run writes text: each log file under its root and every event body received.
std::string everythingRecorded(Installation& run) {
  std::string all;
  for (const std::string& log : e2e::logFilesUnder(run.root)) all += trelltest::readAll(log);
  for (const e2e::Event& e : run.receivedEvents()) all += e.body;
  return all;
}

// Catches: the proxy's 407 not reaching the run as 212, a run that does not get through a proxy
// with the credentials it was given (in the proxy setting, or remembered in the stored
// settings), and a proxy password written to any log or event.
TEST(EndToEnd, ProxyNeedingCredentials) {
  ASSERT_TRUE(pki().ok);
  const std::string password = "Pw-e2e-7Qx9-secret";
  trelltest::TinyProxy proxy("e2euser", password);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string withoutCredentials = "http_proxy=" + proxy.url();
  const std::string withCredentials =
      "http_proxy=http://e2euser:" + password + "@127.0.0.1:" + std::to_string(proxy.port());

  Installation refused(trelltest::freshScratch("/tmp", "cases/ProxyRefused").string(), pki(), {});
  ASSERT_TRUE(refused.prepare()) << refused.error;
  const e2e::RunResult first =
      refused.run({"--mode=silent"}, e2e::kPatience, nullptr, {withoutCredentials});
  EXPECT_EQ(first.exitCode, 212) << first.stderrText;
  EXPECT_EQ(refused.stopEverything(), 0) << "processes left behind";

  Installation through(trelltest::freshScratch("/tmp", "cases/ProxyWithCredentials").string(),
                       pki(), {});
  ASSERT_TRUE(through.prepare()) << through.error;
  const e2e::RunResult second =
      through.run({"--mode=silent"}, e2e::kPatience, nullptr, {withCredentials});
  EXPECT_EQ(second.exitCode, 0) << second.stderrText;
  EXPECT_EQ(trelltest::readAll(through.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  through.eventsAfterRun(4);
  EXPECT_EQ(through.stopEverything(), 0) << "processes left behind";

  // Remembered in the stored settings: read at start-up and used without being asked.
  Installation stored(trelltest::freshScratch("/tmp", "cases/ProxyStored").string(), pki(), {});
  ASSERT_TRUE(stored.prepare()) << stored.error;
  const pid_t writer = stored.spawn(e2e::binaryDir() + "/tests/e2e/store_credentials",
                                    {"e2euser", password}, "store.out");
  ASSERT_EQ(stored.waitFor(writer), 0) << trelltest::readAll(stored.root + "/store.out");
  const e2e::RunResult third =
      stored.run({"--mode=silent"}, e2e::kPatience, nullptr, {withoutCredentials});
  EXPECT_EQ(third.exitCode, 0) << third.stderrText;
  EXPECT_EQ(trelltest::readAll(stored.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  // Telemetry goes through the same proxy with the same remembered credentials.
  EXPECT_EQ(stored.eventsAfterRun(4).size(), 4u);

  const std::string recorded =
      everythingRecorded(refused) + everythingRecorded(through) + everythingRecorded(stored);
  EXPECT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.find(password), std::string::npos) << "the proxy password was recorded";
  EXPECT_EQ(stored.stopEverything(), 0) << "processes left behind";
}

// Catches: a lock, semaphore, pipe or work folder left by a killed installer that refuses or
// blocks the next run, and a library half-written by the killed run taken as good. The library
// comes at a limited rate, so the kill lands inside its download.
TEST(EndToEnd, RerunAfterKillCompletes) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.slowPackagePadding = 192 * 1024;
  Installation run(trelltest::freshScratch("/tmp", "cases/Killed").string(), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  int downloads = 0;
  bool killed = false;
  const e2e::RunResult first =
      run.run({"--mode=silent"}, e2e::kPatience, [&](const std::string& line) {
        // The second package download is the library's.
        if (line.rfind("Progress of PDM is ", 0) != 0 || killed) return;
        if (line == "Progress of PDM is 100") ++downloads;
        if (downloads >= 1 && line != "Progress of PDM is 100") {
          killed = run.killInstaller();
        }
      });
  ASSERT_TRUE(killed);
  EXPECT_EQ(first.exitCode, 128 + SIGKILL);
  // Killed before the library was loaded.
  EXPECT_FALSE(fs::exists(run.libraryRecord()));
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  // The killed run's work folders, with its partial package, are still there...
  const std::vector<std::string> left = run.workFolders();
  EXPECT_FALSE(left.empty());
  const e2e::RunResult second = run.run({"--mode=silent"});
  EXPECT_EQ(second.exitCode, 0) << second.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  // ... until the next run removes them (and its own, once done).
  EXPECT_EQ(run.workFolders(), std::vector<std::string>());
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: an interrupted run that leaves its work folders and locks behind or ends with
// anything but the cancel status.
TEST(EndToEnd, InterruptedDuringTheDownloadEndsAsCancelled) {
  ASSERT_TRUE(pki().ok);
  for (const int signal : {SIGINT, SIGTERM}) {
    Installation::Options options;
    options.slowPackagePadding = 192 * 1024;
    Installation run(
        trelltest::freshScratch("/tmp", "cases/Interrupted" + std::to_string(signal)).string(),
        pki(), options);
    ASSERT_TRUE(run.prepare()) << run.error;
    int downloads = 0;
    bool sent = false;
    const e2e::RunResult first =
        run.run({"--mode=silent"}, e2e::kPatience, [&](const std::string& line) {
          // The second package download is the library's.
          if (line.rfind("Progress of PDM is ", 0) != 0 || sent) return;
          if (line == "Progress of PDM is 100") ++downloads;
          if (downloads >= 1 && line != "Progress of PDM is 100")
            sent = run.signalInstaller(signal);
        });
    ASSERT_TRUE(sent);
    EXPECT_EQ(first.exitCode, 215) << first.stderrText << trelltest::readAll(run.hxaLog());
    EXPECT_EQ(run.workFolders(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(run.installedLibrary()));
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
    // Nothing held: the next run completes.
    const e2e::RunResult second = run.run({"--mode=silent"});
    EXPECT_EQ(second.exitCode, 0) << second.stderrText << trelltest::readAll(run.hxaLog());
    EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
  }
}

// Catches: a second signal that is only counted, or waits for the cancel under way, instead
// of ending the silent run at once. Both signals arrive together: the run is stopped while
// they are sent, so the first cannot have finished the run before the second comes. Either may
// be taken first; the run dies of the other.
TEST(EndToEnd, SilentRunEndsAtOnceOnASecondSignal) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.slowPackagePadding = 512 * 1024;
  Installation run(trelltest::freshScratch("/tmp", "cases/SecondSignal").string(), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  std::atomic<bool> sent{false};
  std::thread killer([&] {
    if (!e2e::waitForLog(run, "Downloading latest NbxQar")) return;
    sent = run.signalInstaller(SIGSTOP) && run.signalInstaller(SIGINT) &&
           run.signalInstaller(SIGTERM) && run.signalInstaller(SIGCONT);
  });
  const e2e::RunResult result = run.run({"--mode=silent"});
  killer.join();
  ASSERT_TRUE(sent.load()) << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_TRUE(result.exitCode == 128 + SIGINT || result.exitCode == 128 + SIGTERM)
      << result.exitCode << "\n"
      << result.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: events lost without a word while the event service is down.
TEST(EndToEnd, LostEventsAreLoggedByName) {
  ASSERT_TRUE(pki().ok);
  Installation run(trelltest::freshScratch("/tmp", "cases/EventServiceDown").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  run.events.reset();  // its port now refuses connections
  const e2e::RunResult result = run.run({"--mode=silent"});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  std::string logs;
  for (const std::string& file : e2e::logFilesUnder(run.root)) logs += trelltest::readAll(file);
  for (const char* name : {"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_INSTALL_END"}) {
    const std::string line = std::string("Telemetry event ") + name + " was lost: ";
    const size_t at = logs.find(line);
    EXPECT_NE(at, std::string::npos) << logs;
    EXPECT_EQ(logs.find(line, at + 1), std::string::npos) << "logged more than once";
  }
  // Fast anyway: a lost event holds nothing up.
  EXPECT_LT(result.seconds, 60.0);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

// Runs the installer in update mode under the desktop-app stand-in, which answers as `actions`
// say; the installer's exit code (as the stand-in hands it back).
int updateRun(Installation& run, const std::vector<std::string>& actions,
              const std::string& record) {
  std::vector<std::string> args{"--pipe=hxa-e2e-" + fs::path(run.root).filename().string(),
                                "--record=" + record};
  args.insert(args.end(), actions.begin(), actions.end());
  args.insert(args.end(), {"--exec", run.executable(), "--shouldLaunchHxa=false"});
  const pid_t desktop =
      run.spawn(e2e::binaryDir() + "/tests/peers/desktop_standin", args, "desktop.out");
  return desktop > 0 ? run.waitFor(desktop) : -1;
}

// Catches: a retryable error in update mode not handed to the desktop app, its CANCEL not
// reaching the library, or the cancelled run reported as anything but 215.
TEST(EndToEnd, UpdateModeCancelledByTheDesktopApp) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.scriptEvents += "<event kind=\"0\" percent=\"30\" status=\"207\" retryable=\"1\"/>";
  Installation run(trelltest::freshScratch("/tmp", "cases/UpdateCancel").string(), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string record = run.root + "/desktop.record";
  EXPECT_EQ(updateRun(run, {"--do=on ERROR send USER_ACTION CANCEL"}, record), 215)
      << trelltest::readAll(run.root + "/desktop.out");
  const std::string library = trelltest::readAll(run.libraryRecord());
  EXPECT_NE(library.find("event kind=0 status=207 answer=4"), std::string::npos) << library;
  EXPECT_NE(library.find("cancelled"), std::string::npos) << library;
  EXPECT_NE(trelltest::readAll(record).find("ERROR"), std::string::npos)
      << trelltest::readAll(record);
  EXPECT_FALSE(fs::exists(run.installedLibrary()));
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

// Catches: proxy credentials from the desktop app's USER_ACTION not used for the retry, and
// the password written to a log or an event.
TEST(EndToEnd, UpdateModeProxyCredentialsFromTheDesktopApp) {
  ASSERT_TRUE(pki().ok);
  const std::string password = "Pw-e2e-update-4Zr8";
  trelltest::TinyProxy proxy("e2euser", password);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Installation run(trelltest::freshScratch("/tmp", "cases/UpdateProxy").string(), pki(), {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string record = run.root + "/desktop.record";
  const pid_t desktop =
      run.spawn("/usr/bin/env",
                {"http_proxy=" + proxy.url(), e2e::binaryDir() + "/tests/peers/desktop_standin",
                 "--pipe=hxa-e2e-update-proxy", "--record=" + record,
                 "--do=on ERROR send USER_ACTION RETRY e2euser " + password, "--exec",
                 run.executable(), "--shouldLaunchHxa=false"},
                "desktop.out");
  ASSERT_GT(desktop, 0);
  EXPECT_EQ(run.waitFor(desktop), 0)
      << trelltest::readAll(run.root + "/desktop.out") << trelltest::readAll(run.hxaLog());
  EXPECT_NE(trelltest::readAll(record).find("errorCode=212"), std::string::npos)
      << trelltest::readAll(record);
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  const std::string recorded = everythingRecorded(run);
  EXPECT_EQ(recorded.find(password), std::string::npos) << "the proxy password was recorded";
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

// Body bytes the throttling server sent on connections numbered above `after`, once every one
// of them has closed (bounded); -1 when some stayed open. `last` gets the highest number seen.
long long bytesServedAfter(const trelltest::ThrottleServer& server, int after, int& last) {
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  for (;;) {
    long long sum = 0;
    bool open = false;
    last = after;
    for (const trelltest::ThrottleConnection& c : server.connections()) {
      if (c.number <= after) continue;
      last = std::max(last, c.number);
      if (c.bytes < 0) open = true;
      sum += c.bytes;
    }
    if (!open) return sum;
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Package bytes asked of the throttling server by GET: the lengths of the ranges named.
long long bytesAsked(const trelltest::ThrottleServer& server) {
  long long sum = 0;
  for (const trelltest::ThrottleConnection& c : server.connections()) {
    for (const trelltest::ThrottleRequest& r : c.asked) {
      long long first = 0, last = 0;
      if (r.method == "GET" && std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &first, &last) == 2)
        sum += last - first + 1;
    }
  }
  return sum;
}

bool isFifo(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Catches: pipes, locks, work folders or the launcher's semaphore of an update run killed while
// the library downloads that refuse or block the next update run on the same pipe name, a
// killed run taken by the launcher as a finished one, and a partial package taken as good. The
// package comes from the throttling server, so the download lasts and the kill lands inside it.
TEST(EndToEnd, UpdateRerunAfterKillCompletes) {
  ASSERT_TRUE(pki().ok);
  Installation::Options options;
  options.slowPackagePadding = 1024 * 1024;
  options.throttledPackageRate = 32 * 1024;
  Installation run(trelltest::freshScratch("/tmp", "cases/UpdateKilled").string(), pki(), options);
  ASSERT_TRUE(run.prepare()) << run.error;
  const long long packageSize = static_cast<long long>(run.services->assetBytes().size());
  // The desktop app starts the launcher, which waits for the update's signal.
  ASSERT_TRUE(e2e::writeFile(run.desktopApp() + ".runs", "", fs::perms::all));
  const pid_t launcher = run.spawn(run.executable(), {"--mode=hxaLauncher"}, "launcher.out");
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(e2e::waitForLog(run, "Going to wait for the event"));
  const auto opened = std::chrono::steady_clock::now() + e2e::kPatience;
  while (!fs::exists(run.launcherSemaphoreFile()) && std::chrono::steady_clock::now() < opened)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(run.launcherSemaphoreFile()));

  const std::string pipe = "hxa-e2e-" + fs::path(run.root).filename().string();
  const std::string record = run.root + "/desktop.record";
  const pid_t first = run.spawn(e2e::binaryDir() + "/tests/peers/desktop_standin",
                                {"--pipe=" + pipe, "--record=" + record, "--exec", run.executable(),
                                 "--shouldLaunchHxa=false"},
                                "first.out");
  ASSERT_GT(first, 0);
  // A quarter of the package asked of the throttling server: the download is under way, and
  // the bucket of each connection holds the rest back for seconds.
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  auto fetching = [&] { return bytesAsked(*run.throttle) > packageSize / 4; };
  while (!fetching() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fetching()) << trelltest::readAll(run.hxaLog());
  // The installer is the stand-in's child, in the stand-in's process group.
  std::string children = e2e::readProcFile("/proc/" + std::to_string(first) + "/task/" +
                                           std::to_string(first) + "/children");
  const pid_t installer = std::atoi(children.c_str());
  ASSERT_GT(installer, 0) << children;
  ASSERT_EQ(kill(installer, SIGKILL), 0);
  EXPECT_EQ(run.waitFor(first), 128 + SIGKILL) << trelltest::readAll(run.root + "/first.out");
  int lastOfFirst = 0;
  const long long firstBytes = bytesServedAfter(*run.throttle, 0, lastOfFirst);
  ASSERT_GE(firstBytes, 0) << "a connection of the killed run stayed open";
  EXPECT_GT(firstBytes, 0);
  EXPECT_LT(firstBytes, packageSize) << "the kill came after the whole package was served";
  EXPECT_FALSE(fs::exists(run.installedLibrary()));

  // What the killed run left: its work folder with the partial download, and whatever is left
  // at the pipe name is a FIFO (the side that made the pair removes it when it ends; a killed
  // installer cannot).
  for (const char* end : {"_IN", "_OUT"}) {
    const std::string fifo = run.root + "/tmp/" + pipe + end;
    EXPECT_TRUE(!fs::exists(fs::symlink_status(fifo)) || isFifo(fifo)) << fifo;
  }
  bool workFolderLeft = false;
  for (const auto& e : fs::directory_iterator(run.root + "/tmp"))
    workFolderLeft = workFolderLeft || fs::exists(e.path() / "NbxQar");
  EXPECT_TRUE(workFolderLeft);
  // The launcher is not woken by a run that did not finish.
  EXPECT_EQ(waitpid(launcher, nullptr, WNOHANG), 0) << trelltest::readAll(run.hxaLog());
  EXPECT_EQ(run.appRuns(), "");

  // The same pipe name again (updateRun names it after the case's folder).
  EXPECT_EQ(updateRun(run, {}, record), 0) << trelltest::readAll(run.root + "/desktop.out");
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  // Both locks were free for the rerun, and its package came through the throttling server
  // whole: every run downloads into a work folder of its own, so nothing is resumed.
  const std::string log = trelltest::readAll(run.hxaLog());
  for (const char* lock : {"Bootstrapper Lock acquired", "Qar Lock acquired"}) {
    size_t n = 0;
    for (size_t at = log.find(lock); at != std::string::npos; at = log.find(lock, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << lock;
  }
  int lastOfSecond = 0;
  const long long secondBytes = bytesServedAfter(*run.throttle, lastOfFirst, lastOfSecond);
  EXPECT_GT(lastOfSecond, lastOfFirst) << "the rerun did not fetch through the throttling server";
  EXPECT_GE(secondBytes, packageSize);
  // The rerun's signal reaches the launcher, which starts the app.
  EXPECT_NE(run.waitFor(launcher), -1000) << trelltest::readAll(run.root + "/launcher.out");
  EXPECT_NE(run.appRuns(), "");
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

}  // namespace

namespace {

struct HelperKillCase {
  const char* name;
  const char* script;     // the helper stand-in's script for the first run
  const char* killAfter;  // the record line after which it is killed
};
// A failing case is reported by its name, not as a dump of its bytes.
void PrintTo(const HelperKillCase& c, std::ostream* out) { *out << c.name; }

class HelperKilled : public ::testing::TestWithParam<HelperKillCase> {};

// The lines of `text` from the last one starting with `start` on.
std::string fromLast(const std::string& text, const std::string& start) {
  size_t at = text.rfind("\n" + start);
  if (at != std::string::npos) return text.substr(at + 1);
  return text.rfind(start, 0) == 0 ? text : "";
}

// Catches: an installer that waits out the handshake's hour (or ten minutes) or crashes when
// the helper dies in the middle of it, a helper's death reported as a failed install or
// stopping the app's launch, and a dead helper's pipes that keep the next run from
// re-initialising a new one.
TEST_P(HelperKilled, RunEndsAndTheNextRunReinitialisesTheHelper) {
  ASSERT_TRUE(pki().ok);
  const HelperKillCase& c = GetParam();
  e2e::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Installation run(trelltest::freshScratch("/tmp", std::string("cases/") + c.name).string(), pki(),
                   {});
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string script = run.helperPath() + ".script";
  ASSERT_TRUE(e2e::writeFile(script, c.script, fs::perms::owner_read | fs::perms::owner_write));
  std::vector<std::string> environment = run.consoleUser(65534, 65534);
  for (const std::string& e : x.environment()) environment.push_back(e);

  std::atomic<bool> ended{false};
  std::atomic<bool> killed{false};
  std::chrono::steady_clock::time_point killedAt;
  std::thread killer([&] {
    while (!ended.load()) {
      const std::string record = run.helperRecord();
      const size_t started = record.find("STARTED pid=");
      if (started != std::string::npos && fromLast(record, c.killAfter) != "") {
        const pid_t helper = std::atoi(record.c_str() + started + 12);
        killedAt = std::chrono::steady_clock::now();
        killed = helper > 0 && kill(helper, SIGKILL) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const e2e::RunResult first = run.run({}, e2e::kPatience, nullptr, environment);
  ended = true;
  killer.join();
  ASSERT_TRUE(killed.load()) << run.helperRecord();
  const double afterKill =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
  // The install is done: the helper's failure is logged and the app still launched.
  EXPECT_EQ(first.exitCode, 0) << first.stderrText << trelltest::readAll(run.hxaLog());
  EXPECT_LT(afterKill, 60.0) << "the installer waited on a dead helper";
  EXPECT_TRUE(e2e::logHas(run, "Handshake with KivHelper failed"));
  EXPECT_TRUE(e2e::logHas(run, "Failed to launch KivHelper process!"));
  EXPECT_EQ(trelltest::readAll(run.installedLibrary()),
            trelltest::readAll(Installation::standin("v2")));
  EXPECT_EQ(run.helperRecord().find("REINIT"), std::string::npos) << run.helperRecord();
  EXPECT_NE(run.appRuns().find("65534"), std::string::npos) << run.appRuns();
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";

  // The next run starts a helper that answers, and moves it to the app's pipe name.
  fs::remove(script);
  const e2e::RunResult second = run.run({}, e2e::kPatience, nullptr, environment);
  EXPECT_EQ(second.exitCode, 0) << second.stderrText << trelltest::readAll(run.hxaLog());
  const std::string helper = fromLast(run.helperRecord(), "STARTED pid=");
  EXPECT_NE(helper.find("AUTH token=ok pid=ok"), std::string::npos) << helper;
  EXPECT_NE(helper.find("REINIT pipeName="), std::string::npos) << helper;
  std::printf("helper killed after %s: the run ended %.1f s later; runs %.1f s and %.1f s\n",
              c.killAfter, afterKill, first.seconds, second.seconds);
  EXPECT_EQ(run.stopEverything(), 0) << "processes left behind";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, HelperKilled,
    ::testing::Values(
        // Opened its pipes and stays silent: the installer waits up to an hour for SYNC.
        HelperKillCase{"HelperKilledBeforeSync", "first NONE\n", "OPENED"},
        // Took the AUTH and stays silent: the installer waits up to ten minutes for the answer.
        HelperKillCase{"HelperKilledBeforeAuthResponse", "stall AUTH\n", "AUTH token=ok"}),
    [](const ::testing::TestParamInfo<HelperKillCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
