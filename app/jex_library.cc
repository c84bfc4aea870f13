// The install-manager library: which copy to use, its download, its signer check and its load.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/jex_helper_interface.h"
#include "app/jex_signer_check.h"
#include "app/jex_status_names.h"
#include "app/library_common.h"
#include "app/library_rules.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "platform/special_folders.h"
#include "trellutils/code_signer.h"
#include "trellutils/file_utils.h"
#include "trellutils/guarded_open.h"
#include "trellutils/library_version.h"
#include "trellutils/system_utils.h"

namespace pdm = tovin::PackageDownloadManager;

namespace {

const char kJexLibraryName[] = "TovinJex.dylib";
const char kMarkerExtension[] = "jexx";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long a tool's death by a stop signal may precede that signal's arrival here.
constexpr auto kStopSignalGrace = std::chrono::seconds(2);

std::string joined(std::string base, const std::string& a, const std::string& b = "") {
  trell::FileUtils::AppendPathComponent(base, a);
  if (!b.empty()) trell::FileUtils::AppendPathComponent(base, b);
  return base;
}

std::string parentOf(std::string path) {
  trell::FileUtils::RemoveTrailingSlashes(path);
  trell::FileUtils::RemoveLastPathComponent(path);
  return path;
}

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// A Ctrl-C or a service manager's stop reaches the signer tool together with the run: when the
// tool died of such a signal, the run's own, on its way, makes the failure a cancel.
void awaitRunsOwnStopSignal(const QarSessionProxy& s, int toolSignal) {
  if (toolSignal != SIGINT && toolSignal != SIGTERM && toolSignal != SIGHUP) return;
  const auto until = std::chrono::steady_clock::now() + kStopSignalGrace;
  while (!s.cancelling() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool kernelSaysTraced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

// Whether `path` lies inside `folder` once links and ".." are resolved.
bool resolvesInside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *t != *b) return false;
  }
  return t != target.end();
}

// Whether a library beside the bundle (and its signature) can only have been put there by root
// or by whoever owns the bundle: with the bundle in a shared folder anybody could add one.
bool placedByOwner(const std::string& library, const std::string& bundle) {
  struct stat bundleInfo;
  if (stat(bundle.c_str(), &bundleInfo) != 0) return false;
  for (const std::string& path : {library, library + ".p7s", parentOf(library)}) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT && path != library && path != parentOf(library)) continue;
      return false;
    }
    if ((st.st_uid != 0 && st.st_uid != bundleInfo.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        S_ISLNK(st.st_mode))
      return false;
  }
  return true;
}

// Root writes the library into this folder and runs the helper beside it: a folder anybody
// else could change would let them choose what root loads next time.
bool installFolderSafe(trell::Logger* logger) {
  std::string desktopCommon, why;
  if (!trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon,
                                              desktopCommon) ||
      platform::rootOnlyFolderChain(joined(desktopCommon, "Core"), why))
    return true;
  libraryLog(logger, trell::kLogError, "Install folder is not safe to use: %s", why.c_str());
  return false;
}

bool besideBundleUsable(const std::string& library, const std::string& bundle,
                        trell::Logger* logger) {
  if (!trell::FileUtils::FileExists(library)) return false;
  if (!placedByOwner(library, bundle)) {
    libraryLog(logger, trell::kLogError,
               "Jex parallel to self path ignored: others may have placed it");
    return false;
  }
  libraryLog(logger, trell::kLogError, "Jex parallel to self path found, hence loading");
  return true;
}

// What an earlier run left in the download folder is no download of this one. The folder
// lies in the session's own temporary folder, which exists by now.
bool recreateFolder(const std::string& folder, trell::Logger* logger) {
  if (trell::FileUtils::FileExists(folder) &&
      !trell::FileUtils::DeleteDirectory(folder, true, false, logger, false)) {
    libraryLog(logger, trell::kLogError, "could not clear the download folder %s", folder.c_str());
    return false;
  }
  if (::mkdir(folder.c_str(), 0755) == 0) return true;
  libraryLog(logger, trell::kLogError, "could not create the download folder %s: %s",
             folder.c_str(), std::strerror(errno));
  return false;
}

struct JexVersions {
  std::string installed;  // the installed library's path; empty when its folder is unknown
  bool installedPresent = false;
  trell::VersionParts machine = {0, 0, 0, 0};
  trell::VersionParts server = {0, 0, 0, 0};
  bool installedNotOlder() const { return trell::compareVersions(machine, server) >= 0; }
};

// An absent or unreadable installed library counts as 0.0.0.0.
JexVersions compareJexVersions(trell::XMLParser* app, trell::Logger* logger) {
  JexVersions v;
  std::string text;
  if (app && app->stringValueForXQuery(
                 "/application/packageSets/packageSet/packages/package/version", text)) {
    trell::parseVersionString(text, v.server);
  }
  v.installed = installedJexLibraryPath();
  v.installedPresent = !v.installed.empty() && trell::FileUtils::FileExists(v.installed);
  if (!v.installedPresent) {
    libraryLog(logger, trell::kLogInfo, "Jex is not present at location: %s", v.installed.c_str());
  } else if (!trell::FileUtils::GetDynamicLibraryVersion(v.installed, v.machine, logger)) {
    libraryLog(logger, trell::kLogError, "Failed to get the Jex version from location: %s",
               v.installed.c_str());
    v.machine = {0, 0, 0, 0};
  }
  libraryLog(logger, trell::kLogInfo, "machineVersion %d.%d.%d.%d,serverVersion %d.%d.%d.%d ",
             v.machine[0], v.machine[1], v.machine[2], v.machine[3], v.server[0], v.server[1],
             v.server[2], v.server[3]);
  return v;
}

// A damaged installed copy (its signature lost to a crash, say) must not end every later run:
// when it fails its check the offered library is downloaded in its place.
bool installedCopySigned(const std::string& installed, const std::string& scratch,
                         const std::string& tool, trell::Logger* logger) {
  jexsign::CheckedCopy copy;
  const bool signedByMaker = jexsign::makeCheckedCopy(installed, scratch, tool, copy) &&
                             copy.verdict == jexsign::Verdict::kMaker;
  jexsign::removeCheckedCopy(copy);
  if (!signedByMaker)
    libraryLog(logger, trell::kLogError,
               "Installed Jex failed its signature check; downloading it again");
  return signedByMaker;
}

// An installed library or signature larger than a library's package can be, or sparse, is no
// copy an install put there: checking or copying it would cost what its size claims.
bool installedCopyBounded(const std::string& installed, trell::Logger* logger) {
  for (const std::string& path : {installed, installed + ".p7s"}) {
    trell::GuardedFile file;
    // What cannot be opened is refused where it is copied, for its own reason.
    if (!trell::openGuarded(path, trell::GuardedOpen{}, file)) continue;
    const std::string why = trell::copyRefusal(file, kMaxLibraryPackageBytes);
    ::close(file.fd);
    if (!why.empty()) {
      libraryLog(logger, trell::kLogError,
                 "The installed %s is not taken as the installed copy: %s; downloading it afresh",
                 path.c_str(), why.c_str());
      return false;
    }
  }
  return true;
}

// Puts the installed library where a download would have put it; false once logged why.
bool copyInstalledLibrary(const std::string& installed, const std::string& target,
                          trell::Logger* logger) {
  // Whatever a failed package left under these names is not the installed copy.
  for (const std::string& stale : {target, target + ".p7s"}) {
    if (!trell::FileUtils::DeleteFile(stale)) {
      libraryLog(logger, trell::kLogError, "could not remove %s: %s", stale.c_str(),
                 std::strerror(errno));
      return false;
    }
  }
  std::string why;
  if (trell::copyGuardedFile(installed, trell::GuardedOpen{}, target, 0644, why,
                             kMaxLibraryPackageBytes) != 0) {
    libraryLog(logger, trell::kLogError, "could not copy the library %s: %s", installed.c_str(),
               why.c_str());
    return false;
  }
  // The signature travels with the library it covers. A missing one leaves the library
  // unsigned, which its check refuses as such; one that is there but not copied would be
  // refused later for the wrong reason.
  const std::string signature = installed + ".p7s";
  const int error = trell::copyGuardedFile(signature, trell::GuardedOpen{}, target + ".p7s", 0644,
                                           why, kMaxLibraryPackageBytes);
  if (error == 0 || error == ENOENT) return true;
  libraryLog(logger, trell::kLogError, "could not copy the signature %s: %s", signature.c_str(),
             why.c_str());
  return false;
}

// The manifest URL the applications list offers; one starting with "/" lies on the secure cdn.
std::string jexManifestUrl(trell::XMLParser* app) {
  std::string url;
  if (!app) return url;
  app->stringValueForXQuery("/application/packageSets/packageSet/packages/package/manifestUrl",
                            url);
  std::string secure;
  if (!url.empty() && url[0] == '/' &&
      app->stringValueForXQuery("/application/cdn/secure", secure)) {
    url = secure + url;
  }
  return url;
}

pdm::PdmInitParams jexDownloadParams(const std::string& manifestUrl, const std::string& folder,
                                     pdm::IPdmIntercept* intercept, const QarSessionProxy& s) {
  pdm::PdmInitParams params;
  params.initData.operationType = pdm::ManifestPackage;
  params.initData.initiatorUrl = manifestUrl;
  params.initData.operationLocation = folder;
  params.initData.optionFlag = 0;
  params.initData.validateSignature = 0;
  params.initData.intercept = intercept;
  params.preferences.extraHeaders[kClientIdHeader] = kClientId;
  // The manifest names the package's size, and the service its length: neither is taken past
  // what a library package can be.
  params.preferences.maxFileBytes = kMaxLibraryPackageBytes;
  const auto credentials = s.getProxyCredentials();
  if (!credentials.first.empty()) {
    params.preferences.proxyUserName = credentials.first;
    params.preferences.proxyPassword = credentials.second;
  }
  return params;
}

// False, with nothing left to destroy, when the download could not be set up or started.
bool startJexDownload(pdm::PdmInstance*& handle, const pdm::PdmInitParams& params,
                      trell::Logger* logger) {
  pdm::createPdmInstance(&handle);
  if (pdm::initPdmInstance(&handle, params) != 0) {
    libraryLog(logger, trell::kLogError, "Failed to initialize NbxQar asset downloader");
    pdm::destroyPdmInstance(&handle);
    return false;
  }
  if (pdm::startPdm(&handle) != 0) {
    libraryLog(logger, trell::kLogError, "Failed to download NbxQar asset");
    pdm::destroyPdmInstance(&handle);
    return false;
  }
  libraryLog(logger, trell::kLogInfo, "Downloading latest NbxQar");
  return true;
}

enum class DownloadEnd { kComplete, kFailed, kCancelled };

struct JexDownload {
  pdm::PdmInstance* handle = nullptr;
  // A resumed download goes on with these (the client id among them) and new credentials.
  dle::DLEPrefStruct preferences;
  bool updateMode = false;
};

// A download paused on an error: only an update run waits for the user's answer.
std::optional<DownloadEnd> answerPause(JexDownload& d, QarSessionProxy& s, int pdmCode,
                                       trell::Logger* logger, int& status) {
  int action = s.jexCallbackAction.load();
  if (!d.updateMode || action == kJexActionNone) {
    status = mapPdmErrorToJexStatus(pdmCode);
    if (d.updateMode) {
      libraryLog(logger, trell::kLogError,
                 "Failed to download Jex. PDM error code:%d. Jex Error Code: %d", pdmCode, status);
    }
    return DownloadEnd::kFailed;
  }
  if (action == kJexActionCancel) {
    pdm::cancelPdm(&d.handle);
    return DownloadEnd::kCancelled;
  }
  // Consumed only when still the answer we read: a Cancel written since is kept.
  if ((action == kJexActionContinue || action == kJexActionRetry) &&
      s.jexCallbackAction.compare_exchange_strong(action, kJexActionNone)) {
    const auto current = s.getProxyCredentials();
    if (!current.first.empty()) {
      dle::DLEPrefStruct preferences = d.preferences;
      preferences.proxyUserName = current.first;
      preferences.proxyPassword = current.second;
      pdm::setPdmDownloadPreference(&d.handle, preferences);
    }
    pdm::resumePdm(&d.handle);
  }
  return std::nullopt;
}

// Polls the started download until it ends; status: the mapped error of a failed one.
DownloadEnd pollJexDownload(JexDownload& d, QarSessionProxy& s,
                            const std::function<bool()>& stopped, trell::Logger* logger,
                            int& status) {
  pdm::PdmStatus pdmStatus;
  pdm::PdmError error(0, true, "");
  for (;; std::this_thread::sleep_for(kPollInterval)) {
    pdm::getPdmStatus(&d.handle, &pdmStatus);
    pdm::getPdmError(&d.handle, &error);
    const uint32_t bits = pdmStatus.statusBits;
    if (bits == pdm::kPdmPausedByError) {
      if (const auto end = answerPause(d, s, error.code, logger, status)) return *end;
    } else if (bits == pdm::kPdmFailed) {
      status = error.code ? mapPdmErrorToJexStatus(error.code) : 201;
      libraryLog(logger, trell::kLogError,
                 "PDM stopped with fatal error in downloading Jex with error %d", error.code);
      return DownloadEnd::kFailed;
    } else if (bits == pdm::kPdmComplete) {
      if (error.code != 0) {
        status = mapPdmErrorToJexStatus(error.code);
        return DownloadEnd::kFailed;
      }
      libraryLog(logger, trell::kLogInfo, "PDM successfully downloaded Jex");
      return DownloadEnd::kComplete;
    } else if (bits == pdm::kPdmClosed) {
      // Closed after a successful start without finishing: nothing will come any more.
      status = error.code ? mapPdmErrorToJexStatus(error.code) : 201;
      return DownloadEnd::kFailed;
    } else if (stopped()) {
      pdm::cancelPdm(&d.handle);
      return DownloadEnd::kCancelled;
    }
  }
}

// The library beside the one package marker below `folder`; with none or several, the
// folder's own.
std::string markedLibrary(const std::string& folder) {
  std::vector<std::string> markers;
  std::vector<std::string> inside;
  trell::FileUtils::FindFiles(folder, kMarkerExtension, markers, true);
  for (const std::string& marker : markers) {
    // A marker reached through a link out of the download folder names nothing of ours.
    if (resolvesInside(joined(parentOf(marker), kJexLibraryName), folder)) inside.push_back(marker);
  }
  return inside.size() == 1 ? joined(parentOf(inside[0]), kJexLibraryName)
                            : joined(folder, kJexLibraryName);
}

}  // namespace

bool WorkflowManager::jexVersionAcceptable(const std::string& checkedCopy, bool claimApplies) {
  // Only the version of the very file checked counts.
  trell::VersionParts version = {0, 0, 0, 0};
  std::string why;
  if (!jexNotOlderThanInstalled(checkedCopy, version, logger, why)) {
    libraryLog(logger, trell::kLogError, "%s", why.c_str());
    return false;
  }
  if (claimApplies && trell::compareVersions(version, claimedJexVersion) != 0) {
    libraryLog(logger, trell::kLogError, "Jex %s is not the version %s the service offered",
               jexVersionText(version).c_str(), jexVersionText(claimedJexVersion).c_str());
    return false;
  }
  return true;
}

bool WorkflowManager::compareAndDownloadJex(int& status) {
  status = 201;
  // Read on entry: a stop that lands while the download starts must still end it.
  const bool wasRunning = running.load();
  QarSessionProxy* s = librarySession();
  if (!s) return false;
  libraryLog(logger, trell::kLogInfo, "compareAndDownloadJex entered");

  std::string bundle = libraryEnvironment.bundlePath;
  if (bundle.empty() &&
      !trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::AppBundle, bundle)) {
    raiseError(201, false, false);
    return false;
  }
  jexClaimApplies = false;
  if (!installFolderSafe(logger)) {
    status = 47;
    raiseError(47, false, false);
    return false;
  }
  jexLibraryPath = joined(parentOf(bundle), kJexLibraryName);
  if (besideBundleUsable(jexLibraryPath, bundle, logger)) {
    s->workflowState = ValidateJex;
    status = 0;
    return true;
  }

  const std::string downloadFolder = joined(s->tempPath, "NbxQar");
  if (!recreateFolder(downloadFolder, logger)) {
    raiseError(43, false, false);
    return false;
  }
  const JexVersions versions = compareJexVersions(selfApplicationDoc.get(), logger);
  claimedJexVersion = versions.server;
  if (versions.installedPresent && !installedCopyBounded(versions.installed, logger))
    return downloadJex(s, downloadFolder, "", wasRunning, status);
  if (versions.installedNotOlder() &&
      (!versions.installedPresent ||
       installedCopySigned(versions.installed, s->tempPath, libraryEnvironment.signerToolPath,
                           logger))) {
    if (!useInstalledJex(s, versions.installed, downloadFolder)) return false;
    status = 0;
    return true;
  }
  return downloadJex(s, downloadFolder, versions.installedPresent ? versions.installed : "",
                     wasRunning, status);
}

bool WorkflowManager::useInstalledJex(QarSessionProxy* s, const std::string& installed,
                                      const std::string& folder) {
  jexLibraryPath = joined(folder, kJexLibraryName);
  if (!copyInstalledLibrary(installed, jexLibraryPath, logger)) {
    libraryLog(logger, trell::kLogInfo, "failed to copy jex library from machine to %s",
               jexLibraryPath.c_str());
    raiseError(43, false, false);
    return false;
  }
  libraryLog(logger, trell::kLogInfo, "Jex dll is latest on machine");
  s->workflowState = ValidateJex;
  return true;
}

bool WorkflowManager::downloadJex(QarSessionProxy* s, const std::string& folder,
                                  const std::string& installed, bool wasRunning, int& status) {
  pdm::setPdmLogTarget(pdm::getPdmLogTarget(), pdmLogger, "PDM");
  JexDownload download;
  download.updateMode = s->installMode.load() == InstallMode::Update;
  const pdm::PdmInitParams params =
      jexDownloadParams(jexManifestUrl(selfApplicationDoc.get()), folder, this, *s);
  download.preferences = params.preferences;
  if (!startJexDownload(download.handle, params, logger)) {
    // Nothing would change on the next pass: fail now rather than loop.
    raiseError(201, false, false);
    return false;
  }
  const DownloadEnd end = pollJexDownload(
      download, *s,
      [this, s, wasRunning] {
        return (wasRunning && !running.load()) || s->jexCallbackAction.load() == kJexActionCancel;
      },
      logger, status);
  pdm::destroyPdmInstance(&download.handle);

  const int action = s->jexCallbackAction.load();
  libraryLog(logger, trell::kLogInfo, "Downloading status %d", action);
  if (end == DownloadEnd::kCancelled || (action == kJexActionCancel && download.updateMode)) {
    status = 215;
    if (download.updateMode || !running.load()) s->workflowState = Terminate;
    return false;
  }
  if (end == DownloadEnd::kFailed) {
    if (status == 0) status = 201;
    if (!installed.empty()) {
      // The run goes on with the installed copy; the download failure is still reported.
      useInstalledJex(s, installed, folder);
      return false;
    }
    jexLibraryPath = joined(folder, kJexLibraryName);
    libraryLog(logger, trell::kLogInfo, "Jex doesn't exist at path %s", jexLibraryPath.c_str());
    // A full disk or a dead server is named as such; every other failure stays a download
    // failure.
    raiseError(status == 207 || status == 208 ? status : 201, false, false);
    return false;
  }
  jexLibraryPath = markedLibrary(folder);
  jexClaimApplies = true;
  s->workflowState = ValidateJex;
  status = 0;
  return true;
}

int WorkflowManager::validateJexLibrary() {
  QarSessionProxy* s = librarySession();
  jexsign::CheckedCopy copy;
  // A cancel ends the check at once: what follows it is the cancel's.
  const bool copied =
      s && jexsign::makeCheckedCopy(jexLibraryPath, s->tempPath, libraryEnvironment.signerToolPath,
                                    copy, [s] { return s->cancel.taken(); });
  if (!copied && copy.copyError != 0) {
    // Still refused, but as what it is: a full disk is no unsigned library.
    libraryLog(logger, trell::kLogError, "could not copy the library %s for its check: %s",
               jexLibraryPath.c_str(), std::strerror(copy.copyError));
    const int status = isDiskFull(copy.copyError) ? 208 : 42;
    raiseError(status, false, false);
    return status;
  }
  if (copied && copy.verdict == jexsign::Verdict::kToolFailed) {
    const int signal = copy.toolSignal;
    jexsign::removeCheckedCopy(copy);
    libraryLog(logger, trell::kLogError,
               "the signer tool did not finish its check of %s (ended by signal %d)",
               jexLibraryPath.c_str(), signal);
    awaitRunsOwnStopSignal(*s, signal);
    raiseError(42, false, false);
    return 42;
  }
  if (!copied || copy.verdict == jexsign::Verdict::kUnreadable) {
    jexsign::removeCheckedCopy(copy);
    libraryLog(logger, trell::kLogError, "could not get the CANameChain of the library %s",
               jexLibraryPath.c_str());
    raiseError(42, false, false);
    return 42;
  }
  if (copy.verdict == jexsign::Verdict::kNotMaker) {
    libraryLog(logger, trell::kLogError,
               "Jex Validation Failed:Process certificate didnt match to Tovin certificate! "
               "CANameChain: %s",
               copy.chain.c_str());
    jexsign::removeCheckedCopy(copy);
    raiseError(72, false, false);
    return 72;
  }
  if (!jexVersionAcceptable(copy.path, jexClaimApplies)) {
    jexsign::removeCheckedCopy(copy);
    raiseError(72, false, false);
    return 72;
  }
  // From here on the checked copy is the library: the original may change, the copy cannot.
  jexLibraryPath = copy.path;
  checkedJexPath = copy.path;
  s->workflowState = LoadJex;
  libraryLog(logger, trell::kLogInfo, "jex validation successful");
  return 0;
}

void WorkflowManager::clearInstalledLibraryNames() {
  const std::string library = installedJexLibraryPath();
  // Nothing is removed in a folder others could change under our feet.
  if (library.empty() || !installFolderSafe(logger)) return;
  for (const std::string& path : {library, library + ".p7s"}) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    std::error_code ec;
    // remove_all deletes a link itself, never what it points to.
    std::filesystem::remove_all(path, ec);
    if (ec)
      libraryLog(logger, trell::kLogError, "could not remove %s: %s", path.c_str(),
                 ec.message().c_str());
    else
      libraryLog(logger, trell::kLogWarn, "Removed %s: no file the install could replace",
                 path.c_str());
  }
}

bool WorkflowManager::loadJexLibrary() {
  QarSessionProxy* s = librarySession();
  if (!s) return false;
  const bool traced =
      libraryEnvironment.isTraced ? libraryEnvironment.isTraced() : kernelSaysTraced();
  std::string bundle = libraryEnvironment.bundlePath;
  auto bundlePath = [&bundle]() {
    return !bundle.empty() ||
           trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::AppBundle, bundle);
  };
  std::string path;
  // The version the service offered binds every copy it did not put in place itself.
  bool claimApplies = false;
  if (traced) {
    if (!bundlePath()) return false;
    path = joined(parentOf(parentOf(bundle)), "Core", kJexLibraryName);
    // A debugger's copy gets no rule fewer than the others: only root or the bundle's owner may
    // have placed it, and it must be the version the service offered.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      libraryLog(logger, trell::kLogError, "Jex doesn't exist at path %s", path.c_str());
      return false;
    }
    if (!placedByOwner(path, bundle)) {
      libraryLog(logger, trell::kLogError, "Jex at path %s ignored: others may have placed it",
                 path.c_str());
      return false;
    }
    claimApplies = trell::compareVersions(claimedJexVersion, trell::VersionParts{0, 0, 0, 0}) != 0;
  } else {
    switch (s->installMode.load()) {
      case InstallMode::Legacy:
      case InstallMode::Update:
      case InstallMode::Repair: path = jexLibraryPath; break;
      case InstallMode::Esd:
        if (!bundlePath()) return false;
        path = joined(parentOf(bundle), "resources", kJexLibraryName);
        break;
      default: break;
    }
  }
  libraryLog(logger, trell::kLogInfo, "Loading jex at path %s", path.c_str());
  if (path.empty()) return false;
  if (path != checkedJexPath) {
    // Nothing is opened before the maker's signature on it was checked.
    jexsign::CheckedCopy copy;
    if (!jexsign::makeCheckedCopy(path, s->tempPath, libraryEnvironment.signerToolPath, copy,
                                  [s] { return s->cancel.taken(); }) ||
        copy.verdict != jexsign::Verdict::kMaker) {
      libraryLog(logger, trell::kLogError, "Jex at path %s is not signed by Tovin", path.c_str());
      const int signal = copy.toolSignal;
      jexsign::removeCheckedCopy(copy);
      awaitRunsOwnStopSignal(*s, signal);
      return false;
    }
    if (!jexVersionAcceptable(copy.path, claimApplies)) {
      jexsign::removeCheckedCopy(copy);
      return false;
    }
    path = copy.path;
    checkedJexPath = copy.path;
  }
  if (!s->jexHelper) s->jexHelper = JexHelperInterface::getInstance();
  return s->jexHelper->load(path);
}
