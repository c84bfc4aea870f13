// The package service's applications list: download, parse, and the desktop app's versions.
#include <chrono>
#include <thread>

#include "app/applications_list_file.h"
#include "app/jex_status_names.h"
#include "app/library_common.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "platform/console_user.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/file_utils.h"
#include "trellutils/system_utils.h"
#include "trellutils/xml_parser.h"

namespace pdm = tovin::PackageDownloadManager;

namespace {

const char kApplicationsFile[] = "applications.xml";
// Also bounds how long the loop sleeps before it notices a stop or cancel.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// A path where nothing exists is left alone, and the outcome of a deletion is not reported to the
// caller.
void removeAtPath(const std::string& path) {
  bool isFolder = false;
  if (!trell::FileUtils::FileExistsIsFolder(path, isFolder)) return;
  if (isFolder) {
    trell::FileUtils::DeleteDirectory(path, true, false, nullptr, false);
  } else {
    trell::FileUtils::DeleteFile(path);
  }
}

// The element's text with `child` (XML text) as its last child.
std::string withChild(const std::string& element, const std::string& child) {
  // The last closing tag in the text belongs to the outermost element, so searching from the end
  // puts the child after the existing children and not inside a nested one. This works on plain
  // text, so the caller checks beforehand that the element parses.
  const size_t close = element.rfind("</");
  if (close != std::string::npos) return element.substr(0, close) + child + element.substr(close);
  const size_t empty = element.rfind("/>");
  // Text with neither a closing tag nor an empty-element ending comes back unchanged, without the
  // child.
  if (empty == std::string::npos) return element;
  // An empty element "<name .../>": reopen it under its own name.
  const size_t nameEnd = element.find_first_of(" \t\r\n/>", 1);
  // The name starts at index 1, after the opening bracket, so the text must begin with the
  // element's own tag. For an element called app, nameEnd is 4 and substr(1, 3) yields app for the
  // new closing tag; attributes stay in the part copied before it.
  return element.substr(0, empty) + ">" + child + "</" + element.substr(1, nameEnd - 1) + ">";
}

// The list named by `path` into `doc`, read as root may read a file another process named;
// false once logged why.
bool loadListFile(const std::string& path, std::optional<uid_t> owner, trell::Logger* logger,
                  trell::XMLParser& doc) {
  std::string text, why;
  if (!readApplicationsListFile(path, owner, trell::XmlLimits::kApplicationsList, &text, why)) {
    libraryLog(logger, trell::kLogError, "Applications list %s refused: %s", path.c_str(),
               why.c_str());
    return false;
  }
  // The parser gets the same size cap as the file read, and gets it before parsing starts.
  doc.setMaxDocumentSize(trell::XmlLimits::kApplicationsList);
  if (doc.initWithXMLString(text)) return true;
  libraryLog(logger, trell::kLogError, "Invalid/corrupt application info xml recieved from server");
  return false;
}

// A media run's list is the desktop app's own element.
bool readMediaApplication(const std::string& path, std::optional<uid_t> owner,
                          trell::Logger* logger, std::string& out) {
  trell::XMLParser doc;
  if (!loadListFile(path, owner, logger, doc)) return false;
  std::string name;
  if (!doc.stringValueForXQuery("/application/name", name)) {
    libraryLog(logger, trell::kLogError, "Application name tag not found in application xml");
    return false;
  }
  // A different application name fails without a log line, unlike the other failures here. The
  // output string is assigned only at the end, so it keeps its earlier value on failure.
  if (name != "Nimbrel") return false;
  std::string text;
  if (!doc.getXMLString(text)) {
    libraryLog(logger, trell::kLogError, "Error in getting XML string of application node");
    return false;
  }
  out = text;
  return true;
}

// One application element of the list: this program's own goes to `self`, the desktop app's,
// with the package-info manifest URL added, to `hxa`; any other is passed over.
bool readApplicationElement(std::string element, const std::string& cdnText,
                            const std::string& kivUrl, trell::Logger* logger,
                            std::unique_ptr<trell::XMLParser>& self, std::string& hxa) {
  // The element is parsed alone before the cdn text is spliced in, because withChild looks for
  // tags as plain text and would not notice malformed input.
  trell::XMLParser check;
  if (!check.initWithXMLString(element)) {
    libraryLog(logger, trell::kLogError, "Invalid/corrupt application xml");
    return false;
  }
  // The cdn goes into every application element as its last child.
  trell::XMLParser app;
  if (!cdnText.empty()) element = withChild(element, cdnText);
  // The spliced text is parsed again and then written back into element, so the copies made below
  // come from a document the parser accepted with the cdn included.
  if (!app.initWithXMLString(element) || !app.getXMLString(element)) {
    libraryLog(logger, trell::kLogError, "Invalid/corrupt application xml");
    return false;
  }
  std::string name;
  if (!app.stringValueForXQuery("/application/name", name)) {
    libraryLog(logger, trell::kLogError, "Application name tag not found in application xml");
    return false;
  }
  if (name == "NbxQar") {
    // This program's own element gets a separate document that outlives the local parsers; the
    // caller receives it through the unique_ptr.
    self = std::make_unique<trell::XMLParser>();
    if (!self->initWithXMLString(element)) {
      libraryLog(logger, trell::kLogError, "Invalid/corrupt application xml for NbxQar");
      return false;
    }
  } else if (name == "Nimbrel") {
    void* root = nullptr;
    std::string text;
    // The URL is added to the parsed document, so the text must be taken again afterwards; element
    // does not contain it.
    if (!app.getRootNode(root) || !app.addChildToNode("manifestUrl", kivUrl, root) ||
        !app.getXMLString(text)) {
      libraryLog(logger, trell::kLogError, "Invalid/corrupt application xml");
      return false;
    }
    hxa = text;
  }
  return true;
}

}  // namespace

// The record set on the manager wins over the one session() returns. The result may be null, so
// callers check it before use.
QarSessionProxy* WorkflowManager::librarySession() {
  return sessionRecord ? sessionRecord : session();
}

std::vector<std::pair<std::string, std::string>> WorkflowManager::packageServiceQuery() {
  // A multimap is needed because name occurs twice. It sorts by key and keeps equal keys in
  // insertion order, so the result runs name=Nimbrel, name=NbxQar, osVersion, platform, whatever
  // the order of the emplace calls.
  std::multimap<std::string, std::string> query;
  query.emplace("name", "Nimbrel");
  query.emplace("name", "NbxQar");
  query.emplace("platform", "osx10");
  int version[3] = {0, 0, 0};
  std::string text;
  trell::getOSVersion(version);
  trell::versionToString(version, text);
  query.emplace("osVersion", text);
  return {query.begin(), query.end()};
}

// Status and retryability are dropped here; a failed download has already been raised through
// raiseError by the longer overload.
bool WorkflowManager::downloadApplicationsXml() {
  int status = 0;
  bool retryable = false;
  return downloadApplicationsXml(buildPackageServiceUrl(packageServiceQuery()), status, retryable);
}

bool WorkflowManager::downloadApplicationsXml(const std::string& url, int& status,
                                              bool& retryable) {
  // Set before the first exit, so a caller without a session still gets a nonzero status and no
  // offer to retry.
  status = 201;
  retryable = false;
  QarSessionProxy* s = librarySession();
  if (!s) return false;
  // A stop of the run that started this download ends it; a caller outside the loops is not
  // stopped by a flag it never set.
  const bool wasRunning = running.load();
  if (s->lastInstallStatus.load() == 206) std::this_thread::sleep_for(std::chrono::seconds(1));

  pdm::setPdmLogTarget(pdm::getPdmLogTarget(), pdmLogger, "PDM");
  pdm::PdmInitParams params;
  pdm::PdmInstance* handle = nullptr;
  pdm::createPdmInstance(&handle);
  pdm::PdmError error(0, true, "");
  params.initData.operationType = pdm::SingleFile;
  params.initData.initiatorUrl = url;
  params.initData.operationLocation = s->tempPath;
  params.initData.assetFileName = kApplicationsFile;
  params.initData.optionFlag = 0;
  params.initData.validateSignature = 0;
  params.initData.intercept = this;
  params.preferences.extraHeaders[kClientIdHeader] = kClientId;
  params.preferences.singleStream = true;
  // The download is given the same size limit that loadListFile later applies to the file and its
  // parser; change them together.
  params.preferences.maxFileBytes = trell::XmlLimits::kApplicationsList;

  std::string target = s->tempPath;
  trell::FileUtils::AppendPathComponent(target, kApplicationsFile);
  s->applicationXmlPath = target;
  // The path is already recorded in the session, so an earlier list must go first: otherwise a
  // failed download would leave the old file there to be taken for the new one.
  removeAtPath(target);
  const auto credentials = s->getProxyCredentials();
  if (!credentials.first.empty()) {
    params.preferences.proxyUserName = credentials.first;
    params.preferences.proxyPassword = credentials.second;
  }

  // True once the library has reported an outcome of its own. It stays false for a stop, a closed
  // instance or a failure without a code, and the code after the loop then supplies an error.
  bool ended = false;
  bool cancelled = false;
  if (pdm::initPdmInstance(&handle, params) == 0 && pdm::startPdm(&handle) == 0) {
    pdm::PdmStatus pdmStatus;
    for (;;) {
      pdm::getPdmStatus(&handle, &pdmStatus);
      pdm::getPdmError(&handle, &error);
      const uint32_t bits = pdmStatus.statusBits;
      // A pause caused by an error ends the wait as well, since nothing here resumes the download.
      // End states are tested before the stop flags, so a download already complete is kept even
      // if a stop arrives at the same moment.
      if (bits == pdm::kPdmPausedByError || bits == pdm::kPdmComplete) {
        ended = true;
        break;
      }
      // A failure without a code, or an instance that closed without finishing, is still a
      // failure; only a complete download counts.
      if (bits == pdm::kPdmFailed || bits == pdm::kPdmClosed) {
        ended = bits == pdm::kPdmFailed && error.code != 0;
        break;
      }
      if ((wasRunning && !running.load()) || s->jexCallbackAction.load() == kJexActionCancel) {
        pdm::cancelPdm(&handle);
        // Either condition cancels the transfer, but only the user action counts as cancelled. A
        // plain stop of the run leaves this false and goes on to the error handling below.
        cancelled = s->jexCallbackAction.load() == kJexActionCancel;
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    pdm::getPdmError(&handle, &error);
    // An existing code is kept, and zero becomes a download failure. Without this, an instance
    // that closed with code zero could pass for a success.
    if (!ended) error.code = error.code ? error.code : pdm::kPdmDownloadFailure;
  } else {
    // Nothing will ever move this download: fail it instead of trying again on every pass.
    error = pdm::PdmError(pdm::kPdmDownloadFailure, false, "");
  }
  if (cancelled) {
    // Cancelled, not failed: the run ends with its cancel status, no error screen.
    pdm::destroyPdmInstance(&handle);
    status = 215;
    return false;
  }
  status = mapPdmErrorToJexStatus(error.code);
  retryable = error.retryable != 0;
  bool ok = false;
  if (status == 0) {
    // Moves the workflow past the download step; on failure the state is left where it was.
    s->workflowState = DownloadApplicationsXml + 1;
    ok = true;
  } else {
    libraryLog(logger, trell::kLogError, "Failed to download Application.xml. Jex Error Code: %d",
               status);
    raiseError(status, retryable, retryable);
  }
  // The handle is destroyed on this path and on the cancelled one, which are the only exits after
  // its creation.
  pdm::destroyPdmInstance(&handle);
  return ok;
}

// Fills hxaApplicationXml and, except in a media run, selfApplicationDoc. Both are cleared first
// and set only on success, so a false return leaves them empty and not half filled. Run it before
// reportDesktopAppVersions, which takes the server version from hxaApplicationXml.
bool WorkflowManager::parseApplicationsXml(const std::string& path) {
  QarSessionProxy* s = librarySession();
  if (!s) return false;
  libraryLog(logger, trell::kLogTrace, "Parsing applications xml recieved from server");
  // Every parse reads the list afresh: nothing kept from an earlier one survives it.
  selfApplicationDoc.reset();
  hxaApplicationXml.clear();
  // An owner set in the library environment comes first, then the console user. With neither, the
  // optional stays empty and the file reader falls back to user 0 for its folder check.
  std::optional<uid_t> owner = libraryEnvironment.listOwner;
  platform::ConsoleUser user;
  if (!owner && platform::consoleUser(user)) owner = user.uid;
  const int mode = s->installMode.load();
  // A media run ends here: its file holds a single application element, so the two-element check
  // below does not apply and selfApplicationDoc stays empty.
  if (mode == InstallMode::Esd) return readMediaApplication(path, owner, logger, hxaApplicationXml);
  if (mode != InstallMode::Legacy && mode != InstallMode::Update && mode != InstallMode::Repair)
    return false;

  trell::XMLParser list;
  if (!loadListFile(path, owner, logger, list)) return false;
  void* cdn = list.getNodeForXQuery("/applications/cdn");
  std::string cdnText;
  // The cdn element is optional: when it is absent or unreadable the text is empty, and the
  // applications are read without it.
  if (cdn && !list.getNodeXMLStringOfNode(cdn, cdnText)) cdnText.clear();
  unsigned int count = 0;
  void* nodes = list.getNodeListForXQuery("/applications/application", &count);
  // The service was asked for two names, so exactly two elements are expected; a missing list is
  // logged as 0.
  if (!nodes || count != 2) {
    libraryLog(logger, trell::kLogError,
               "Invalid number of application nodes in application info xml: %d",
               nodes ? static_cast<int>(count) : 0);
    return false;
  }
  std::unique_ptr<trell::XMLParser> self;
  std::string hxa;
  for (unsigned int i = 0; i < count; ++i) {
    std::string element;
    void* node = list.getNodeAtIndexFromNodeList(nodes, static_cast<int>(i));
    if (!node || !list.getNodeXMLStringOfNode(node, element)) {
      libraryLog(logger, trell::kLogError, "Error in getting XML string of application node");
      return false;
    }
    if (!readApplicationElement(element, cdnText, s->productInfo.getKivUrl(), logger, self, hxa))
      return false;
  }
  // A count of two does not prove that both applications are present. Two NbxQar elements pass the
  // count, the second replaces the first, and hxa is still empty here, so the list is refused.
  if (!self || hxa.empty()) {
    libraryLog(logger, trell::kLogError, "NbxQar or Nimbrel application info not present");
    return false;
  }
  // Results are built in locals and moved to the members only now, so an error on the second
  // element cannot leave the first one behind.
  selfApplicationDoc = std::move(self);
  hxaApplicationXml = hxa;
  libraryLog(logger, trell::kLogTrace,
             "Parsing of applications xml recieved from server successful");
  return true;
}

// Returns whether the installed packages could be read, not whether the desktop app was found:
// without a Qds entry the version is empty and the result still true. A corrupt hxaApplicationXml
// also gives false.
bool WorkflowManager::reportDesktopAppVersions() {
  QarSessionProxy* s = librarySession();
  std::string base;
  std::string installed;
  bool result = false;
  if (trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon, base)) {
    versionComparator.signerToolPath = libraryEnvironment.signerToolPath;
    if (s) versionComparator.scratchFolder = s->tempPath;
    std::string xml;
    KivVersionComparator::PackageMap packages;
    if (versionComparator.getPackageInstallationInfo(base, xml, false) &&
        versionComparator.readAllInstalledPackages(xml, false, packages)) {
      result = true;
      auto found = packages.find("Qds");
      if (found != packages.end()) installed = found->second->getVersion();
    }
    // The map holds raw pointers that this method must delete. The loop stands outside the success
    // branch so that entries added before a failed read are released too; the version was copied
    // into a string beforehand.
    for (auto& entry : packages) delete entry.second;
  }
  // Assigned on failure as well, so a version found by an earlier call does not linger.
  installedHxaVersion = installed;
  // Without a parsed list there is no server version to compare, so telemetry is not given either
  // version.
  if (!hxaApplicationXml.empty()) {
    trell::XMLParser doc;
    if (!doc.initWithXMLString(hxaApplicationXml)) {
      libraryLog(logger, trell::kLogError, "Invalid or corrupt application xml");
      return false;
    }
    std::string server;
    doc.stringValueForXQuery("/application/version", server);
    if (EvsEventManager* events = EvsEventManager::getInstance())
      events->setVersions(installed, server);
  }
  return result;
}
