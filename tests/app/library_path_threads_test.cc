// The whole road from the package service's applications list to a bound stand-in library
// that installs the desktop app: download, parse, library download, signer check, load, call.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "app/jex_api.h"
#include "tests/app/library_support.h"

namespace {

using librarytest::AppXml;
using librarytest::LibraryTest;
using trelltest::package_service::PackageService;
namespace fs = std::filesystem;

// What the stand-in reported through the status callback.
std::atomic<int> callbackCalls{0};
std::atomic<int> waitAnswersLeft{0};
std::mutex percentsMutex;
std::vector<float> installPercents;

int statusCallback(JexStatusRecord* record) {
  if (!record) return -1;
  ++callbackCalls;
  if (record->kind == 4) {
    std::lock_guard<std::mutex> lock(percentsMutex);
    installPercents.push_back(record->percent);
  }
  // Asked while the user is still deciding: the library must ask again.
  if (record->status != 0) return waitAnswersLeft.fetch_sub(1) > 0 ? 2 : 3;
  return 0;
}

class LibraryPath : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(scratch / "www");
    service = std::make_unique<PackageService>((scratch / "www").string());
    ASSERT_TRUE(service->ok()) << service->error();
    fs::remove_all(librarytest::desktopCommon());
  }
  std::string queryUrl() {
    std::string url = service->applicationsUrl();
    const char* sep = "?";
    for (const auto& [key, value] : WorkflowManager::packageServiceQuery()) {
      url += sep + key + "=" + value;
      sep = "&";
    }
    return url;
  }
  std::unique_ptr<PackageService> service;
};

// Catches: any break on the main road (list, parse, choice, download, check, load, call); the
// installed app, its autostart entry or the installed library missing afterwards; the
// installed version not read back.
TEST_F(LibraryPath, ListToInstalledDesktopApp) {
  const std::string app =
      platform::underRoot("/opt/Tovin Nimbrel/Nimbrel.app/Contents/MacOS/Nimbrel");
  const std::string autostart = platform::underRoot("/etc/xdg/autostart/com.tovin.nimbrel.desktop");
  const std::string core = librarytest::desktopCommon() + "/Core";
  const std::string record = (scratch / "record.txt").string();
  fs::remove_all(platform::underRoot("/opt/Tovin Nimbrel"));
  fs::remove(autostart);
  AppXml list;
  list.cdnSecure = service->origin();
  list.selfVersion = "2.0.0.7";
  list.hxaVersion = "3.1.0.4";
  list.script = "<script record=\"" + record +
                "\"><event kind=\"1\" status=\"0\"/><event kind=\"3\" status=\"207\" "
                "retryable=\"1\"/><install app=\"" +
                app + "\" autostart=\"" + autostart + "\" core=\"" + core +
                "\" version=\"3.1.0.4\"/><result status=\"0\"/></script>";
  ASSERT_TRUE(service->publishApplications(list.xml()));
  ASSERT_TRUE(
      service->publishJexPackage(librarytest::pki(), librarytest::standin("v2"), "maker", 1));
  session.productInfo.kivUrl = "https://kiv.invalid/m.xml";
  session.setProxyCredentials("puser", "ppass");

  int status = -1;
  bool retryable = false;
  ASSERT_TRUE(manager.downloadApplicationsXml(queryUrl(), status, retryable)) << status;
  ASSERT_TRUE(manager.parseApplicationsXml(session.applicationXmlPath));
  manager.reportDesktopAppVersions();
  EXPECT_EQ(manager.installedHxaVersion, "");
  ASSERT_TRUE(manager.compareAndDownloadJex(status)) << status;
  ASSERT_EQ(manager.validateJexLibrary(), 0);
  ASSERT_TRUE(manager.loadJexLibrary());
  EXPECT_EQ(librarytest::loadCount(), 1);

  JexHelperInterface* jex = JexHelperInterface::getInstance();
  ASSERT_NE(jex->jex_startWorkflow, nullptr);
  const auto credentials = session.getProxyCredentials();
  JexWorkflowRequest request{};
  request.installMode = session.installMode;
  request.statusCallback = &statusCallback;
  request.applicationXml = manager.hxaApplicationXml.c_str();
  request.proxyUserName = credentials.first.c_str();
  request.proxyPassword = credentials.second.c_str();
  JexWorkflowResult result{0, 0};
  waitAnswersLeft = 3;
  EXPECT_EQ(jex->jex_startWorkflow(&request, &result), 0);
  const std::string log = trelltest::readAll(record);
  EXPECT_NE(log.find("start mode=0 user=puser password=ppass"), std::string::npos) << log;
  EXPECT_NE(log.find("manifestUrl present"), std::string::npos) << log;
  EXPECT_NE(log.find("event kind=3 status=207 answer=3"), std::string::npos) << log;
  // Three waits, the answer, and every other event.
  EXPECT_GE(callbackCalls.load(), 9);
  // The install reports in steps, as a real install manager does, and leaves 100 to the
  // workflow: a last step of 100 would fill the bar while its text still read the step before.
  {
    std::lock_guard<std::mutex> lock(percentsMutex);
    EXPECT_GE(installPercents.size(), 5u);
    EXPECT_TRUE(std::is_sorted(installPercents.begin(), installPercents.end()));
    EXPECT_EQ(std::adjacent_find(installPercents.begin(), installPercents.end()),
              installPercents.end());
    ASSERT_FALSE(installPercents.empty());
    EXPECT_EQ(installPercents.back(), 99.0f);
  }

  // The install is real: the app runs and records who started it with what.
  struct stat st;
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(system(("'" + app + "' --first 'two words'").c_str()), 0);
  EXPECT_EQ(trelltest::readAll(app + ".runs"),
            std::to_string(geteuid()) + "\n--first\ntwo words\n--\n");
  EXPECT_NE(trelltest::readAll(autostart).find("Exec=" + app), std::string::npos);
  EXPECT_EQ(trelltest::readAll(core + "/TovinJex.dylib"),
            trelltest::readAll(librarytest::standin("v2")));
  EXPECT_TRUE(fs::exists(core + "/TovinJex.dylib.p7s"));

  // The installed library now answers for the desktop app.
  EXPECT_TRUE(manager.reportDesktopAppVersions());
  EXPECT_EQ(manager.installedHxaVersion, "3.1.0.4");
}

// Catches: a failed install whose text is lost, or a text the library cannot free.
TEST_F(LibraryPath, FailedRunLeavesItsText) {
  const std::string path = session.tempPath + "/NbxQar/TovinJex.dylib";
  place("v1", path, "maker");
  manager.jexLibraryPath = path;
  ASSERT_EQ(manager.validateJexLibrary(), 0);
  ASSERT_TRUE(manager.loadJexLibrary());
  JexHelperInterface* jex = JexHelperInterface::getInstance();
  const std::string xml =
      "<application><name>Nimbrel</name><script><result status=\"204\" text=\"disk said no\"/>"
      "</script></application>";
  JexWorkflowRequest request{};
  request.statusCallback = &statusCallback;
  request.applicationXml = xml.c_str();
  JexWorkflowResult result{0, 0};
  EXPECT_EQ(jex->jex_startWorkflow(&request, &result), 204);
  char* text = nullptr;
  jex->jex_getInstallStatus(&text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "disk said no");
  jex->jex_freeString(&text);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
