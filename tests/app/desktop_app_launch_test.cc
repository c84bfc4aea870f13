// The elevated child's argument list, the desktop app's launch list and launcher mode.
#include "app/desktop_app_launch.h"

#include <gtest/gtest.h>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/root_prefix.h"
#include "qar_test_support.h"

using qartest::QarLogCapture;
using Strings = std::vector<std::string>;

namespace {

// Stands in for a real process start by keeping the latest path and arguments and counting the
// calls.
struct Recorder {
  std::string executable;
  Strings args;
  int launches = 0;
};

// The session is held by pointer and the recorder by reference, so both must outlive the returned
// seams. The two flags are copied.
DesktopAppSeams seamsFor(QarSessionProxy& session, bool supported, bool productCode,
                         Recorder& rec) {
  DesktopAppSeams s;
  s.session = &session;
  s.isHxaqSupported = [supported] { return supported; };
  // The read succeeds either way. Without the flag it leaves prodCode as it was, which models a
  // product that has no code rather than a failed read.
  s.readProductInfo = [productCode](ProductInfo& info) {
    if (productCode) info.prodCode = "PC";
    return true;
  };
  // Two distinct ids show which kind ended up in which option: kind 1 gives {W1} and any other
  // kind gives {W2}.
  s.workflowId = [](int kind) { return kind == 1 ? std::string("{W1}") : std::string("{W2}"); };
  s.launch = [&rec](const std::string& exe, const Strings& args) {
    rec.executable = exe;
    rec.args = args;
    ++rec.launches;
    return true;
  };
  return s;
}

// Copies what follows the prefix into out and returns out itself. With several matches the last
// one wins; with none, out keeps its earlier value. For example, "--workflowId={W1}" with the
// prefix "--workflowId=" gives "{W1}".
const std::string& valueOf(const Strings& list, const std::string& prefix, std::string& out) {
  for (const auto& a : list)
    if (a.rfind(prefix, 0) == 0) out = a.substr(prefix.size());
  return out;
}

}  // namespace

TEST(BuildChildArguments, WorkedList) {
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, true, true, rec);
  const char* argv[] = {"/Volumes/X/TrellInstaller.app/Contents/MacOS/TrellInstaller",
                        "--mode=update", "--hxaPipeName=P"};
  Strings list;
  ASSERT_TRUE(buildChildArguments(3, argv, list, seams));
  // Three elements come from argv and five are appended. Stopping on a wrong size also keeps the
  // indexing below within the list.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0], argv[0]);
  EXPECT_EQ(list[1], "--mode=update");
  EXPECT_EQ(list[2], "--hxaPipeName=P");
  EXPECT_EQ(list[3], "--shouldLaunchHxa=false");
  std::string pipe, q;
  // The pipe name is generated on each run, so the test reads it back first and then checks its
  // position and length.
  valueOf(list, "--kivHelperPipeName=", pipe);
  EXPECT_EQ(list[4], "--kivHelperPipeName=" + pipe);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(pipe.size(), 36u);
  EXPECT_EQ(list[5], "--workflowId={W1}");
  EXPECT_EQ(list[6], "--qarInstallerWorkflowID={W2}");
  valueOf(list, "--qsmInputXmlPath=", q);
  EXPECT_EQ(list[7], "--qsmInputXmlPath=" + q);
  const std::string tmp = platform::underRoot("/tmp") + "/";
  ASSERT_EQ(q.rfind(tmp, 0), 0u) << q;
  EXPECT_EQ(q.size(), tmp.size() + 36);
  EXPECT_NE(q.substr(tmp.size()), pipe) << "the two UUIDs must differ";
  // Building the list also records the mode in the session: --mode=update sets it here, while a
  // list without a mode leaves it at 0.
  EXPECT_EQ(session.installMode, InstallMode::Update);

  // The launch from that list, with this instance's own product code.
  session.productInfo.prodCode = "PC";
  auto cargv = toArgv(list);
  ASSERT_TRUE(launchHxa(static_cast<int>(list.size()), cargv.data(), seams));
  EXPECT_EQ(rec.executable, platform::underRoot("/opt/Utilities") +
                                "/Tovin Nimbrel/Hxa/Nimbrel.app/Contents/MacOS/Nimbrel");
  // The launch list opens with options derived from the child's: the pipe value becomes
  // --helperBridgeName, {W1} becomes --qarWorkflowID and the QSM path becomes --inputXmlPath. The
  // received options follow under their own names, sorted by key, so --mode=update stands behind
  // the fixed --mode=Qar.
  EXPECT_EQ(
      rec.args,
      (Strings{"--appletID=Shelfpane_BL", "--mode=Qar", "--helperBridgeName=" + pipe,
               "--prodCodeQar=PC", "--qarWorkflowID={W1}", "--inputXmlPath=" + q, "--hxaPipeName=P",
               "--kivHelperPipeName=" + pipe, "--mode=update", "--qarInstallerWorkflowID={W2}",
               "--qsmInputXmlPath=" + q, "--shouldLaunchHxa=false", "--workflowId={W1}"}));
}

// A missing product code carries through both steps: the child list gets no --qsmInputXmlPath, so
// the launch list has no --inputXmlPath and starts with --appletVersion=1.0 instead of the
// Shelfpane applet.
TEST(BuildChildArguments, WithoutProductCodeNoInputXml) {
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, true, false, rec);
  const char* argv[] = {"/prog", "-psn_0_42"};
  Strings list;
  buildChildArguments(2, argv, list, seams);
  EXPECT_EQ(list[0], "/prog");
  EXPECT_EQ(list[1], "-psn_0_42") << "buildChildArguments keeps -psn arguments";
  for (const auto& a : list) EXPECT_EQ(a.rfind("--qsmInputXmlPath=", 0), std::string::npos);
  EXPECT_EQ(session.installMode, 0);
  auto cargv = toArgv(list);
  launchHxa(static_cast<int>(list.size()), cargv.data(), seams);
  ASSERT_FALSE(rec.args.empty());
  EXPECT_EQ(rec.args[0], "--appletVersion=1.0");
  for (const auto& a : rec.args) {
    EXPECT_NE(a, "/prog") << "the program path was forwarded";
    EXPECT_EQ(a.find("psn"), std::string::npos) << "a -psn argument was forwarded";
    EXPECT_EQ(a.rfind("--inputXmlPath=", 0), std::string::npos);
    EXPECT_EQ(a.rfind("--prodCodeQar=", 0), std::string::npos);
  }
}

TEST(LaunchHxa, ManagerApplicationWhereTheDesktopAppIsNotSupported) {
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, false, true, rec);
  // Both XML options are given, although --inputXmlPath would select the Shelfpane applet if the
  // desktop app were supported. Here they must not disturb the manager application's own opening
  // options.
  const char* argv[] = {"/prog", "--qsmInputXmlPath=/tmp/q", "--inputXmlPath=/tmp/i"};
  ASSERT_TRUE(launchHxa(3, argv, seams));
  EXPECT_EQ(rec.executable, platform::underRoot("/var/lib") +
                                "/Tovin/Trell/Marlo/core/Tovin Larkspan.app/Contents/MacOS/Marlo");
  // Guards the range below, which would run past the end of a shorter list. Whatever follows the
  // first four elements is left open.
  ASSERT_GE(rec.args.size(), 4u);
  EXPECT_EQ(Strings(rec.args.begin(), rec.args.begin() + 4),
            (Strings{"--appletID=Qsm_UI", "--workflow=Qsm_workflow_launch", "--appletVersion=1.0",
                     "--mode=Qar"}))
      << "an element of the manager application's list was replaced";
}

TEST(LaunchHxa, InputXmlOptionMakesTheShelfpaneApplet) {
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, true, false, rec);
  const char* argv[] = {"/prog", "--inputXmlPath=/tmp/i"};
  ASSERT_TRUE(launchHxa(2, argv, seams));
  // The exact comparison also shows that --inputXmlPath appears once, not a second time among the
  // forwarded options. With no pipe name or workflow id in argv, no options are derived from them.
  EXPECT_EQ(rec.args, (Strings{"--appletID=Shelfpane_BL", "--mode=Qar", "--inputXmlPath=/tmp/i"}));
}

TEST(LaunchHxa, FailedLaunchIsLogged) {
  QarLogCapture log;
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, true, false, rec);
  // Replaces the recording launch with one that fails, so the result and the log are what this
  // test can examine.
  seams.launch = [](const std::string&, const Strings&) { return false; };
  const char* argv[] = {"/prog"};
  EXPECT_FALSE(launchHxa(1, argv, seams));
  EXPECT_TRUE(log.has("Failed to launch HXA", 50));
}

TEST(BuildChildArguments, ForcedOptionsWinOverTheUsersCopies) {
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, true, true, rec);
  const char* argv[] = {"/prog",
                        "--shouldLaunchHxa=true",
                        "--kivHelperPipeName=evil",
                        "--workflowId=evil",
                        "--qarInstallerWorkflowID=evil",
                        "--qsmInputXmlPath=/etc/passwd",
                        "--userGuid=G"};
  Strings list;
  buildChildArguments(7, argv, list, seams);
  for (const auto& a : list) {
    EXPECT_EQ(a.find("evil"), std::string::npos) << "the user's copy overrides: " << a;
    EXPECT_NE(a, "--shouldLaunchHxa=true") << "the root child would launch the desktop app";
    EXPECT_NE(a, "--qsmInputXmlPath=/etc/passwd") << "root would write where the user chose";
  }
  // The five options before --userGuid are dropped, which moves it from index 6 in argv to index
  // 1, directly behind the program path.
  EXPECT_EQ(list[1], "--userGuid=G");
  // The child's parser keeps the first copy of a key: ours must be the only ones.
  trell::CommandLineParser parser;
  auto cargv = toArgv(list);
  // Parsing the finished list as the child would shows which value takes effect, beyond which
  // strings the list contains.
  parser.parse(static_cast<int>(list.size()), cargv.data());
  std::string v;
  parser.getArgumentValue("shouldLaunchHxa", v);
  EXPECT_EQ(v, "false");
}

TEST(LauncherMode, WaitsThenLaunchesAndAlwaysAnswersOne) {
  QarLogCapture log;
  QarSessionProxy session;
  Recorder rec;
  DesktopAppSeams seams = seamsFor(session, true, false, rec);
  // A result of -1 means the wait ended without a signal, and 0 further down means the signal
  // came. The function returns 1 in both cases, so the launch count and the log tell them apart.
  seams.waitForSignal = [] { return -1; };
  const char* argv[] = {"/prog", "--mode=hxaLauncher"};
  EXPECT_EQ(launchHxaWithQarAsHxaLauncher(2, argv, seams), 1);
  EXPECT_EQ(rec.launches, 0) << "launched without the signal";
  EXPECT_TRUE(log.has("Returing without laucnching either due to timeout or wait in event", 50));

  seams.waitForSignal = [] { return 0; };
  seams.launch = [&rec](const std::string& exe, const Strings& args) {
    rec.executable = exe;
    rec.args = args;
    // The call is counted before the failure is reported, so the count shows that a launch was
    // attempted, not that it succeeded.
    ++rec.launches;
    return false;  // a failed launch changes nothing
  };
  EXPECT_EQ(launchHxaWithQarAsHxaLauncher(2, argv, seams), 1);
  EXPECT_EQ(rec.launches, 1);
  std::string pipe;
  for (const auto& a : rec.args)
    if (a.rfind("--kivHelperPipeName=", 0) == 0) pipe = a;
  EXPECT_EQ(rec.args[0], "--appletVersion=1.0");
  EXPECT_EQ(rec.args[1], "--mode=Qar");
  // argv names no pipe or workflow, yet both reach the launch list, so launcher mode has to supply
  // them itself. The pipe name varies from run to run, which is why its prefix alone is compared.
  EXPECT_EQ(rec.args[2].rfind("--helperBridgeName=", 0), 0u);
  EXPECT_EQ(rec.args[3], "--qarWorkflowID={W1}");
  EXPECT_TRUE(log.has("Signal received from Qar in auto update mode. Going to launch HXA", 30));
  // This line is expected even though the launch reported failure: it marks the return from the
  // attempt, not a success.
  EXPECT_TRUE(log.has("Returning from the launch", 30));
}
