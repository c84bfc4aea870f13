// The applications list: the package-service query and download, the status mapping, the parse
// and the desktop app's versions, against the scripted package service and the stand-in library.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "app/applications_list_file.h"
#include "app/jex_status_names.h"
#include "tests/app/library_support.h"
#include "tests/app/qar_test_support.h"
#include "tests/support/gzip_body.h"
#include "tests/support/resident_peak.h"
#include "trellutils/system_utils.h"

namespace {

using librarytest::AppXml;
using librarytest::LibraryTest;
using trelltest::package_service::PackageService;
namespace fs = std::filesystem;

std::string osVersionText() {
  int v[3] = {0, 0, 0};
  trell::getOSVersion(v);
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// Catches: the pairs out of multimap order (the service reads "name" twice, Nimbrel first).
TEST(PackageServiceQuery, PairsInMultimapOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {{"name", "Nimbrel"},
                                                                     {"name", "NbxQar"},
                                                                     {"osVersion", osVersionText()},
                                                                     {"platform", "osx10"}};
  EXPECT_EQ(WorkflowManager::packageServiceQuery(), expected);
}

// Catches: a package-download code mapped to the wrong status, or an unknown one not to 201.
TEST(PdmCodeMapping, EveryRowAndTheRest) {
  const struct {
    int code;
    int status;
    const char* name;
  } rows[] = {
      {-230, 46, "JEX_STATUS_FILE_EXTRACTION_ERROR"},
      {-220, 203, "JEX_STATUS_DOWNLOAD_SIGN_CHECK_ERROR"},
      {-190, 204, "JEX_STATUS_DOWNLOAD_FILE_HANDLING_ERROR"},
      {-60, 205, "JEX_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR"},
      {-50, 206, "JEX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"},
      {-45, 207, "JEX_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE"},
      {-30, 208, "JEX_STATUS_DOWNLOAD_OUTPUT_DISK_FULL"},
      {-20, 209, "JEX_STATUS_DOWNLOAD_WRITE_PERMISSION"},
      {-15, 210, "JEX_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED"},
      {-10, 211, "JEX_STATUS_DOWNLOAD_INVALID_CONFIGURATION"},
      {-8, 212, "JEX_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED"},
      {-4, 213, "JEX_STATUS_DOWNLOAD_HTTP_INVALID_URL"},
      {-3, 214, "JEX_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR"},
      {-210, 201, "JEX_STATUS_DOWNLOAD_ERROR"},
      {-40, 201, "JEX_STATUS_DOWNLOAD_ERROR"},
      {7, 201, "JEX_STATUS_DOWNLOAD_ERROR"},
  };
  EXPECT_EQ(mapPdmErrorToJexStatus(0), 0);
  for (const auto& r : rows) {
    EXPECT_EQ(mapPdmErrorToJexStatus(r.code), r.status) << r.code;
    EXPECT_EQ(getJexStatusName(mapPdmErrorToJexStatus(r.code)), r.name) << r.code;
  }
}

class ApplicationsDownload : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(scratch / "www");
    service = std::make_unique<PackageService>((scratch / "www").string());
    ASSERT_TRUE(service->ok()) << service->error();
  }
  std::string queryUrl(const std::string& base) {
    std::string url = base;
    const char* sep = "?";
    for (const auto& [key, value] : WorkflowManager::packageServiceQuery()) {
      url += sep + key + "=" + value;
      sep = "&";
    }
    return url;
  }
  std::unique_ptr<PackageService> service;
};

// Catches: a query the service does not answer, the client id missing, the file elsewhere, the
// state not moved on.
TEST_F(ApplicationsDownload, FetchesTheListWithTheClientId) {
  AppXml app;
  app.cdnSecure = "https://cdn.invalid";
  ASSERT_TRUE(service->publishApplications(app.xml()));
  session.workflowState = DownloadApplicationsXml;
  int status = -1;
  bool retryable = true;
  ASSERT_TRUE(
      manager.downloadApplicationsXml(queryUrl(service->applicationsUrl()), status, retryable))
      << status;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(session.applicationXmlPath, session.tempPath + "/applications.xml");
  EXPECT_EQ(trelltest::readAll(session.applicationXmlPath), app.xml());
  EXPECT_EQ(session.workflowState.load(), ParseApplicationsXml);
  const auto requests = service->applicationsRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(PackageService::kApplicationsPath) +
                                    "?name=Nimbrel&name=NbxQar&osVersion=" + osVersionText() +
                                    "&platform=osx10");
  EXPECT_EQ(requests[0].header("x-api-key"), "QRVTM_P7_4");
  // One stream: no ranged requests.
  EXPECT_FALSE(requests[0].hasHeader("Range"));
}

// Catches: a refused or failed list taken for a success, or an old file left in its place.
TEST_F(ApplicationsDownload, FailuresRaiseTheMappedStatus) {
  struct Case {
    const char* name;
    std::string url;
    int status;
  };
  AppXml app;
  ASSERT_TRUE(service->publishApplications(app.xml(), "SOME_OTHER_ID"));
  trelltest::ScriptedServer missing;
  ASSERT_TRUE(missing.ok());
  missing.script({});
  const Case cases[] = {
      {"refused without our id", queryUrl(service->applicationsUrl()), 201},
      {"not found", missing.baseUrl() + "/nothing", 213},
      {"nobody listening", "http://127.0.0.1:9/applications", 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    librarytest::writeText(session.tempPath + "/applications.xml", "stale");
    session.workflowState = DownloadApplicationsXml;
    int status = -1;
    bool retryable = false;
    EXPECT_FALSE(manager.downloadApplicationsXml(c.url, status, retryable));
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(fs::exists(session.tempPath + "/applications.xml"));
    EXPECT_EQ(session.workflowState.load(), DownloadApplicationsXml);
  }
}

// Catches: a list sent gzip-encoded inflated past its cap or whole into memory: 65 KB that
// inflate to 64 MiB, eight times the list's cap.
TEST_F(ApplicationsDownload, GzipBombIsRefusedAtTheCap) {
  const std::string bomb = trelltest::gzipped(std::string(64u << 20, '\0'));
  trelltest::ScriptedServer server;
  ASSERT_TRUE(server.ok());
  trelltest::ScriptedResponse answer;
  answer.headers = {{"Content-Encoding", "gzip"}};
  answer.body = bomb;
  server.script({answer});
  const trelltest::ResidentPeak peak;
  int status = -1;
  bool retryable = true;
  EXPECT_FALSE(manager.downloadApplicationsXml(server.baseUrl() + "/list", status, retryable));
  EXPECT_EQ(status, 201);
  EXPECT_LT(peak.grown(), 32ull << 20) << "bytes more resident";
  EXPECT_FALSE(fs::exists(session.tempPath + "/applications.xml"));
  // Asked for: the engine inflated it, and stopped at the cap.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip");
}

// Catches: a proxy refusal not offered for retry, or the session's proxy credentials not used.
TEST_F(ApplicationsDownload, ProxyRefusalIsRetryableAndCredentialsPass) {
  trelltest::TinyProxy proxy("listuser", "listpass");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  setenv("http_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  AppXml app;
  ASSERT_TRUE(service->publishApplications(app.xml()));
  int status = -1;
  bool retryable = false;
  EXPECT_FALSE(
      manager.downloadApplicationsXml(queryUrl(service->applicationsUrl()), status, retryable));
  EXPECT_EQ(status, 212);
  EXPECT_TRUE(retryable);
  session.setProxyCredentials("listuser", "listpass");
  const bool ok =
      manager.downloadApplicationsXml(queryUrl(service->applicationsUrl()), status, retryable);
  unsetenv("http_proxy");
  EXPECT_TRUE(ok) << status;
  EXPECT_EQ(trelltest::readAll(session.applicationXmlPath), app.xml());
}

// Catches: a stopped run whose list download goes on; a refused start polled forever.
TEST_F(ApplicationsDownload, StoppedRunOrRefusedStartEndsTheDownload) {
  trelltest::ScriptedServer slow;
  ASSERT_TRUE(slow.ok());
  trelltest::ScriptedResponse trickle;
  trickle.bodySize = 50 * 1000 * 1000;
  trickle.rate = 2000;
  slow.script({trickle});
  manager.running = true;
  int status = -1;
  bool retryable = true;
  auto run = std::async(std::launch::async, [&] {
    return manager.downloadApplicationsXml(slow.baseUrl() + "/list", status, retryable);
  });
  ASSERT_TRUE(slow.waitForRequests(1, 60000));
  manager.running = false;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(status, 201);

  // An empty URL is refused by the package download at init. After a network failure the next
  // attempt waits a second first.
  status = -1;
  session.lastInstallStatus = 206;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager.downloadApplicationsXml("", status, retryable));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_EQ(status, 201);
  EXPECT_FALSE(retryable);
}

// Catches: a list download without the list's cap. A service that declares 5 GB, or sends a
// body without end (chunked, or without a length), would have root write it to the disk and
// then read it whole; each must fail at once or at the cap, with no more than the cap on disk.
TEST_F(ApplicationsDownload, DeclaredOrEndlessOversizeFailsAtTheCap) {
  trelltest::ScriptedServer server;
  ASSERT_TRUE(server.ok());
  constexpr long long kCap = trell::XmlLimits::kApplicationsList;
  // Bodies twice the cap (the stand-in holds a body in memory). Without the cap, the declared
  // 5 GB keeps the download going past the bound below at its slow rate, and a body without a
  // length arrives whole.
  struct Case {
    const char* name;
    long long rate;
    std::function<void(trelltest::ScriptedResponse&)> shape;
  } cases[] = {
      {"5 GB declared", 1 << 20,
       [](trelltest::ScriptedResponse& r) { r.contentLength = std::to_string(5LL << 30); }},
      {"endless, chunked", 4 << 20, [](trelltest::ScriptedResponse& r) { r.chunked = true; }},
      {"endless, no length", 4 << 20, [](trelltest::ScriptedResponse& r) { r.noLength = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trelltest::ScriptedResponse response;
    response.bodySize = 2 * kCap;
    response.rate = c.rate;
    c.shape(response);
    server.script({response});
    manager.running = true;
    int status = -1;
    bool retryable = true;
    auto run = std::async(std::launch::async, [&] {
      return manager.downloadApplicationsXml(server.baseUrl() + "/applications", status, retryable);
    });
    const bool ended = run.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the download goes on past the list's cap";
    manager.running = false;
    EXPECT_FALSE(run.get());
    EXPECT_NE(status, 0);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(session.tempPath, ec))
      if (entry.is_regular_file()) {
        EXPECT_LE(entry.file_size(), kCap) << entry.path();
      }
  }
}

class ApplicationsParse : public LibraryTest {
 protected:
  std::string write(const std::string& xml) {
    const std::string path = session.tempPath + "/applications.xml";
    librarytest::writeText(path, xml);
    return path;
  }
  std::string selfValue(const std::string& query) {
    std::string out;
    if (manager.selfApplicationDoc) manager.selfApplicationDoc->stringValueForXQuery(query, out);
    return out;
  }
  std::string hxaValue(const std::string& query) {
    trell::XMLParser doc;
    std::string out;
    if (doc.initWithXMLString(manager.hxaApplicationXml)) doc.stringValueForXQuery(query, out);
    return out;
  }
};

const char kSelf[] = "<application><name>NbxQar</name><version>1</version></application>";
const char kHxa[] = "<application><name>Nimbrel</name><version>3.1</version></application>";
const char kOther[] = "<application><name>Other</name></application>";

std::string list(const std::string& inside) {
  return "<applications>" + inside + "</applications>";
}

// Catches: lists of the wrong shape accepted, or a good one refused.
TEST_F(ApplicationsParse, AcceptsExactlyTheTwoApplications) {
  const struct {
    const char* name;
    std::string xml;
    bool ok;
  } cases[] = {
      {"both", list(std::string(kSelf) + kHxa), true},
      {"both reversed, with cdn", list(std::string("<cdn><secure>s</secure></cdn>") + kHxa + kSelf),
       true},
      {"one", list(kSelf), false},
      {"three", list(std::string(kSelf) + kHxa + kOther), false},
      {"no NbxQar", list(std::string(kHxa) + kOther), false},
      {"no Nimbrel", list(std::string(kSelf) + kSelf), false},
      {"nameless", list(std::string(kSelf) + "<application><version>1</version></application>"),
       false},
      {"not XML", "<applications><application>", false},
      {"with a DTD entity",
       "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + list(std::string(kSelf) + kHxa),
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager.parseApplicationsXml(write(c.xml)), c.ok);
    EXPECT_EQ(manager.selfApplicationDoc != nullptr, c.ok);
    EXPECT_EQ(!manager.hxaApplicationXml.empty(), c.ok);
  }
}

// Catches: the cdn reaching only the first element, the manifest URL not added, a repeated
// parse that keeps (or refuses) the first one's documents.
TEST_F(ApplicationsParse, CdnInEachElementAndManifestUrlAdded) {
  session.productInfo.kivUrl = "https://kiv.invalid/manifest.xml";
  const std::string cdn = "<cdn><secure>https://cdn.invalid</secure></cdn>";
  ASSERT_TRUE(manager.parseApplicationsXml(write(list(cdn + kSelf + kHxa))));
  EXPECT_EQ(selfValue("/application/cdn/secure"), "https://cdn.invalid");
  EXPECT_EQ(hxaValue("/application/cdn/secure"), "https://cdn.invalid");
  EXPECT_EQ(hxaValue("/application/manifestUrl"), "https://kiv.invalid/manifest.xml");
  EXPECT_EQ(hxaValue("/application/version"), "3.1");

  // A second list replaces everything the first one gave.
  session.productInfo.kivUrl = "";
  ASSERT_TRUE(manager.parseApplicationsXml(write(list(
      std::string("<application><name>NbxQar</name><version>2</version></application>") + kHxa))));
  EXPECT_EQ(selfValue("/application/version"), "2");
  EXPECT_EQ(selfValue("/application/cdn/secure"), "");
  EXPECT_EQ(hxaValue("/application/cdn/secure"), "");
  trell::XMLParser doc;
  ASSERT_TRUE(doc.initWithXMLString(manager.hxaApplicationXml));
  EXPECT_TRUE(doc.nodeExistsXQuery("/application/manifestUrl"));
  // A broken third one leaves nothing behind.
  EXPECT_FALSE(manager.parseApplicationsXml(write(list(kSelf))));
  EXPECT_EQ(manager.selfApplicationDoc, nullptr);
  EXPECT_TRUE(manager.hxaApplicationXml.empty());
}

// Catches: the media file read as a list, another application taken for the desktop app, the
// product-media mode reading anything.
TEST_F(ApplicationsParse, MediaModes) {
  session.installMode = InstallMode::Esd;
  EXPECT_TRUE(manager.parseApplicationsXml(write(kHxa)));
  EXPECT_EQ(hxaValue("/application/version"), "3.1");
  EXPECT_EQ(manager.selfApplicationDoc, nullptr);
  EXPECT_FALSE(manager.parseApplicationsXml(write(kSelf)));
  EXPECT_FALSE(manager.parseApplicationsXml(write(list(std::string(kSelf) + kHxa))));
  session.installMode = InstallMode::ProductMedia;
  EXPECT_FALSE(manager.parseApplicationsXml(write(list(std::string(kSelf) + kHxa))));
  for (int mode : {InstallMode::Update, InstallMode::Repair}) {
    session.installMode = mode;
    EXPECT_TRUE(manager.parseApplicationsXml(write(list(std::string(kSelf) + kHxa)))) << mode;
  }
}

// Catches: root reading a list another process named as it stands: through a link, from a FIFO
// it then waits on for ever, owned by a user who is neither root nor the one who started the
// relaunch (the list names the package service root trusts), or beyond the list's cap; and a
// list refused for another reason than its own (or with none in the log). Root's list and that
// user's are read; the media mode's file is held to the same rules.
TEST_F(ApplicationsParse, GivenListIsReadOnlyAsAPathFromOutsideMayBe) {
  if (geteuid() != 0) GTEST_SKIP() << "root writes anywhere: the owners need root to set";
  constexpr uid_t kRelaunchingUser = 4242;
  manager.libraryEnvironment.listOwner = kRelaunchingUser;
  // The media mode's file is the desktop app's element alone.
  std::string good;
  const std::string folder = session.tempPath + "/given";
  struct Case {
    const char* name;
    std::function<std::string()> make;  // answers the path given
    bool read;
    std::string why;  // the reason the log gives for a refusal
  } cases[] = {
      {"root's", [&] { return write(good); }, true, ""},
      {"the relaunching user's",
       [&] {
         const std::string path = write(good);
         EXPECT_EQ(chown(path.c_str(), kRelaunchingUser, kRelaunchingUser), 0);
         return path;
       },
       true, ""},
      {"a third user's",
       [&] {
         const std::string path = write(good);
         EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       false, "it belongs to uid 65534"},
      {"a link to root's list",
       [&] {
         const std::string link = folder + "/link.xml";
         fs::create_symlink(write(good), link);
         return link;
       },
       false, "it is a link"},
      {"a FIFO",
       [&] {
         const std::string fifo = folder + "/fifo.xml";
         EXPECT_EQ(mkfifo(fifo.c_str(), 0666), 0);
         return fifo;
       },
       false, "it is a FIFO"},
      {"beyond the cap",
       [&] {
         return write("<!--" + std::string(trell::XmlLimits::kApplicationsList, 'x') + "-->" +
                      good);
       },
       false,
       "it is larger than " + std::to_string(trell::XmlLimits::kApplicationsList) + " bytes"},
      {"a folder", [&] { return folder; }, false, "it is a folder"},
  };
  for (int mode : {InstallMode::Legacy, InstallMode::Esd}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == InstallMode::Esd ? ", media" : ""));
      fs::remove_all(folder);
      fs::create_directories(folder);
      // Written afresh: a file rewritten in place would keep an earlier case's owner.
      fs::remove(session.tempPath + "/applications.xml");
      session.installMode = mode;
      good = mode == InstallMode::Esd ? std::string(kHxa) : list(std::string(kSelf) + kHxa);
      const std::string path = c.make();
      qartest::QarLogCapture log;
      auto parsed =
          std::async(std::launch::async, [&] { return manager.parseApplicationsXml(path); });
      if (parsed.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "the parse waits on the FIFO";
        // A writer that comes and goes lets the blocked reader on.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      EXPECT_EQ(parsed.get(), c.read);
      EXPECT_EQ(!manager.hxaApplicationXml.empty(), c.read);
      if (!c.read) {
        EXPECT_EQ(log.count("Applications list " + path + " refused: " + c.why, trell::kLogError),
                  1)
            << "logged instead:\n"
            << [&] {
                 std::string all;
                 for (const auto& l : log.snapshot()) all += l.text + "\n";
                 return all;
               }();
      }
    }
  }
}

// Catches: a given list path opened before root knows it names a plain file: the open alone has
// effects (a tape rewinds, a terminal becomes ours, a FIFO's waiting writer goes on), and
// /dev/zero was opened. A FIFO with a writer waiting in its open shows any open for reading.
TEST_F(ApplicationsParse, AGivenPathIsJudgedBeforeItIsOpened) {
  const std::string fifo = session.tempPath + "/waiting.xml";
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  int done[2];
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const char opened = fd >= 0 ? 'o' : 'e';
    (void)!::write(done[1], &opened, 1);
    _exit(0);
  }
  ASSERT_GT(writer, 0);
  close(done[1]);
  // Asleep in its open: the only call of the writer's that waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto state = [writer] {
    std::ifstream in("/proc/" + std::to_string(writer) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
  };
  while (state() != 'S' && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(state(), 'S');

  EXPECT_FALSE(manager.parseApplicationsXml(fifo));
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 0) << "the FIFO was opened: its writer went on";
  // Lets the writer go.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char opened = 0;
  EXPECT_EQ(read(done[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'o');
  if (reader >= 0) close(reader);
  close(done[0]);
  waitpid(writer, nullptr, 0);

  EXPECT_FALSE(manager.parseApplicationsXml("/dev/zero"));
  std::string why;
  EXPECT_FALSE(readApplicationsListFile("/dev/zero", std::nullopt, 1 << 20, nullptr, why));
  EXPECT_EQ(why, "it is a device");
}

class DesktopAppVersions : public LibraryTest {
 protected:
  void install(const std::string& signer, const std::string& db) {
    place("v2", installedPath(), signer);
    librarytest::writeText(librarytest::desktopCommon() + "/Core/jex.db", db);
  }
};

// Catches: the installed version not found, another package's version taken, an unsigned
// installed library opened.
TEST_F(DesktopAppVersions, InstalledVersionOfQds) {
  const struct {
    const char* name;
    std::string signer;
    std::string db;
    bool result;
    std::string version;
    int loads;
  } cases[] = {
      {"installed", "maker", "Other|o|/x|9.9\nQds|q|/opt/q|3.0.0.1\n", true, "3.0.0.1", 1},
      {"no Qds", "maker", "Other|o|/x|9.9\n", true, "", 1},
      {"unsigned", "", "Qds|q|/opt/q|3.0.0.1\n", false, "", 0},
      {"not the maker's", "other", "Qds|q|/opt/q|3.0.0.1\n", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(librarytest::loadsFile());
    install(c.signer, c.db);
    manager.installedHxaVersion = "stale";
    EXPECT_EQ(manager.reportDesktopAppVersions(), c.result);
    EXPECT_EQ(manager.installedHxaVersion, c.version);
    EXPECT_EQ(librarytest::loadCount(), c.loads);
  }
  fs::remove_all(librarytest::desktopCommon());
  EXPECT_FALSE(manager.reportDesktopAppVersions());
  EXPECT_EQ(manager.installedHxaVersion, "");
}

}  // namespace
