// Launching the installed application: the argument list, the applet input XML and the start of
// a stand-in application as the console user (nobody, through SUDO_UID, when we are root).
#include "app/app_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "platform/root_prefix.h"
#include "telemetry/evs_event_manager.h"
#include "tests/support/test_files.h"
#include "trellutils/xml_parser.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

constexpr uid_t kNobody = 65534;

void setOptions(QarSessionProxy& session, const Args& options) {
  std::vector<const char*> argv = {"qar"};
  for (const auto& o : options) argv.push_back(o.c_str());
  session.setArguments(static_cast<int>(argv.size()), argv.data());
}

class AppLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SUDO_UID", "65534", 1);
    scratch = trelltest::freshScratch("/tmp/app-launch-test", "scratch");
    session.workflowId = "{WF-1}";
    session.qarInstallerWorkflowID = "{WF-2}";
    session.userGuid = "guid-1";
  }
  void TearDown() override { unsetenv("SUDO_UID"); }

  Args build(bool supported, bool packagesKnown, std::string* path = nullptr) {
    LaunchEnv env;
    env.session = &session;
    env.desktopAppSupported = supported;
    env.utilitiesFolder = "/U";
    env.queryInstalledPackages = [packagesKnown] { return packagesKnown; };
    std::string exe;
    Args args;
    buildLaunchCommand(env, exe, args);
    if (path) *path = exe;
    return args;
  }

  QarSessionProxy session;
  fs::path scratch;
};

// A path as the relaunch makes it: the temporary folder and a new UUID.
std::string relaunchInputXmlPath() {
  static int count = 0;
  char name[40];
  std::snprintf(name, sizeof name, "0A1B2C3D-4E5F-6A7B-8C9D-%012X",
                static_cast<unsigned>(++count + getpid() * 4096));
  return platform::underRoot("/tmp") + "/" + name;
}

std::string xmlValue(const std::string& path, const std::string& query) {
  trell::XMLParser parser;
  std::string value = "<absent>";
  if (parser.initWithXMLPath(path)) parser.stringValueForXQuery(query, value);
  return value;
}

}  // namespace

// The executable follows what the system supports.
TEST_F(AppLaunch, ExecutableByPlatform) {
  std::string path;
  build(true, true, &path);
  EXPECT_EQ(path, "/U/Tovin Nimbrel/Hxa/Nimbrel.app/Contents/MacOS/Nimbrel");
  build(false, true, &path);
  EXPECT_EQ(path, "/U/Tovin Larkspan/core/Tovin Larkspan.app/Contents/MacOS/Marlo");
}

TEST_F(AppLaunch, ArgumentLists) {
  const std::string xmlPath = relaunchInputXmlPath();
  const Args tail = {"--qarWorkflowID={WF-1}", "--qarInstallerWorkflowID={WF-2}",
                     "--userGuid=guid-1"};
  auto join = [&](Args head, Args rest = {}) {
    head.insert(head.end(), tail.begin(), tail.end());
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  struct Case {
    const char* what;
    bool supported;
    bool packagesKnown;
    bool customized;
    std::string bridge;
    Args options;
    Args expected;
  } cases[] = {
      {"packages known", true, true, false, "", {}, join({"--appletVersion=1.0", "--mode=Qar"})},
      {"packages unknown",
       true,
       false,
       false,
       "",
       {},
       join({"--appletID=Qsm_UI", "--workflow=Qsm_workflow_launch", "--appletVersion=1.0",
             "--mode=Qar"})},
      {"helper bridge",
       true,
       true,
       false,
       "bridge-7",
       {},
       join({"--appletVersion=1.0", "--mode=Qar", "--helperBridgeName=bridge-7"})},
      {"customized, desktop app",
       true,
       false,
       true,
       "",
       {},
       join({"--appletID=Shelfpane_BL", "--workflow=Qsm_workflow_launch", "--appletVersion=1.0",
             "--mode=Qar"},
            {"--inputXmlPath=" + xmlPath})},
      {"customized, manager application",
       false,
       false,
       true,
       "",
       {},
       join({"--appletID=Qsm_UI", "--workflow=Qsm_workflow_launch", "--appletVersion=1.0",
             "--mode=Qar"},
            {"--inputXmlPath=" + xmlPath})},
      {"options in key order",
       true,
       true,
       false,
       "",
       {"--zeta=1", "--alpha=x y"},
       join({"--appletVersion=1.0", "--mode=Qar"}, {"--alpha=x y", "--zeta=1"})},
      {"forwarded input XML replaces the first argument",
       true,
       true,
       false,
       "",
       {"--inputXmlPath=/given.xml", "--b=2"},
       join({"--appletID=Shelfpane_BL", "--mode=Qar"}, {"--b=2", "--inputXmlPath=/given.xml"})},
      {"forwarded input XML, manager application",
       false,
       true,
       false,
       "",
       {"--inputXmlPath=/given.xml"},
       join({"--appletVersion=1.0", "--mode=Qar"}, {"--inputXmlPath=/given.xml"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(xmlPath);
    session.helperBridgeName = c.bridge;
    session.qsmInputXmlPath = xmlPath;
    session.productInfo.appletId = c.customized ? "applet-9" : "";
    session.commandLine = trell::CommandLineParser();
    setOptions(session, c.options);
    EXPECT_EQ(build(c.supported, c.packagesKnown), c.expected);
    EXPECT_EQ(session.launchKind.load(), c.customized ? Customized
                                         : session.commandLine.hasArgument("inputXmlPath")
                                             ? CustomUrlHandler
                                             : DoubleClick);
  }
}

// Empty ids come from the workflow-id files (or are made).
TEST_F(AppLaunch, MissingWorkflowIdsAreFilled) {
  session.workflowId.clear();
  session.qarInstallerWorkflowID.clear();
  Args args = build(true, true);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[2].rfind("--qarWorkflowID={", 0), 0u) << args[2];
  EXPECT_EQ(args[2].size(), std::string("--qarWorkflowID=").size() + 38);
  EXPECT_EQ(args[3].rfind("--qarInstallerWorkflowID={", 0), 0u) << args[3];
  EXPECT_EQ(args[4], "--userGuid=guid-1");
}

// The applet input XML: one branch per kind of product information; mode 0644 whatever the
// umask. In the system's temporary folder it stays root's: the console user gets no file root
// made in a folder of root's.
TEST_F(AppLaunch, InputXmlBranches) {
  session.productInfo.locale = "de_DE";
  session.productInfo.prodCode = "PC-1";
  session.productInfo.productVersion = "3.1";
  session.productInfo.actionList = "";
  session.productInfo.appletId = "A-1";
  session.productInfo.appletVersion = "2";
  mode_t old = umask(077);
  for (bool hasProdCode : {true, false}) {
    SCOPED_TRACE(hasProdCode);
    session.productInfo.hasProdCode = hasProdCode;
    session.qsmInputXmlPath = relaunchInputXmlPath();
    std::string path;
    ASSERT_TRUE(createQsmInputXml(session, path));
    EXPECT_EQ(path, session.qsmInputXmlPath);
    trell::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLPath(path));
    void* root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));
    std::map<std::string, std::string> children = parser.getMapFromNode(root);
    if (hasProdCode) {
      EXPECT_EQ(children, (std::map<std::string, std::string>{{"ProdCode", "PC-1"},
                                                              {"productVersion", "3.1"},
                                                              {"actionList", ""},
                                                              {"locale", "de_DE"}}));
    } else {
      EXPECT_EQ(children, (std::map<std::string, std::string>{
                              {"appletID", "A-1"}, {"appletVersion", "2"}, {"locale", "de_DE"}}));
    }
    EXPECT_EQ(xmlValue(path, "/product_info/locale"), "de_DE");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    fs::remove(path);
  }
  umask(old);
}

// Without a path the XML goes to the temporary folder under a new upper-case UUID name.
TEST_F(AppLaunch, InputXmlDefaultPath) {
  session.qsmInputXmlPath.clear();
  std::string path;
  ASSERT_TRUE(createQsmInputXml(session, path));
  std::string temp = platform::underRoot("/tmp") + "/";
  ASSERT_EQ(path.rfind(temp, 0), 0u) << path;
  std::string name = path.substr(temp.size());
  EXPECT_EQ(name.size(), 36u);
  for (char ch : name) EXPECT_TRUE(ch == '-' || isdigit(ch) || (ch >= 'A' && ch <= 'F')) << name;
  EXPECT_TRUE(trelltest::exists(path));
  fs::remove(path);
}

// Whatever already sits at the path (a file, a link planted towards another file) is neither
// replaced nor followed; the launch goes on without the argument.
TEST_F(AppLaunch, ExistingFileOrLinkIsNotWritten) {
  const fs::path target = scratch / "victim";
  { std::ofstream(target) << "keep me"; }
  const fs::path link = relaunchInputXmlPath();
  fs::create_symlink(target, link);
  const fs::path dangling = relaunchInputXmlPath();
  fs::create_symlink(scratch / "nowhere", dangling);
  const fs::path existing = relaunchInputXmlPath();
  { std::ofstream(existing) << "old"; }
  session.productInfo.appletId = "applet-9";
  for (const fs::path& p : {link, dangling, existing}) {
    SCOPED_TRACE(p.string());
    session.qsmInputXmlPath = p.string();
    std::string out = "unchanged";
    EXPECT_FALSE(createQsmInputXml(session, out));
    EXPECT_EQ(out, "unchanged");
    Args args = build(true, true);
    for (const auto& a : args) EXPECT_EQ(a.rfind("--inputXmlPath=", 0), std::string::npos) << a;
    EXPECT_EQ(args.front(), "--appletVersion=1.0");  // not replaced either
  }
  EXPECT_EQ(trelltest::readAll(target), "keep me");
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
  EXPECT_EQ(trelltest::readAll(existing), "old");
  for (const fs::path& p : {link, dangling, existing}) fs::remove(p);
}

// Catches: root creating the input XML wherever the caller's command line says and handing it
// to the console user, who could then write a script root runs (a name in /etc/profile.d).
// Only a new UUID name directly in the temporary folder is written; the launch goes on
// without the argument otherwise.
TEST_F(AppLaunch, InputXmlOnlyWhereTheRelaunchPutsIt) {
  const std::string temp = platform::underRoot("/tmp");
  const std::string uuid = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
  struct PathCase {
    std::string path;
    bool allowed;
  } paths[] = {
      {temp + "/" + uuid, true},
      {temp + "/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", true},
      {temp + "/" + uuid + ".sh", false},
      {temp + "/sub/" + uuid, false},
      {temp + "/../etc/" + uuid, false},
      {temp + "/" + uuid.substr(0, 35), false},
      {temp + "/0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G", false},
      {temp + "/0A1B2C3D4E5F-6A7B-8C9D-0E1F2A3B4C5D-", false},
      {temp + "x/" + uuid, false},
      {platform::underRoot("/etc/profile.d/pwn.sh"), false},
      {"/" + uuid, false},
      {uuid, false},
  };
  for (const auto& c : paths) EXPECT_EQ(isRelaunchInputXmlPath(c.path, temp), c.allowed) << c.path;

  const std::string profile = platform::underRoot("/etc/profile.d");
  fs::create_directories(profile);
  session.productInfo.hasProdCode = true;
  session.productInfo.prodCode = "PC-1";
  session.qsmInputXmlPath = profile + "/pwn.sh";
  std::string out = "unchanged";
  EXPECT_FALSE(createQsmInputXml(session, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_FALSE(fs::exists(profile + "/pwn.sh"));
  Args args = build(true, true);
  for (const auto& a : args) EXPECT_EQ(a.rfind("--inputXmlPath=", 0), std::string::npos) << a;
}

// The stand-in application starts detached as the console user with exactly the argument list;
// the launch does not wait for it.
TEST_F(AppLaunch, StartsAsConsoleUserDetached) {
  if (geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  // A place nobody can reach and write: the root prefix may sit in a private folder.
  char box[] = "/tmp/app-launch-XXXXXX";
  ASSERT_NE(mkdtemp(box), nullptr);
  chmod(box, 0777);
  const std::string dir = box;
  const std::string record = dir + "/record";
  const std::string gate = dir + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0666), 0);
  chmod(gate.c_str(), 0666);
  const std::string app = dir + "/Nimbrel";
  {
    std::ofstream script(app);
    script << "#!/bin/sh\n"
           << "read go < '" << gate << "'\n"
           << "{ id -u; id -g; echo \"$HOME\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
           << " > '" << record << ".tmp' && mv '" << record << ".tmp' '" << record << "'\n";
  }
  chmod(app.c_str(), 0755);
  const Args args = {"--appletVersion=1.0", "--mode=Qar", "--userGuid=a b; $(touch /tmp/x)"};

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(launchAsConsoleUser(app, args));
  // The application is still waiting on its gate: the launch has returned without waiting.
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
    fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fd, 0) << "the application never opened its gate";
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  const auto opened = std::chrono::steady_clock::now();
  while (!fs::exists(record) &&
         std::chrono::steady_clock::now() - opened < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text = trelltest::readAll(record);
  std::string expected = "65534\n65534\n" + platform::underRoot("/nonexistent") + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(text, expected);
  fs::remove_all(dir);
}

// Nothing is ever started as root, and a missing program is an error.
TEST_F(AppLaunch, RefusesRootAndMissingPrograms) {
  unsetenv("SUDO_UID");
  if (geteuid() == 0) {
    EXPECT_FALSE(launchAsConsoleUser("/bin/true", {}));
  }
  setenv("SUDO_UID", "65534", 1);
  EXPECT_FALSE(launchAsConsoleUser((scratch / "missing").string(), {}));
}

// The workflow-id files live in folders that belong to the console user, readable by all and
// writable by nobody else.
TEST_F(AppLaunch, WorkflowIdFoldersBelongToTheConsoleUser) {
  if (geteuid() != 0 || platform::rootPrefix().empty()) GTEST_SKIP() << "needs root and a root";
  const std::string home = platform::underRoot("/nonexistent");
  fs::remove_all(home);
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  std::string id;
  getWorkflowId(id, nullptr, 1);
  std::string file = workflowIdFilePath(1);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(trelltest::readAll(file), id);
  for (fs::path folder :
       {fs::path(file).parent_path(), fs::path(file).parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, kNobody) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  fs::remove_all(home);
}
