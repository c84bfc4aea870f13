/*
 * Builds a telemetry event for a milestone of the run and hands it to the evs_ API. The milestone
 * senders pick an event code, set or check the atomic started flags, and pass the run's facts to
 * sendEvent, which adds the parameters and then queues or posts the event. The constructor sets up
 * the telemetry client and the destructor terminates it, so events belong between the two. Session
 * id and install mode are settled once and reused, whereas workflow ids missing from the facts are
 * looked up again for each event.
 */
#include "telemetry/evs_event_manager.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "download/download_settings.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "platform/special_folders.h"
#include "telemetry/evs_async_sender.h"
#include "telemetry/evs_client.h"
#include "telemetry/status_names.h"
#include "trellutils/file_utils.h"
#include "trellutils/system_utils.h"
#include "trellutils/threads.h"
#include "trellutils/xml_parser.h"

namespace {

constexpr const char* kQarVersion = "4.0.1.188";
// Used only when newBracedGuid can make no id, so runs that fall back to it share one session id.
constexpr const char* kDefaultSessionId = "{SDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr const char* kDlEnd = "HXAQ_BOOTSTRAP_DL_END";
constexpr const char* kDlFatal = "HXAQ_BOOTSTRAP_DL_FATAL_ERROR";
constexpr const char* kAdmin = "HXAQ_BOOTSTRAP_ADMINPRIVELEGES";

std::mutex gInstanceLock;
std::atomic<EvsEventManager*> gInstance{nullptr};

// Under a root prefix (tests and the demo) the event service may be a loopback stand-in named
// in <root>/etc/trell/evs-endpoint: one line, "http://127.0.0.1:PORT". Without one, events go to
// the discard port on loopback: a run under a prefix never reaches past this machine. A real
// install has no prefix and always posts to the production hosts.
void useStandInEndpointUnderRootPrefix(trell::Logger& logger) {
  if (platform::rootPrefix().empty()) return;
  std::ifstream in(platform::underRoot("/etc/trell/evs-endpoint"));
  std::string url;
  // With no file or an empty first line, url stays empty and the discard port is chosen below
  // without a warning.
  std::getline(in, url);
  while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
  // Nothing but a port may follow the loopback address: user info would move the host
  // ("http://127.0.0.1:80@elsewhere"), a path or query would change what is posted to.
  dle::UrlParts parts;
  const bool loopback = url.rfind("http://127.0.0.1:", 0) == 0 &&
                        url.find('@') == std::string::npos && dle::splitServerUrl(url, parts) &&
                        parts.scheme == "http" && parts.host == "127.0.0.1" &&
                        !parts.portText.empty() && parts.path.empty();
  if (!loopback) {
    if (!url.empty()) logger.warn("", "Ignoring an event-service stand-in that is not on loopback");
    url = "http://127.0.0.1:9";
  }
  EvsClient::getInstance()->overrideEndpoint(url, "/evmessaging/rest");
}

// A float field of the library's record as a decimal integer, truncated toward zero; values
// that no integer holds (NaN, infinities, out of range) read as 0 rather than undefined.
std::string truncatedText(double value) {
  // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast below has a result in range. For
  // example, -2.7 gives "-2".
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return "0";
  return std::to_string(static_cast<long long>(value));
}

std::string osVersionText() {
  int v[3] = {0, 0, 0};
  trell::getOSVersion(v);
  return std::to_string(static_cast<int64_t>(v[0])) + "." +
         std::to_string(static_cast<int64_t>(v[1])) + "." +
         std::to_string(static_cast<int64_t>(v[2]));
}

void add(const char* event, const char* name, const std::string& value) {
  evs_addEventProperty(event, name, value.c_str());
}

// Kinds 1 and 2 keep their id in a file; another kind gets a new id that is stored nowhere. When
// the file cannot be written the id is still returned, with a warning if there is a logger, but a
// later call may then return a different one.
std::string loadOrCreateWorkflowId(trell::Logger* logger, int kind) {
  const char* name = kind == 1 ? "temp_qar_wid" : kind == 2 ? "temp_ins_qar_wid" : nullptr;
  if (!name) return readOrCreateWorkflowId("");
  bool written = false;
  std::string id = readOrCreateUsersWorkflowId(name, &written);
  if (!written && logger)
    logger->warn("", "Failed to create workflowID file at: %s", workflowIdFilePath(kind).c_str());
  return id;
}

}  // namespace

std::string workflowIdFilePath(int kind) {
  platform::ConsoleUser user;
  // The folder is opened only to make sure it exists and to fill user; the descriptor is closed
  // again because callers need just the text of the path.
  const int folder = openWorkflowIdFolder(user);
  if (folder < 0) return "";
  close(folder);
  std::string path = user.home + "/.local/share/Tovin/Trell";
  if (kind == 1) return path + "/temp_qar_wid";
  if (kind == 2) return path + "/temp_ins_qar_wid";
  return path;
}

void getWorkflowId(std::string& id, trell::Logger* logger, int kind) {
  id = loadOrCreateWorkflowId(logger, kind);
}

const std::string& EvsEventManager::sessionId() {
  static const std::string id = newBracedGuid(kDefaultSessionId);
  return id;
}

EvsEventManager* EvsEventManager::getInstance() {
  return trell::lazyInstance(gInstance, gInstanceLock, [] { return new EvsEventManager(); });
}

void EvsEventManager::destroyInstance() {
  // The lock is held through the delete, and so for as long as the destructor takes to terminate
  // the client. The pointer is cleared first, so gInstance never holds a manager that is being
  // destroyed.
  std::lock_guard<std::mutex> guard(gInstanceLock);
  EvsEventManager* manager = gInstance.exchange(nullptr, std::memory_order_acq_rel);
  delete manager;
}

EvsEventManager::EvsEventManager() {
  evs_initialize(&logger, 7, nullptr, nullptr);
  evs_registerClientApp(&clientHandle, "hxaq_client", kQarVersion, "hxaq");
  useStandInEndpointUnderRootPrefix(logger);
  ::EngineErrorNames engineNames;
  ::JexStatusNames jexNames;
  std::string name;
  // Codes without a name get no entry, so readers of these maps must use find and allow for a
  // miss. The name classes need the leading :: above because members of the same name hide them
  // here.
  for (int code = -100; code <= 0; ++code) {
    if (engineNames.find(code, name)) EngineErrorNames.emplace(code, name);
  }
  for (int code = 0; code <= 215; ++code) {
    if (jexNames.find(code, name)) JexStatusNames.emplace(code, name);
  }
  std::string folder = workflowIdFilePath(0);
  if (folder.empty()) {
    logger.warn("", "Failed getBSoutputXMLfilePath");
  } else {
    static std::string outputXmlPath;
    static std::once_flag once;
    // The path is static and built once, so a manager made after destroyInstance keeps the first
    // one, just as sessionId keeps its id.
    std::call_once(once, [&] { outputXmlPath = folder + "/" + sessionId() + ".xml"; });
    logger.trace("bSoutputXMLfilePath %s", outputXmlPath.c_str());
  }
  int bitness = 0;
  // When uname fails the machine is reported as 64-bit, the only kind the product runs on.
  osBitnessText = std::to_string(trell::getOSBitness(bitness) ? bitness : 64);
}

EvsEventManager::~EvsEventManager() {
  // The sender posts what is queued before the client goes.
  evs_terminate();
}

void EvsEventManager::setVersions(const std::string& onMachine, const std::string& downloading) {
  std::lock_guard<std::mutex> guard(versionsLock);
  versionOnMachine = onMachine;
  versionDownloading = downloading;
}

void EvsEventManager::setProxyCredentials(const std::string& user, const std::string& password) {
  evs_setProxyCredentials(user.c_str(), password.c_str());
}

std::string EvsEventManager::installModeFor(const EvsRunFacts& facts,
                                            const std::string& adminValue) {
  // Only the first call's facts and adminValue count; later calls return the stored text even if
  // their facts differ. This keeps the mode the same across a manager's events, and call_once
  // makes concurrent first calls wait for the one result.
  std::call_once(installModeOnce, [&] {
    std::string text = "Fresh";
    std::string utilities;
    bool jexDb = trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::NimbrelUtilities,
                                                        utilities) &&
                 trell::FileUtils::FileExists(utilities + "/jex.db");
    // Any one sign of an existing install is enough. For example, installMode 3 with adminValue
    // "Success" and autoUpdate false gives "Self-Update", while the same facts with an empty
    // adminValue, no hxaqUpdated and no jex.db give "Fresh".
    if (facts.hxaqUpdated || jexDb ||
        (facts.installMode == 3 /* Update */ && !adminValue.empty())) {
      logger.info("IsAutoUpdate sending in ETC event is  %d", facts.autoUpdate ? 1 : 0);
      text = facts.autoUpdate ? "Auto-Update" : "Self-Update";
    }
    installModeText = text;
  });
  return installModeText;
}

// Parameters that depend on the event are chosen by comparing eventCode, so a new or renamed code
// must be checked against those comparisons too. The result is true whatever becomes of the post.
bool EvsEventManager::sendEvent(const std::string& eventCode, const EvsRunFacts& facts,
                                const std::string& errorCode, const std::string& errorSeverity,
                                bool cancelled, const std::string& elevationTime,
                                const std::string& elevationAction,
                                const EvsDownloadFigures* figures, const std::string& adminValue,
                                const std::string& errorSubCode) {
  std::string osVersion = osVersionText();
  logger.info("osVersion Received is  %s", osVersion.c_str());

  const char* event = nullptr;
  evs_createEvent(&event, eventCode.c_str(), "NULL_SUB_CODE", facts.userGuid.c_str(), nullptr,
                  nullptr, nullptr);

  add(event, "OS", "mac");
  if (!facts.prodCode.empty()) add(event, "Product_ID", facts.prodCode);
  std::string mode = installModeFor(facts, adminValue);
  if (!facts.hxaqUpdated && mode == "Self-Update") add(event, "HXAQ_Install_QARMode", "true");
  if (facts.repair) add(event, "HXAQ_Install_QARMode", "repair");
  add(event, "wskWorkflow", facts.wskWorkFlow ? "true" : "false");
  add(event, "HXAQ_Install_Mode", mode);
  add(event, "HXAQ_QAR_Version", kQarVersion);
  {
    // Both versions are read under one lock, so an event cannot mix values from before and after a
    // setVersions call.
    std::lock_guard<std::mutex> guard(versionsLock);
    add(event, "HXAQ_Version_Downloading", versionDownloading);
    add(event, "HXAQ_Version_On_Machine", versionOnMachine);
  }
  add(event, "OSBit", osBitnessText);
  add(event, "HXAQ_OSBitness", osBitnessText);
  add(event, "qarSessionID", sessionId());

  // An id given in the facts wins over the file. The lookup runs for each event, so when the file
  // cannot be kept, events of one run may carry different workflow ids.
  std::string workflowId =
      facts.workflowId.empty() ? loadOrCreateWorkflowId(&logger, 1) : facts.workflowId;
  logger.info("workflowIdAsParameter Received is  %s", workflowId.c_str());
  add(event, "qarWorkflowID", workflowId);
  add(event, "qarInstallerWorkflowID",
      facts.qarInstallerWorkflowID.empty() ? loadOrCreateWorkflowId(&logger, 2)
                                           : facts.qarInstallerWorkflowID);

  if ((eventCode == kDlEnd || eventCode == kDlFatal) && figures) {
    add(event, "HXAQ_DL_Complete_BefCancel", truncatedText(figures->completeBeforeCancel));
    add(event, "HXAQ_Install_Upgrade_BtnClickTime", std::to_string(figures->buttonClickTime));
    // The rate is multiplied before truncation, so the fraction counts: 1000.5 is sent as "8004",
    // not "8000".
    add(event, "TRELL_DownloadRate", truncatedText(double(figures->downloadRate) * 8.0));
    if (figures->errorSubcodeText) {
      add(event, "Error_Subcode_Download_Detail", figures->errorSubcodeText);
    }
  }
  if (eventCode == kDlFatal && facts.hasCloseReason) add(event, "User_Action", facts.closeReason);
  if (eventCode == "HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR" ||
      eventCode == "HXAQ_BOOTSTRAP_INSTALL_END" || eventCode == "KIV_BOOTSTRAP_INSTALL_END") {
    addInstallResultParams(event);
  }
  if (!errorCode.empty()) add(event, "Error_Code", errorCode);
  // Code 0 is the success status, and a sub-code equal to its name is left out as it reports no
  // error. If the table has no name for 0, any non-empty sub-code is sent.
  auto success = JexStatusNames.find(0);
  if (!errorSubCode.empty() &&
      (success == JexStatusNames.end() || errorSubCode != success->second)) {
    add(event, "Error_SubCode", errorSubCode);
  }
  if (!errorSeverity.empty()) add(event, "Error_Severity", errorSeverity);
  // A value from the caller wins; without one, only the fatal download error gets a default, and
  // other events omit the parameter. The elevation action below follows the same pattern.
  if (!elevationTime.empty()) {
    add(event, "HXAQ_ELEVATION_TIME", elevationTime);
  } else if (eventCode == kDlFatal) {
    add(event, "HXAQ_ELEVATION_TIME", "0");
  }
  if (!elevationAction.empty()) {
    add(event, "HXAQ_ELEVATION_ACTION", elevationAction);
  } else if (eventCode == kDlFatal) {
    add(event, "HXAQ_ELEVATION_ACTION", elevatedHelperLaunched.load() ? "YES" : "PRE_ELEVATION");
  }
  if (eventCode == kDlFatal) add(event, "HXAQ_TypeCancel", cancelled ? "TRUE" : "FALSE");
  if (eventCode == kAdmin) add(event, "HXAQ_BOOTSTRAP_ADMINPRIVELEGES_ACTION_PVALUE", adminValue);
  logger.info("osVersion Received is  %s", osVersion.c_str());
  add(event, "OSVersion", osVersion);

  // A cancelled run's event is posted at once, but after what the run raised before it: a
  // reader of the service's records sees a run's events in the order they happened.
  if (cancelled) EvsAsyncSender::getInstance()->waitForQueuedPosts(EvsAsyncSender::kStopDeadline);
  // The queued mode leaves the post to the sender thread, while the immediate one does it within
  // this call, so a cancelled run's caller waits for it.
  evs_sendEvent(clientHandle, event, cancelled ? kEvsSendNow : kEvsSendQueued);
  return true;
}

// False means there was no result XML or it did not parse; a parsed document without matching
// params still returns true, with nothing added.
bool EvsEventManager::addInstallResultParams(const char* event) {
  if (installResultXml.empty()) return false;
  trell::XMLParser parser;
  if (!parser.initWithXMLString(installResultXml)) return false;
  unsigned int count = 0;
  void* list = parser.getNodeListForXQuery("//install_result/evs_params/param", &count);
  if (!list) return true;
  for (unsigned int i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    if (!node) continue;
    std::string name = parser.getAttributeMapFromNode(node)["name"];
    // A missing "param" entry reads as empty text, so the parameter is still added, with an empty
    // value.
    std::string value = parser.getMapOfNode(node)["param"];
    add(event, name.c_str(), value);
    // The empty list is sent as it stands, and this second parameter marks it so that it can be
    // told from a list with content.
    if (name == "LockedFilesWithProcesses" && value.empty()) {
      add(event, "LockedFilesWithProcesses_EMPTY_LIST", "PARSING_FAILURE");
    }
  }
  return true;
}

bool EvsEventManager::sendDownloadRetry(const EvsRunFacts& facts, const std::string& errorCode) {
  // A retry counts only between the start of the download and the start of the install; outside
  // that span nothing is sent, yet the result is still true.
  if (downloadStartedFlag.load() && !installStartedFlag.load()) {
    sendEvent("HXAQ_BOOTSTRAP_DL_RETRY", facts, errorCode, "", false, "", "", nullptr, "", "");
  }
  return true;
}

bool EvsEventManager::sendDownloadStart(const EvsRunFacts& facts) {
  // The flag is set before the event is built, so an end or error raised meanwhile on another
  // thread is not dropped. Nothing here clears it again, so it lasts as long as the manager.
  downloadStartedFlag.store(true);
  sendEvent("HXAQ_BOOTSTRAP_DL_START", facts, "", "", false, "", "", nullptr, "", "");
  return true;
}

bool EvsEventManager::sendDownloadEnd(const EvsRunFacts& facts, const EvsDownloadFigures* figures) {
  // An end without a start is dropped, so the service gets no end for a download that never began.
  if (downloadStartedFlag.load()) {
    sendEvent(kDlEnd, facts, "", "", false, "", "", figures, "", "");
  }
  return true;
}

bool EvsEventManager::sendDownloadFatalError(const EvsRunFacts& facts, const std::string& errorCode,
                                             const std::string& errorSubCode, bool cancelled,
                                             const EvsDownloadFigures* figures) {
  if (downloadStartedFlag.load()) {
    sendEvent(kDlFatal, facts, errorCode, "", cancelled, "", "", figures, "", errorSubCode);
  }
  return true;
}

bool EvsEventManager::sendInstallStart(const EvsRunFacts& facts) {
  installStartedFlag.store(true);
  // Each install sender reads useKivCodes anew, so changing it between start and end would give
  // one run codes from both families.
  sendEvent(useKivCodes.load() ? "KIV_TRELL_BOOTSTRAPPER_START" : "HXAQ_BOOTSTRAP_INSTALL_START",
            facts, "", "", false, "", "", nullptr, "", "");
  return true;
}

bool EvsEventManager::sendInstallEnd(const EvsRunFacts& facts) {
  if (installStartedFlag.load()) {
    sendEvent(useKivCodes.load() ? "KIV_TRELL_BOOTSTRAPPER_FINISH" : "HXAQ_BOOTSTRAP_INSTALL_END",
              facts, "", "", false, "", "", nullptr, "", "");
  }
  return true;
}

bool EvsEventManager::sendInstallFatalError(const EvsRunFacts& facts,
                                            const std::string& errorCode) {
  if (installStartedFlag.load()) {
    sendEvent(
        useKivCodes.load() ? "KIV_TRELL_BOOTSTRAPPER_ERROR" : "HXAQ_BOOTSTRAP_INSTALL_FATAL_ERROR",
        facts, errorCode, "", false, "", "", nullptr, "", "");
  }
  return true;
}

bool EvsEventManager::sendAdminPrivilegesSuccess(const EvsRunFacts& facts) {
  // Needs no started flag, as the privilege check may come before either phase. "Success" is sent
  // as a parameter and also counts as a non-empty adminValue in installModeFor.
  sendEvent(kAdmin, facts, "", "", false, "", "", nullptr, "Success", "");
  return true;
}

bool EvsEventManager::sendAdminPrivilegesFailure(const EvsRunFacts& facts) {
  sendEvent(kAdmin, facts, "", "", false, "", "", nullptr, "Failure", "");
  return true;
}

bool EvsEventManager::sendJexDownloadError(const EvsRunFacts& facts, const std::string& errorCode) {
  // "Failure" is not sent with this code, since only the privilege event carries adminValue; it
  // matters here only to installModeFor, when this is the first event.
  sendEvent("HXAQ_BOOTSTRAP_JEX_DL_ERROR", facts, errorCode, "", false, "", "", nullptr, "Failure",
            "");
  return true;
}
