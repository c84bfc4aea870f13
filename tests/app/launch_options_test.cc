// Options into the session, the install mode and the first workflow state.
#include "app/launch_options.h"

#include <gtest/gtest.h>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "qar_test_support.h"

namespace fs = std::filesystem;
using qartest::QarLogCapture;

namespace {

// Picks which of the two subfolders a case puts in the bundle's holder folder. With no `--mode`
// option they decide the mode: both give 2, `packages` alone 1, and `payloads` alone or neither 0.
struct Folders {
  bool packages = false;
  bool payloads = false;
};

std::string holderWith(Folders f) {
  fs::path holder = qartest::scratch("holder");
  if (f.packages) fs::create_directories(holder / "packages");
  if (f.payloads) fs::create_directories(holder / "payloads");
  return holder.string();
}

// Runs the options through a real session the way a process start would. `args` is taken by value
// so the program name can go in front as argv[0], and cases list only their options. The holder is
// never null here, so the unresolved case has to call `applyLaunchOptions` itself.
void apply(QarSessionProxy& s, std::vector<const char*> args, Folders f, trell::Logger* log,
           bool* built = nullptr) {
  args.insert(args.begin(), "/prog");
  s.setArguments(static_cast<int>(args.size()), args.data());
  std::string holder = holderWith(f);
  bool b = applyLaunchOptions(s, &holder, log);
  if (built) *built = b;
}

// One logger serves every test: the function-local static is built on the first call and stays
// alive, so the returned pointer never dangles.
trell::Logger* testLogger() {
  static trell::Logger l("Qar", "", "Hxa", "Qar", "WorkflowManager");
  return &l;
}

}  // namespace

// Pins the precedence and the exact spelling of values. `--mode=repair` beside a `packages` folder
// gives 4, not the 1 that the folder alone would give. `--autoUpdate=TRUE` still means mode 3 but
// logs SELF-UPDATE, and `--mode=Silent` is no match, so the run stays at mode 0 and not silent.
TEST(LaunchOptions, ModeTable) {
  struct Case {
    std::vector<const char*> args;
    Folders folders;
    int mode;
    bool silent;
    const char* line;
    const char* fault;
  } cases[] = {
      {{"--mode=update", "--autoUpdate=true"},
       {},
       3,
       true,
       "Qar launched in AUTO-UPDATE mode",
       "auto update not recognised"},
      {{"--mode=update"},
       {},
       3,
       true,
       "Qar launched in SELF-UPDATE mode",
       "self update not recognised"},
      {{"--mode=update", "--autoUpdate=TRUE"},
       {},
       3,
       true,
       "Qar launched in SELF-UPDATE mode",
       "autoUpdate compared without case"},
      {{"--mode=repair"},
       {true, false},
       4,
       false,
       "Qar launched in REPAIR mode",
       "repair not tested first"},
      {{}, {true, true}, 2, false, "Qar launched in PRODUCT-MEDIA mode", "media not recognised"},
      {{},
       {false, true},
       0,
       false,
       "Qar launched in LEGACY mode",
       "payloads alone taken for media"},
      {{}, {true, false}, 1, false, "Qar launched in ESD mode", "ESD not recognised"},
      {{"--mode=silent"}, {}, 0, true, "Qar launched in LEGACY mode", "silent not recognised"},
      {{"--mode=Silent"},
       {},
       0,
       false,
       "Qar launched in LEGACY mode",
       "mode compared without case"},
  };
  for (const auto& c : cases) {
    // A new capture and session per row, so a line or mode from one row cannot satisfy the next.
    QarLogCapture log;
    QarSessionProxy s;
    bool built = false;
    apply(s, c.args, c.folders, testLogger(), &built);
    EXPECT_TRUE(built);
    EXPECT_EQ(s.installMode, c.mode) << c.fault;
    EXPECT_EQ(s.silent, c.silent) << c.fault;
    // The first workflow state follows `silent` alone, not the mode: LEGACY starts at 5 with
    // `--mode=silent` and at 1 without it.
    EXPECT_EQ(s.workflowState, c.silent ? 5 : 1) << c.fault;
    EXPECT_TRUE(log.has(c.line, 30)) << c.fault << ": " << c.line;
  }
}

TEST(LaunchOptions, EsdOverridesTheOptionPath) {
  QarSessionProxy s;
  apply(s, {"--applicationXmlPath=/elsewhere/a.xml"}, {true, false}, testLogger());
  EXPECT_EQ(s.installMode, InstallMode::Esd);
  EXPECT_EQ(s.applicationXmlPath,
            (fs::path(platform::rootPrefix()) / "holder/packages/ApplicationInfo.xml").string());
}

TEST(LaunchOptions, ValuesIntoTheSession) {
  QarLogCapture log;
  QarSessionProxy s;
  apply(s,
        {"--shouldLaunchHxa=0", "--kivHelperPipeName=P", "--workflowId=W", "--userGuid=G",
         "--qarInstallerWorkflowID=I", "--qsmInputXmlPath=/q.xml", "--ignoreQarLock=1",
         "--applicationXmlPath=/a.xml", "--unknown=1"},
        {}, testLogger());
  EXPECT_TRUE(s.shouldLaunchHxa) << "a value other than \"false\" cleared shouldLaunchHxa";
  EXPECT_EQ(s.kivHelperPipeName, "P");
  EXPECT_EQ(s.workflowId, "W");
  EXPECT_EQ(s.userGuid, "G");
  EXPECT_EQ(s.qarInstallerWorkflowID, "I");
  EXPECT_EQ(s.qsmInputXmlPath, "/q.xml");
  EXPECT_EQ(s.applicationXmlPath, "/a.xml");
  EXPECT_TRUE(s.ignoreLock);
  EXPECT_TRUE(log.has("Argument ignoreQarLock is passed with value 1", 10));

  // The two flags match different words: only "false" clears `shouldLaunchHxa`, while `ignoreLock`
  // needs "1", so "true" leaves it unset.
  QarSessionProxy t;
  apply(t, {"--shouldLaunchHxa=false", "--ignoreQarLock=true"}, {}, testLogger());
  EXPECT_FALSE(t.shouldLaunchHxa);
  EXPECT_FALSE(t.ignoreLock);
}

TEST(LaunchOptions, UnresolvedBundleLeavesTheMode) {
  QarLogCapture log;
  QarSessionProxy s;
  const char* argv[] = {"/prog", "--mode=update"};
  s.setArguments(2, argv);
  EXPECT_FALSE(applyLaunchOptions(s, nullptr, testLogger()));
  EXPECT_EQ(s.installMode, 0);
  EXPECT_TRUE(s.silent);
  EXPECT_EQ(s.workflowState, 5);
  // Mode 0 is also what LEGACY gives, so the number alone cannot show that no mode was chosen; the
  // absence of any launch line does.
  for (const auto& l : log.snapshot()) EXPECT_EQ(l.text.find("Qar launched in"), std::string::npos);
}
