#include "telemetry/evs_event_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/root_prefix.h"
#include "shape.h"
#include "telemetry/evs_client.h"
#include "tests/servers/event_service_server.h"
#include "tests/support/test_files.h"
#include "trellutils/xml_parser.h"

namespace fs = std::filesystem;
using testservers::EventServiceServer;
using testservers::RecordedRequest;
using Params = std::vector<std::pair<std::string, std::string>>;

namespace {

struct Posted {
  std::string code;
  Params params;

  // The value of the first parameter of that name, "<absent>" when there is none.
  std::string operator[](const std::string& name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  bool has(const std::string& name) const { return (*this)[name] != "<absent>"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.first);
    return out;
  }
};

Posted parsePosted(const std::string& body) {
  Posted posted;
  trell::XMLParser parser;
  if (!parser.initWithXMLString(body)) return posted;
  parser.stringValueForXQuery("/eventList/HostedEvent/eventCode", posted.code);
  unsigned int count = 0;
  void* list =
      parser.getNodeListForXQuery("/eventList/HostedEvent/eventParamData/eventParam", &count);
  for (unsigned int i = 0; list && i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    posted.params.emplace_back(parser.getAttributeMapFromNode(node)["name"],
                               parser.getMapOfNode(node)["eventParam"]);
  }
  return posted;
}

EvsRunFacts plainFacts() {
  EvsRunFacts facts;
  facts.userGuid = "user-7";
  facts.workflowId = "{WORKFLOW-FROM-OPTION-0000-000000000000}";
  facts.qarInstallerWorkflowID = "{INSTALLER-FROM-OPTION-000-000000000000}";
  return facts;
}

class EventManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.error();
    fs::remove_all(platform::underRoot("/opt/Utilities"));
    manager = EvsEventManager::getInstance();
    EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
  }
  void TearDown() override { EvsEventManager::destroyInstance(); }

  // Destroys the manager (which posts its queue) and returns what the service received.
  std::vector<Posted> flush() {
    EvsEventManager::destroyInstance();
    manager = nullptr;
    std::vector<Posted> out;
    for (const auto& r : server.requests()) out.push_back(parsePosted(r.body));
    return out;
  }

  EventServiceServer server;
  EvsEventManager* manager = nullptr;
};

std::vector<std::string> codesOf(const std::vector<Posted>& posted) {
  std::vector<std::string> codes;
  for (const auto& p : posted) codes.push_back(p.code);
  return codes;
}

}  // namespace

// Each sender's code and its own parameters; the standard ones come first, in their order.
TEST_F(EventManager, SendersCarryTheirCodesAndParameters) {
  EvsDownloadFigures record{};
  record.completeBeforeCancel = 12.9f;
  record.downloadRate = -2.6f;  // x8 = -20.8, truncated toward zero
  record.buttonClickTime = 4711;
  record.errorSubcodeText = "disk said no";
  EvsRunFacts facts = plainFacts();
  facts.prodCode = "PROD-1";
  facts.hasCloseReason = true;
  facts.closeReason = "CloseFromTaskbar";
  manager->setVersions("1.2.3", "2.0.0");

  manager->sendAdminPrivilegesSuccess(facts);
  manager->sendDownloadStart(facts);
  manager->sendDownloadRetry(facts, "JEX_STATUS_NETWORK_UNAVAILABLE");
  manager->sendDownloadEnd(facts, &record);
  manager->sendDownloadFatalError(facts, "201", "-50", false, &record);
  manager->sendJexDownloadError(facts, "42");
  manager->sendInstallStart(facts);
  manager->sendInstallEnd(facts);
  manager->sendInstallFatalError(facts, "JEX_STATUS_DOWNLOAD_ERROR");
  manager->sendAdminPrivilegesFailure(facts);
  auto posted = flush();

  ASSERT_EQ(
      codesOf(posted),
      (std::vector<std::string>{
          "HXAQ_BOOTSTRAP_ADMINPRIVELEGES", "HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_RETRY",
          "HXAQ_BOOTSTRAP_DL_END", "HXAQ_BOOTSTRAP_DL_FATAL_ERROR", "HXAQ_BOOTSTRAP_JEX_DL_ERROR",
          "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_INSTALL_END",
          "HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR", "HXAQ_BOOTSTRAP_ADMINPRIVELEGES"}));

  const std::vector<std::string> standard = {"OS",
                                             "Product_ID",
                                             "wskWorkflow",
                                             "HXAQ_Install_Mode",
                                             "HXAQ_QAR_Version",
                                             "HXAQ_Version_Downloading",
                                             "HXAQ_Version_On_Machine",
                                             "OSBit",
                                             "HXAQ_OSBitness",
                                             "qarSessionID",
                                             "qarWorkflowID",
                                             "qarInstallerWorkflowID"};
  for (const auto& p : posted) {
    std::vector<std::string> names = p.names();
    ASSERT_GE(names.size(), standard.size() + 2) << p.code;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + standard.size()), standard)
        << p.code;
    EXPECT_EQ(names[names.size() - 2], "OSVersion") << p.code;
    EXPECT_EQ(names.back(), "TimeStamp") << p.code;  // stamped by the client
    EXPECT_EQ(p["OS"], "mac");
    EXPECT_EQ(p["Product_ID"], "PROD-1");
    EXPECT_EQ(p["HXAQ_Install_Mode"], "Fresh");
    EXPECT_EQ(p["HXAQ_QAR_Version"], "4.0.1.188");
    EXPECT_EQ(p["HXAQ_Version_On_Machine"], "1.2.3");
    EXPECT_EQ(p["HXAQ_Version_Downloading"], "2.0.0");
    EXPECT_TRUE(p["OSBit"] == "64" || p["OSBit"] == "32") << p["OSBit"];
    EXPECT_TRUE(hasShape(p["qarSessionID"], kWorkflowIdShape)) << p["qarSessionID"];
    EXPECT_EQ(p["qarSessionID"], EvsEventManager::sessionId());
    EXPECT_EQ(p["qarWorkflowID"], facts.workflowId);
    EXPECT_EQ(p["qarInstallerWorkflowID"], facts.qarInstallerWorkflowID);
  }

  // What each event adds after the standard parameters (before "OSVersion").
  auto own = [&](const Posted& p) {
    Params extra(p.params.begin() + standard.size(), p.params.end() - 2);
    return extra;
  };
  EXPECT_EQ(own(posted[0]), (Params{{"HXAQ_BOOTSTRAP_ADMINPRIVELEGES_ACTION_PVALUE", "Success"}}));
  EXPECT_EQ(own(posted[1]), Params{});
  EXPECT_EQ(own(posted[2]), (Params{{"Error_Code", "JEX_STATUS_NETWORK_UNAVAILABLE"}}));
  EXPECT_EQ(own(posted[3]), (Params{{"HXAQ_DL_Complete_BefCancel", "12"},
                                    {"HXAQ_Install_Upgrade_BtnClickTime", "4711"},
                                    {"TRELL_DownloadRate", "-20"},
                                    {"Error_Subcode_Download_Detail", "disk said no"}}));
  EXPECT_EQ(own(posted[4]), (Params{{"HXAQ_DL_Complete_BefCancel", "12"},
                                    {"HXAQ_Install_Upgrade_BtnClickTime", "4711"},
                                    {"TRELL_DownloadRate", "-20"},
                                    {"Error_Subcode_Download_Detail", "disk said no"},
                                    {"User_Action", "CloseFromTaskbar"},
                                    {"Error_Code", "201"},
                                    {"Error_SubCode", "-50"},
                                    {"HXAQ_ELEVATION_TIME", "0"},
                                    {"HXAQ_ELEVATION_ACTION", "PRE_ELEVATION"},
                                    {"HXAQ_TypeCancel", "FALSE"}}));
  EXPECT_EQ(own(posted[5]), (Params{{"Error_Code", "42"}}));
  EXPECT_EQ(own(posted[6]), Params{});
  EXPECT_EQ(own(posted[7]), Params{});  // no install result stored: nothing added
  EXPECT_EQ(own(posted[8]), (Params{{"Error_Code", "JEX_STATUS_DOWNLOAD_ERROR"}}));
  EXPECT_EQ(own(posted[9]), (Params{{"HXAQ_BOOTSTRAP_ADMINPRIVELEGES_ACTION_PVALUE", "Failure"}}));
  EXPECT_EQ(posted[4]["HXAQ_Install_Mode"], "Fresh");
}

// Events that need an earlier milestone are dropped without it; the flags never go back.
TEST_F(EventManager, GatingOnEarlierMilestones) {
  EvsRunFacts facts = plainFacts();
  EvsDownloadFigures record{};
  manager->sendDownloadEnd(facts, &record);                           // before any start: dropped
  manager->sendDownloadFatalError(facts, "201", "", false, &record);  // dropped
  manager->sendDownloadRetry(facts, "206");                           // dropped
  manager->sendInstallEnd(facts);                                     // dropped
  manager->sendInstallFatalError(facts, "1");                         // dropped
  EXPECT_FALSE(manager->downloadStarted());
  manager->sendDownloadStart(facts);
  manager->sendDownloadRetry(facts, "206");
  manager->sendInstallStart(facts);
  manager->sendDownloadRetry(facts, "206");  // after the install start: dropped
  manager->sendDownloadEnd(facts, &record);  // still allowed
  manager->sendInstallEnd(facts);
  EXPECT_TRUE(manager->downloadStarted());
  EXPECT_TRUE(manager->installStarted());
  EXPECT_EQ(codesOf(flush()),
            (std::vector<std::string>{"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_RETRY",
                                      "HXAQ_BOOTSTRAP_INSTALL_START", "HXAQ_BOOTSTRAP_DL_END",
                                      "HXAQ_BOOTSTRAP_INSTALL_END"}));
}

// The three install events switch to the install-manager codes when asked.
TEST_F(EventManager, KivCodesForTheInstallEvents) {
  manager->useKivCodes = true;
  EvsRunFacts facts = plainFacts();
  manager->sendInstallStart(facts);
  manager->sendInstallEnd(facts);
  manager->sendInstallFatalError(facts, "7");
  EXPECT_EQ(codesOf(flush()), (std::vector<std::string>{"KIV_TRELL_BOOTSTRAPPER_START",
                                                        "KIV_TRELL_BOOTSTRAPPER_FINISH",
                                                        "KIV_TRELL_BOOTSTRAPPER_ERROR"}));
}

// A cancelled download's fatal error is on the wire before the call returns; a success name as
// sub-code is not reported.
TEST_F(EventManager, CancelledFatalErrorIsPostedBeforeReturning) {
  EvsRunFacts facts = plainFacts();
  manager->sendDownloadStart(facts);  // queued; may or may not have gone yet
  manager->sendDownloadFatalError(facts, "JEX_STATUS_CANCELLED", "JEX_STATUS_SUCCESS", true,
                                  nullptr);
  bool seen = false;
  for (const auto& r : server.requests()) {
    Posted p = parsePosted(r.body);
    if (p.code != "HXAQ_BOOTSTRAP_DL_FATAL_ERROR") continue;
    seen = true;
    EXPECT_EQ(p["HXAQ_TypeCancel"], "TRUE");
    EXPECT_EQ(p["HXAQ_ELEVATION_TIME"], "0");
    EXPECT_EQ(p["HXAQ_ELEVATION_ACTION"], "PRE_ELEVATION");
    EXPECT_EQ(p["Error_Code"], "JEX_STATUS_CANCELLED");
    EXPECT_FALSE(p.has("Error_SubCode"));
    EXPECT_FALSE(p.has("HXAQ_DL_Complete_BefCancel"));  // no record
    EXPECT_FALSE(p.has("User_Action"));                 // no close reason
  }
  EXPECT_TRUE(seen);

  // Once the helper has been launched the action says so.
  manager->elevatedHelperLaunched = true;
  manager->sendDownloadFatalError(facts, "1", "", true, nullptr);
  auto posted = flush();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back()["HXAQ_ELEVATION_ACTION"], "YES");
}

// Catches: a cancelled run's fatal error, posted at once, reaching the service before the events
// the run raised earlier and that were still queued.
TEST_F(EventManager, CancelledFatalErrorArrivesAfterTheEventsQueuedBeforeIt) {
  EvsRunFacts facts = plainFacts();
  // The service holds the first post, so the rest of the queue waits when the run is cancelled.
  ASSERT_TRUE(server.setModes({"delay"}, "ack", 2.0));
  manager->sendDownloadStart(facts);
  manager->sendDownloadRetry(facts, "12");
  manager->sendDownloadFatalError(facts, "JEX_STATUS_CANCELLED", "", true, nullptr);
  std::vector<std::string> codes;
  for (const auto& r : server.requests()) codes.push_back(parsePosted(r.body).code);
  EXPECT_EQ(codes, (std::vector<std::string>{"HXAQ_BOOTSTRAP_DL_START", "HXAQ_BOOTSTRAP_DL_RETRY",
                                             "HXAQ_BOOTSTRAP_DL_FATAL_ERROR"}));
}

// The install mode text is decided by the first event of the process and kept.
TEST_F(EventManager, InstallModeFixedByFirstEvent) {
  struct Case {
    const char* what;
    bool hxaqUpdated;
    bool jexDb;
    int installMode;
    bool autoUpdate;
    bool firstIsAdmin;
    const char* mode;
    const char* qarMode;  // HXAQ_Install_QARMode, "<absent>" when not added
  } cases[] = {
      {"update mode, no admin value first", false, false, 3, false, false, "Fresh", "<absent>"},
      {"update mode, admin event first", false, false, 3, false, true, "Self-Update", "true"},
      {"update mode, admin event, auto", false, false, 3, true, true, "Auto-Update", "<absent>"},
      {"updated option", true, false, 0, false, false, "Self-Update", "<absent>"},
      {"library database present", false, true, 0, false, false, "Self-Update", "true"},
      {"legacy admin event", false, false, 0, false, true, "Fresh", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    EvsEventManager::destroyInstance();
    fs::remove_all(platform::underRoot("/opt/Utilities"));
    if (c.jexDb) {
      fs::create_directories(platform::underRoot("/opt/Utilities/Tovin Nimbrel"));
      std::ofstream(platform::underRoot("/opt/Utilities/Tovin Nimbrel/jex.db")) << "x";
    }
    manager = EvsEventManager::getInstance();
    EvsClient::getInstance()->overrideEndpoint(server.urlBase(), "/evmessaging/rest");
    EvsRunFacts facts = plainFacts();
    facts.hxaqUpdated = c.hxaqUpdated;
    facts.installMode = c.installMode;
    facts.autoUpdate = c.autoUpdate;
    if (c.firstIsAdmin) {
      manager->sendAdminPrivilegesSuccess(facts);
    } else {
      manager->sendDownloadStart(facts);
    }
    // A later event that alone would decide otherwise changes nothing.
    EvsRunFacts other = facts;
    other.hxaqUpdated = !c.hxaqUpdated;
    other.installMode = 3;
    manager->sendAdminPrivilegesFailure(other);
    auto posted = flush();
    ASSERT_EQ(posted.size(), 2u);
    for (const auto& p : posted) EXPECT_EQ(p["HXAQ_Install_Mode"], c.mode);
    EXPECT_EQ(posted[0]["HXAQ_Install_QARMode"], c.qarMode);
  }
  fs::remove_all(platform::underRoot("/opt/Utilities"));
}

// The repair flag marks the mode; wskWorkFlow is reported as a word.
TEST_F(EventManager, RepairAndWskFlags) {
  EvsRunFacts facts = plainFacts();
  facts.repair = true;
  facts.wskWorkFlow = true;
  manager->sendDownloadStart(facts);
  auto posted = flush();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["HXAQ_Install_QARMode"], "repair");
  EXPECT_EQ(posted[0]["wskWorkflow"], "true");
  EXPECT_FALSE(posted[0].has("Product_ID"));  // no product code: not added
}

// The library's install result adds its parameters to the install end and fatal error; an empty
// list of locked files is flagged; an unparsable result adds nothing.
TEST_F(EventManager, InstallResultParameters) {
  EvsRunFacts facts = plainFacts();
  manager->sendInstallStart(facts);
  manager->installResultXml =
      "<install_result><evs_params>"
      "<param name=\"FailedStep\">copy</param>"
      "<param name=\"LockedFilesWithProcesses\"></param>"
      "<param name=\"Exit\">3</param>"
      "</evs_params></install_result>";
  EXPECT_TRUE(manager->addInstallResultParams(nullptr));  // a null event is refused by the API
  manager->sendInstallFatalError(facts, "45");
  manager->installResultXml = "<install_result><evs_params>";
  manager->sendInstallEnd(facts);
  EXPECT_FALSE(manager->addInstallResultParams(nullptr));
  manager->installResultXml.clear();
  EXPECT_FALSE(manager->addInstallResultParams(nullptr));
  auto posted = flush();
  ASSERT_EQ(posted.size(), 3u);
  const Posted& fatal = posted[1];
  ASSERT_EQ(fatal.code, "HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR");
  std::vector<std::string> names = fatal.names();
  auto at = std::find(names.begin(), names.end(), "FailedStep");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(
      std::vector<std::string>(at, at + 5),
      (std::vector<std::string>{"FailedStep", "LockedFilesWithProcesses",
                                "LockedFilesWithProcesses_EMPTY_LIST", "Exit", "Error_Code"}));
  EXPECT_EQ(fatal["FailedStep"], "copy");
  EXPECT_EQ(fatal["LockedFilesWithProcesses_EMPTY_LIST"], "PARSING_FAILURE");
  EXPECT_EQ(fatal["Exit"], "3");
  EXPECT_FALSE(posted[2].has("FailedStep"));
}

// Without option values the workflow ids come from the console user's files, which are kept
// when whole and replaced when short.
TEST_F(EventManager, WorkflowIdFiles) {
  std::string path1 = workflowIdFilePath(1);
  std::string path2 = workflowIdFilePath(2);
  ASSERT_FALSE(path1.empty());
  EXPECT_EQ(path1.rfind(platform::rootPrefix(), 0), 0u);
  EXPECT_EQ(fs::path(path1).filename(), "temp_qar_wid");
  EXPECT_EQ(fs::path(path2).filename(), "temp_ins_qar_wid");
  EXPECT_EQ(fs::path(path1).parent_path(), fs::path(workflowIdFilePath(3)));
  struct stat st {};
  ASSERT_EQ(stat(fs::path(path1).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // others read the ids; nobody else writes here

  const std::string id40 = "{ABCDEF01-2345-6789-ABCD-EF0123456789}XY";
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {{"{ABCD", false}, {id40.substr(0, 37), false}, {id40, true}};
  for (const auto& c : cases) {
    for (int kind : {1, 2}) {
      std::string path = kind == 1 ? path1 : path2;
      { std::ofstream(path, std::ios::trunc) << c.content; }
      std::string id;
      getWorkflowId(id, nullptr, kind);
      if (c.kept) {
        EXPECT_EQ(id, id40.substr(0, 38));
        EXPECT_EQ(trelltest::readAll(path), id40);  // read, not rewritten
      } else {
        EXPECT_TRUE(hasShape(id, kWorkflowIdShape)) << id;
        EXPECT_EQ(trelltest::readAll(path), id) << c.content.size();
      }
    }
  }

  // The events carry the ids of the files when the run has no option values.
  { std::ofstream(path1, std::ios::trunc) << id40; }
  fs::remove(path2);
  manager->sendDownloadStart(EvsRunFacts{});
  auto posted = flush();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["qarWorkflowID"], id40.substr(0, 38));
  EXPECT_EQ(posted[0]["qarInstallerWorkflowID"], trelltest::readAll(path2));
  EXPECT_TRUE(hasShape(posted[0]["qarInstallerWorkflowID"], kWorkflowIdShape));
}

// Queued events are not lost when the manager goes: its destruction posts them.
TEST_F(EventManager, QueueIsSentAtDestroy) {
  EvsRunFacts facts = plainFacts();
  ASSERT_TRUE(server.setModes({"delay", "delay"}, "ack", 0.3));
  for (int i = 0; i < 5; ++i) manager->sendJexDownloadError(facts, std::to_string(i));
  auto posted = flush();
  ASSERT_EQ(posted.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(posted[i]["Error_Code"], std::to_string(i));
}

// The proxy credentials reach the telemetry client, and the password no event.
TEST_F(EventManager, ProxyCredentialsGoToTheClientOnly) {
  manager->setProxyCredentials("proxy-user", "pa55-secret");
  std::string user, password;
  EvsClient::getInstance()->getProxyCredentials(user, password);
  EXPECT_EQ(user, "proxy-user");
  EXPECT_EQ(password, "pa55-secret");
  manager->sendDownloadStart(plainFacts());
  EvsEventManager::destroyInstance();
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.body.find("pa55-secret"), std::string::npos);
  }
}

// Catches: a stand-in file that sends a run's events past this machine. Only a plain loopback
// address and port is taken; anything else falls back to the discard port.
TEST(EventServiceStandIn, OnlyAPlainLoopbackAddressIsTaken) {
  const std::string file = platform::underRoot("/etc/trell/evs-endpoint");
  fs::create_directories(fs::path(file).parent_path());
  const std::string discard = "http://127.0.0.1:9";
  struct Case {
    const char* line;
    const char* taken;
  } cases[] = {
      {"http://127.0.0.1:8080\r\n", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:80@other.example:8080", nullptr},
      {"http://127.0.0.1:8080@127.0.0.1:8081", nullptr},
      {"http://127.0.0.1:8080/elsewhere", nullptr},
      {"http://127.0.0.1:8080?env=prod", nullptr},
      {"http://127.0.0.1:8080#x", nullptr},
      {"http://127.0.0.1:", nullptr},
      {"http://127.0.0.1:99999", nullptr},
      {"http://127.0.0.1:80x", nullptr},
      {"http://127.0.0.10:8080", nullptr},
      {"https://127.0.0.1:8080", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(file, std::ios::trunc) << c.line;
    EvsEventManager::getInstance();
    EXPECT_EQ(EvsClient::getInstance()->getServiceUrlBase(), c.taken ? c.taken : discard);
    EXPECT_EQ(EvsClient::getInstance()->getServicePath(), "/evmessaging/rest");
    EvsEventManager::destroyInstance();
  }
  fs::remove(file);
}
