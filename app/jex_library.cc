// The install-manager library: which copy to use, its download, its signer check and its load.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/jex_helper_interface.h"
#include "app/jex_signer_check.h"
#include "app/jex_status_names.h"
#include "app/library_common.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "platform/special_folders.h"
#include "trellutils/code_signer.h"
#include "trellutils/file_utils.h"
#include "trellutils/library_version.h"
#include "trellutils/system_utils.h"

namespace pdm = tovin::PackageDownloadManager;

namespace {

const char kJexLibraryName[] = "TovinJex.dylib";
const char kMarkerExtension[] = "jexx";
constexpr auto kPollInterval = std::chrono::milliseconds(100);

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

std::string installedLibraryPath() {
  std::string installed;
  if (!trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon, installed))
    return "";
  return joined(installed, "Core", kJexLibraryName);
}

std::string versionText(const trell::VersionParts& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

}  // namespace

bool WorkflowManager::jexVersionAcceptable(const std::string& checkedCopy, bool claimApplies) {
  // The signature says who made a library, not which one it is: an older library of the maker's
  // would be as well signed. Only the version of the very file checked counts.
  trell::VersionParts version = {0, 0, 0, 0};
  if (!trell::FileUtils::GetDynamicLibraryVersion(checkedCopy, version, logger)) {
    libraryLog(logger, trell::kLogError, "Jex version could not be read from %s",
               checkedCopy.c_str());
    return false;
  }
  trell::VersionParts installed = {0, 0, 0, 0};
  const std::string installedPath = installedLibraryPath();
  if (!installedPath.empty() && trell::FileUtils::FileExists(installedPath) &&
      !trell::FileUtils::GetDynamicLibraryVersion(installedPath, installed, logger)) {
    installed = {0, 0, 0, 0};
  }
  if (trell::compareVersions(version, installed) < 0) {
    libraryLog(logger, trell::kLogError, "Jex %s is older than the installed %s: refused",
               versionText(version).c_str(), versionText(installed).c_str());
    return false;
  }
  if (claimApplies && trell::compareVersions(version, claimedJexVersion) != 0) {
    libraryLog(logger, trell::kLogError, "Jex %s is not the version %s the service offered",
               versionText(version).c_str(), versionText(claimedJexVersion).c_str());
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
  {
    // Root writes the library into this folder and runs the helper beside it: a folder anybody
    // else could change would let them choose what root loads next time.
    std::string desktopCommon, why;
    if (trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::DesktopCommon,
                                               desktopCommon) &&
        !platform::rootOnlyFolderChain(joined(desktopCommon, "Core"), why)) {
      libraryLog(logger, trell::kLogError, "Install folder is not safe to use: %s", why.c_str());
      status = 47;
      raiseError(47, false, false);
      return false;
    }
  }
  jexLibraryPath = joined(parentOf(bundle), kJexLibraryName);
  if (trell::FileUtils::FileExists(jexLibraryPath) && !placedByOwner(jexLibraryPath, bundle)) {
    libraryLog(logger, trell::kLogError,
               "Jex parallel to self path ignored: others may have placed it");
  } else if (trell::FileUtils::FileExists(jexLibraryPath)) {
    libraryLog(logger, trell::kLogError, "Jex parallel to self path found, hence loading");
    s->workflowState = ValidateJex;
    status = 0;
    return true;
  }

  const std::string downloadFolder = joined(s->tempPath, "NbxQar");
  const std::string downloadedLibrary = joined(downloadFolder, kJexLibraryName);
  if (trell::FileUtils::FileExists(downloadFolder))
    trell::FileUtils::DeleteDirectory(downloadFolder, true, false, nullptr, false);
  trell::FileUtils::CreateDirectory(downloadFolder, false, nullptr);

  trell::VersionParts server = {0, 0, 0, 0};
  trell::VersionParts machine = {0, 0, 0, 0};
  std::string text;
  if (selfApplicationDoc &&
      selfApplicationDoc->stringValueForXQuery(
          "/application/packageSets/packageSet/packages/package/version", text)) {
    trell::parseVersionString(text, server);
  }
  claimedJexVersion = server;
  const std::string installed = installedLibraryPath();
  const bool installedPresent = !installed.empty() && trell::FileUtils::FileExists(installed);
  if (!installedPresent) {
    libraryLog(logger, trell::kLogInfo, "Jex is not present at location: %s", installed.c_str());
  } else if (!trell::FileUtils::GetDynamicLibraryVersion(installed, machine, logger)) {
    libraryLog(logger, trell::kLogError, "Failed to get the Jex version from location: %s",
               installed.c_str());
    machine = {0, 0, 0, 0};
  }
  libraryLog(logger, trell::kLogInfo, "machineVersion %d.%d.%d.%d,serverVersion %d.%d.%d.%d ",
             machine[0], machine[1], machine[2], machine[3], server[0], server[1], server[2],
             server[3]);

  bool installedUsable = true;
  if (installedPresent && trell::compareVersions(machine, server) >= 0) {
    // A damaged installed copy (its signature lost to a crash, say) must not end every later
    // run: it is checked here, and the offered library is downloaded in its place when it fails.
    jexsign::CheckedCopy copy;
    installedUsable =
        jexsign::makeCheckedCopy(installed, s->tempPath, libraryEnvironment.signerToolPath, copy) &&
        copy.verdict == jexsign::Verdict::kMaker;
    jexsign::removeCheckedCopy(copy);
    if (!installedUsable)
      libraryLog(logger, trell::kLogError,
                 "Installed Jex failed its signature check; downloading it again");
  }
  if (installedUsable && trell::compareVersions(machine, server) >= 0) {
    jexLibraryPath = downloadedLibrary;
    if (installedPresent &&
        trell::FileUtils::CopyFile(installed, jexLibraryPath, false, 0, 0, logger)) {
      // The signature travels with the library it covers.
      trell::FileUtils::CopyFile(installed + ".p7s", jexLibraryPath + ".p7s", false, 0, 0, logger);
      libraryLog(logger, trell::kLogInfo, "Jex dll is latest on machine");
      s->workflowState = ValidateJex;
      status = 0;
      return true;
    }
    libraryLog(logger, trell::kLogInfo, "failed to copy jex library from machine to %s",
               jexLibraryPath.c_str());
    raiseError(43, false, false);
    return false;
  }

  std::string manifestUrl;
  if (selfApplicationDoc) {
    selfApplicationDoc->stringValueForXQuery(
        "/application/packageSets/packageSet/packages/package/manifestUrl", manifestUrl);
    std::string secure;
    if (!manifestUrl.empty() && manifestUrl[0] == '/' &&
        selfApplicationDoc->stringValueForXQuery("/application/cdn/secure", secure)) {
      manifestUrl = secure + manifestUrl;
    }
  }
  pdm::setPdmLogTarget(pdm::getPdmLogTarget(), pdmLogger, "PDM");
  pdm::PdmInitParams params;
  params.initData.operationType = pdm::ManifestPackage;
  params.initData.initiatorUrl = manifestUrl;
  params.initData.operationLocation = downloadFolder;
  params.initData.optionFlag = 0;
  params.initData.validateSignature = 0;
  params.initData.intercept = this;
  params.preferences.extraHeaders[kClientIdHeader] = kClientId;
  const auto credentials = s->getProxyCredentials();
  if (!credentials.first.empty()) {
    params.preferences.proxyUserName = credentials.first;
    params.preferences.proxyPassword = credentials.second;
  }
  pdm::PdmInstance* handle = nullptr;
  pdm::createPdmInstance(&handle);
  if (pdm::initPdmInstance(&handle, params) != 0) {
    libraryLog(logger, trell::kLogError, "Failed to initialize NbxQar asset downloader");
    pdm::destroyPdmInstance(&handle);
    // Nothing would change on the next pass: fail now rather than loop.
    raiseError(201, false, false);
    return false;
  }
  if (pdm::startPdm(&handle) != 0) {
    libraryLog(logger, trell::kLogError, "Failed to download NbxQar asset");
    pdm::destroyPdmInstance(&handle);
    raiseError(201, false, false);
    return false;
  }
  libraryLog(logger, trell::kLogInfo, "Downloading latest NbxQar");

  const bool updateMode = s->installMode.load() == InstallMode::Update;
  pdm::PdmStatus pdmStatus;
  pdm::PdmError error(0, true, "");
  bool failed = false;
  bool cancelled = false;
  for (bool done = false; !done;) {
    pdm::getPdmStatus(&handle, &pdmStatus);
    pdm::getPdmError(&handle, &error);
    const uint32_t bits = pdmStatus.statusBits;
    if (bits == pdm::kPdmPausedByError) {
      int action = s->jexCallbackAction.load();
      if (!updateMode || action == kJexActionNone) {
        failed = true;
        status = mapPdmErrorToJexStatus(error.code);
        if (updateMode) {
          libraryLog(logger, trell::kLogError,
                     "Failed to download Jex. PDM error code:%d. Jex Error Code: %d", error.code,
                     status);
        }
        done = true;
      } else if (action == kJexActionContinue || action == kJexActionRetry) {
        // Consumed only when still the answer we read: a Cancel written since is kept.
        if (s->jexCallbackAction.compare_exchange_strong(action, kJexActionNone)) {
          const auto current = s->getProxyCredentials();
          if (!current.first.empty()) {
            // The client id and the other preferences go on with the new credentials.
            dle::DLEPrefStruct preferences = params.preferences;
            preferences.proxyUserName = current.first;
            preferences.proxyPassword = current.second;
            pdm::setPdmDownloadPreference(&handle, preferences);
          }
          pdm::resumePdm(&handle);
        }
      } else if (action == kJexActionCancel) {
        pdm::cancelPdm(&handle);
        cancelled = true;
        done = true;
      }
    } else if (bits == pdm::kPdmFailed) {
      failed = true;
      status = error.code ? mapPdmErrorToJexStatus(error.code) : 201;
      libraryLog(logger, trell::kLogError,
                 "PDM stopped with fatal error in downloading Jex with error %d", error.code);
      done = true;
    } else if (bits == pdm::kPdmComplete) {
      if (error.code != 0) {
        failed = true;
        status = mapPdmErrorToJexStatus(error.code);
      } else {
        libraryLog(logger, trell::kLogInfo, "PDM successfully downloaded Jex");
      }
      done = true;
    } else if (bits == pdm::kPdmClosed) {
      // Closed after a successful start without finishing: nothing will come any more.
      failed = true;
      status = error.code ? mapPdmErrorToJexStatus(error.code) : 201;
      done = true;
    } else if ((wasRunning && !running.load()) || s->jexCallbackAction.load() == kJexActionCancel) {
      pdm::cancelPdm(&handle);
      cancelled = true;
      done = true;
    }
    if (!done) std::this_thread::sleep_for(kPollInterval);
  }
  pdm::destroyPdmInstance(&handle);

  const int action = s->jexCallbackAction.load();
  libraryLog(logger, trell::kLogInfo, "Downloading status %d", action);
  if (cancelled || (action == kJexActionCancel && updateMode)) {
    status = 215;
    if (updateMode || !running.load()) s->workflowState = Terminate;
    return false;
  }

  if (failed) {
    if (status == 0) status = 201;
    jexLibraryPath = downloadedLibrary;
    if (!installedPresent) {
      libraryLog(logger, trell::kLogInfo, "Jex doesn't exist at path %s", jexLibraryPath.c_str());
      // A full disk or a dead server is named as such; every other failure stays a download
      // failure.
      raiseError(status == 207 || status == 208 ? status : 201, false, false);
      return false;
    }
    // Whatever the failed package left under that name is not the installed copy.
    trell::FileUtils::DeleteFile(jexLibraryPath);
    trell::FileUtils::DeleteFile(jexLibraryPath + ".p7s");
    if (!trell::FileUtils::CopyFile(installed, jexLibraryPath, false, 0, 0, logger)) {
      libraryLog(logger, trell::kLogInfo, "failed to copy jex library from machine to %s",
                 jexLibraryPath.c_str());
      raiseError(43, false, false);
      return false;
    }
    trell::FileUtils::CopyFile(installed + ".p7s", jexLibraryPath + ".p7s", false, 0, 0, logger);
    libraryLog(logger, trell::kLogInfo, "Jex dll is latest on machine");
    s->workflowState = ValidateJex;
    return false;
  }

  std::vector<std::string> markers;
  std::vector<std::string> inside;
  trell::FileUtils::FindFiles(downloadFolder, kMarkerExtension, markers, true);
  for (const std::string& marker : markers) {
    // A marker reached through a link out of the download folder names nothing of ours.
    if (resolvesInside(joined(parentOf(marker), kJexLibraryName), downloadFolder))
      inside.push_back(marker);
  }
  jexLibraryPath =
      inside.size() == 1 ? joined(parentOf(inside[0]), kJexLibraryName) : downloadedLibrary;
  jexClaimApplies = true;
  s->workflowState = ValidateJex;
  status = 0;
  return true;
}

int WorkflowManager::validateJexLibrary() {
  QarSessionProxy* s = librarySession();
  jexsign::CheckedCopy copy;
  const bool copied = s && jexsign::makeCheckedCopy(jexLibraryPath, s->tempPath,
                                                    libraryEnvironment.signerToolPath, copy);
  if (!copied && copy.copyError != 0) {
    // Still refused, but as what it is: a full disk is no unsigned library.
    libraryLog(logger, trell::kLogError, "could not copy the library %s for its check: %s",
               jexLibraryPath.c_str(), std::strerror(copy.copyError));
    const int status = isDiskFull(copy.copyError) ? 208 : 42;
    raiseError(status, false, false);
    return status;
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
  if (traced) {
    if (!bundlePath()) return false;
    path = joined(parentOf(parentOf(bundle)), "Core", kJexLibraryName);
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
    if (!jexsign::makeCheckedCopy(path, s->tempPath, libraryEnvironment.signerToolPath, copy) ||
        copy.verdict != jexsign::Verdict::kMaker) {
      libraryLog(logger, trell::kLogError, "Jex at path %s is not signed by Tovin", path.c_str());
      jexsign::removeCheckedCopy(copy);
      return false;
    }
    if (!jexVersionAcceptable(copy.path, false)) {
      jexsign::removeCheckedCopy(copy);
      return false;
    }
    path = copy.path;
    checkedJexPath = copy.path;
  }
  if (!s->jexHelper) s->jexHelper = JexHelperInterface::getInstance();
  return s->jexHelper->load(path);
}
