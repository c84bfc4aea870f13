/*
 * Runs one package operation as a list of states, stepped by a manager thread that handles one
 * state per pass and sleeps in between. The operation type selects the list, the folders and the
 * progress weights. Client calls and the thread share the instance under its mutex, which the
 * thread gives up while sleeping, so a cancel or resume takes effect at its next pass. Status and
 * error records have a mutex of their own, so they can be polled while a step runs. start and
 * shutDown exclude each other through lifecycleMutex, which is taken before the instance mutex.
 */
#include "packagedownload/pdm_instance.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "packagedownload/pdm_log.h"
#include "packagedownload/pdm_paths.h"
#include "trellutils/file_utils.h"
#include "trellutils/logger.h"
#include "trellutils/string_utils.h"

namespace tovin {
namespace PackageDownloadManager {

std::string joinPath(const std::string& folder, const std::string& name) {
  std::string path = folder;
  // The fallback builds the path from the folder again, so nothing a failed append left in it is
  // kept.
  if (!trell::FileUtils::AppendPathComponent(path, name)) path = folder + "/" + name;
  return path;
}

// "a/b.zip" gives "b.zip", text without a slash comes back whole, and text ending in a slash gives
// an empty string.
std::string afterLastSlash(const std::string& text) {
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

namespace {

// The slash itself is dropped: "a/b/m.xml" gives "a/b". Text without a slash gives an empty
// string, unlike afterLastSlash, which returns it whole.
std::string upToLastSlash(const std::string& text) {
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

bool isFolder(const std::string& path) {
  bool folder = false;
  return !path.empty() && trell::FileUtils::FileExistsIsFolder(path, folder) && folder;
}

void sleepStep() { std::this_thread::sleep_for(std::chrono::milliseconds(kPdmStepMilliseconds)); }

// The work folder of a manifest package: made fresh and private in the temporary folder,
// named after a new GUID, and locked for as long as it exists, so that no other run takes it
// for the folder of a killed one.
bool makeWorkFolder(PdmContext& context) {
  // A restarted run goes on where it stopped and needs what it already fetched.
  if (context.ownsDownloadFolder && isFolder(context.downloadFolder)) return true;
  std::string temp;
  if (!trell::FileUtils::GetSpecialFolderPath(trell::SpecialFolderId::Temp, temp) || temp.empty()) {
    pdmLog(trell::kLogError, kPdmCategory, "Failed to get temp location for download operations");
    return false;
  }
  std::string guid;
  if (!trell::StringUtils::CreateUUIDString(guid) || guid.empty()) {
    pdmLog(trell::kLogError, kPdmCategory, "Failed to generate GUIDString for download operations");
    return false;
  }
  pdmLog(trell::kLogTrace, "", "GUID String generated for download operations is %s", guid.c_str());
  std::string folder;
  int lock = -1;
  if (!trell::FileUtils::CreateLockedWorkFolder(temp, guid, folder, lock)) {
    pdmLog(trell::kLogError, kPdmCategory, "Failed to create directory at %s",
           (temp + "/" + guid).c_str());
    return false;
  }
  // Reached on a restart when the earlier folder has vanished: its lock descriptor is closed
  // before the new one takes its place, or it would leak. The context is changed only now, so a
  // failure above leaves it as it was.
  context.releaseWorkFolderLock();
  context.downloadFolder = folder;
  context.ownsDownloadFolder = true;
  context.workFolderLock = lock;
  return true;
}

}  // namespace

// ---- PdmContext ----

PdmContext::PdmContext() = default;

PdmContext::~PdmContext() {
  // The asset first: a disk image it mounted is detached before its file goes.
  delete asset;
  asset = nullptr;
  if (ownsDownloadFolder && !downloadFolder.empty()) {
    trell::FileUtils::DeleteDirectory(downloadFolder, true, false, nullptr, false);
  }
  // Only once the folder is gone: a sweep may take what is left of it then.
  releaseWorkFolderLock();
  delete validator;
  validator = nullptr;
}

// A descriptor of -1 means no lock is held, so a repeated call does nothing.
void PdmContext::releaseWorkFolderLock() {
  if (workFolderLock >= 0) ::close(workFolderLock);
  workFolderLock = -1;
}

// ---- workflow table ----

bool WorkflowGeneratorBase::generateWorkflow(PdmInstance* instance) { return instance != nullptr; }

// Each row is the order of states for one operation type. ProvidedManifest has no manifest
// download, because init received the XML itself, and it checks for an asset already downloaded
// before fetching it.
PDMWorkflowGenerator::PDMWorkflowGenerator() {
  table[ManifestPackage] = {DOWNLOAD_ASSET_MANIFEST,
                            PARSE_ASSET_MANIFEST,
                            DOWNLOAD_ASSET_VALIDATION,
                            PARSE_ASSET_VALIDATION,
                            DOWNLOAD_ASSET,
                            EXECUTE_ASSET_ACTIONS,
                            WORKFLOW_END};
  table[SingleFile] = {DOWNLOAD_ASSET, VALIDATE_ASSET_SIGNATURE, WORKFLOW_END};
  table[ProvidedManifest] = {PARSE_ASSET_MANIFEST,
                             DOWNLOAD_ASSET_VALIDATION,
                             PARSE_ASSET_VALIDATION,
                             CHECK_ASSET_DOWNLOADED,
                             DOWNLOAD_ASSET,
                             EXECUTE_ASSET_ACTIONS,
                             WORKFLOW_END};
}

bool PDMWorkflowGenerator::generateWorkflow(PdmInstance* instance) {
  if (!WorkflowGeneratorBase::generateWorkflow(instance)) return false;
  // An unknown type gets an empty row: the run completes at once.
  workflow = table[instance->context.initData.operationType];
  return true;
}

void WorkflowManagerBase::handleState(int, PdmInstance*) {}

// ---- PdmInstance ----

PdmInstance::PdmInstance() { iterator.generator = &generator; }

PdmInstance::~PdmInstance() = default;

// The status is kept twice. runStatus steers the control code and is used under the instance
// mutex, which callers hold; the copy in the record is what pollers read, under recordMutex.
void PdmInstance::setRunStatus(uint32_t bits) {
  runStatus = bits;
  std::lock_guard<std::mutex> lock(recordMutex);
  context.status.statusBits = bits;
}

void PdmInstance::setProgressPercent(int32_t percent) {
  std::lock_guard<std::mutex> lock(recordMutex);
  context.status.progressPercent = percent;
}

void PdmInstance::setTotalSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(recordMutex);
  context.status.totalSize = size;
}

// Overwrites the record in place, because the intercept was given its address and may still hold
// it.
void PdmInstance::storeError(const PdmError& error) {
  std::lock_guard<std::mutex> lock(recordMutex);
  context.error.code = error.code;
  context.error.retryable = error.retryable;
  context.error.message = error.message;
  context.error.sourceUrl = error.sourceUrl;
}

void PdmInstance::resetError() { storeError(PdmError()); }

// Takes recordMutex alone, so an intercept called with the instance mutex held can still poll
// without a deadlock.
PdmStatus PdmInstance::statusCopy() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  return context.status;
}

PdmError PdmInstance::errorCopy() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  return context.error;
}

// Checks the input before storing anything, so a refused call leaves the context untouched. An
// operation location is needed for every type, the initiator URL for all but ProvidedManifest, and
// that type needs the manifest XML instead.
int PdmInstance::init(const PdmInitParams& params) {
  trell::NamedLockGuard guard(&mutex);
  const PdmInitData& data = params.initData;
  const char* refusal = nullptr;
  if (data.initiatorUrl.empty() && data.operationType != ProvidedManifest) {
    refusal = "Failed to Init PDM instance as the initiator URL is empty";
  } else if (data.operationLocation.empty()) {
    refusal = "Failed to Init PDM instance as the operation URL is empty";
  } else if (data.operationType == ProvidedManifest && data.initiatorData.empty()) {
    refusal = "Failed to Init PDM instance as the initiator data is empty";
  }
  if (refusal) {
    pdmLog(trell::kLogError, kPdmCategory, "%s", refusal);
    return kPdmInitRefused;
  }
  context.initData = data;
  context.preferences = params.preferences;
  context.initialised = 1;
  return kPdmOk;
}

bool PdmInstance::managerThreadRunning() {
  std::lock_guard<std::mutex> lock(endMutex);
  return threadActive;
}

// Wakes a start that waits for the previous run. start also calls it when no thread could be made,
// to take back the flag it had set.
void PdmInstance::managerThreadEnded() {
  std::lock_guard<std::mutex> lock(endMutex);
  threadActive = false;
  endSignal.notify_all();
}

// The condition is tested before waiting and after each wake-up, so a thread that has already
// ended returns true at once and a stray wake-up is ignored. False means the time ran out.
bool PdmInstance::waitForManagerThreadEnd(int milliseconds) {
  std::unique_lock<std::mutex> lock(endMutex);
  return endSignal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return !threadActive; });
}

// Starts a run from a finished status, be it failed, closed or complete; a running or paused
// instance is refused. lifecycleMutex is held throughout, so two starts, or a start and a
// shutDown, cannot both handle the manager thread.
int PdmInstance::start() {
  std::lock_guard<std::mutex> life(lifecycleMutex);
  mutex.Lock();
  if (!context.initialised) {
    mutex.Unlock();
    return kPdmNotInitialised;
  }
  if (!(runStatus & kPdmFinishedMask)) {
    pdmLog(trell::kLogInfo, "", "PDM is either running already or closed");
    mutex.Unlock();
    return kPdmStartRefused;
  }
  if (managerThread.IsRunning()) {
    // The thread of the previous run ends at its next check; two must never step this
    // instance together.
    mutex.Unlock();
    // The instance mutex had to be released first: the old thread needs it to leave its loop, and
    // holding it here would make this wait run out.
    if (!waitForManagerThreadEnd(10 * 1000)) {
      pdmLog(trell::kLogInfo, "", "PDM is either running already or closed");
      return kPdmStartRefused;
    }
    managerThread.Stop();
    // Other calls could have changed the instance while the mutex was free, so the conditions are
    // tested again.
    mutex.Lock();
    if (!context.initialised || !(runStatus & kPdmFinishedMask)) {
      mutex.Unlock();
      return kPdmStartRefused;
    }
  }
  if (!generator.generateWorkflow(this)) {
    pdmLog(trell::kLogError, kPdmCategory, "Failed to generate workflow");
    mutex.Unlock();
    return kPdmFailure;
  }
  prepareOperationFolders(this);
  // A download that failed fatally cannot go on: the step that failed sets it up afresh.
  if (fileDownloader.state() == kFdFatalError) fileDownloader.closeDownload();
  // Kept so that a thread that cannot be made leaves the status as it was before the call.
  const uint32_t previous = runStatus;
  // Running from here on: a cancel that comes before the thread's first step is seen by it.
  setRunStatus(kPdmRunning);
  {
    // endMutex guards this flag, not the instance mutex, because waitForManagerThreadEnd reads it
    // without holding the latter.
    std::lock_guard<std::mutex> lock(endMutex);
    threadActive = true;
  }
  if (!managerThread.Start(&runManagerThread, this, &threadId)) {
    managerThreadEnded();
    setRunStatus(previous);
    pdmLog(trell::kLogError, kPdmCategory, "Could not make manager thread");
    pdmLog(trell::kLogError, kPdmCategory, "Failed to run the thread for the workflow");
    mutex.Unlock();
    return kPdmFailure;
  }
  // The new thread can take its first step only from here on, since it needs this mutex.
  mutex.Unlock();
  return kPdmOk;
}

// Applies a client's request to the file downloader; the caller holds the instance mutex and sets
// the run status itself. What happens depends on both the workflow state and the downloader's
// state, as only three of the states download anything.
void PdmInstance::handleClientAction(int action) {
  if (iterator.atEnd()) {
    pdmLog(trell::kLogTrace, "",
           "State machine is going to end so no need to handle any client action on that.");
    return;
  }
  const int state = iterator.current();
  const bool downloadState = state == DOWNLOAD_ASSET_MANIFEST ||
                             state == DOWNLOAD_ASSET_VALIDATION || state == DOWNLOAD_ASSET;
  switch (action) {
    case kPdmActionPause:
      if (!downloadState) break;
      if (fileDownloader.state() == kFdDownloading) {
        fileDownloader.pauseDownload();
      } else {
        pdmLog(trell::kLogTrace, "",
               "State of file downloader is %d which is not downloading state so not taking any "
               "step for pausing, just pausing the state machine.",
               fileDownloader.state());
      }
      break;
    case kPdmActionResume: {
      // setDownloadPreference replaces the whole preference record, so the stream choice is set
      // again here to fit the state being resumed. Other states leave it alone.
      if (state == DOWNLOAD_ASSET_VALIDATION) {
        context.preferences.singleStream = true;
      } else if (state == DOWNLOAD_ASSET_MANIFEST || state == DOWNLOAD_ASSET) {
        context.preferences.singleStream = false;
      }
      // Comes before the download resumes, so that credentials a client supplied while paused are
      // the ones in use.
      fileDownloader.setProxyCredentials(context.preferences.proxyUserName,
                                         context.preferences.proxyPassword);
      const int32_t fdState = fileDownloader.state();
      // A paused download and one stopped by a retryable error both go on from the same
      // downloader; a fatal error cannot, so that download is closed instead.
      if (fdState == kFdPaused || fdState == kFdRetryableError) {
        fileDownloader.resumeDownload();
      } else if (fdState == kFdFatalError) {
        // The state handler sets a fresh download up at its next step.
        fileDownloader.closeDownload();
      } else {
        pdmLog(trell::kLogTrace, "",
               "State of file downloader is %d so not taking any step to resume, just resuming "
               "the state machine",
               fdState);
      }
      break;
    }
    case kPdmActionCancel:
      // The other states have no download to close; the closed status set by cancel is enough to
      // end the loop after them.
      if (downloadState) fileDownloader.closeDownload();
      break;
    default: break;
  }
}

// Accepts an instance paused by the client or by an error. The downloader is prepared before the
// status turns to running, and the mutex is held over both, so the thread cannot step a state in
// between.
int PdmInstance::resume() {
  trell::NamedLockGuard guard(&mutex);
  if (!context.initialised) return kPdmNotInitialised;
  if (!(runStatus & kPdmPausedMask)) {
    pdmLog(trell::kLogInfo, "",
           "PDM is not paused or paused by error so it might be running/stopped so no need to "
           "resume. State is %d",
           static_cast<int>(runStatus));
    return kPdmFailure;
  }
  handleClientAction(kPdmActionResume);
  setRunStatus(kPdmRunning);
  resetError();
  return kPdmOk;
}

// Returns without waiting for the thread, which sees the closed status at its next check.
// Cancelling a finished run changes nothing and still succeeds, so a completed or failed status is
// kept.
int PdmInstance::cancel() {
  trell::NamedLockGuard guard(&mutex);
  if (!context.initialised) return kPdmNotInitialised;
  if (runStatus & kPdmFinishedMask) {
    pdmLog(trell::kLogTrace, "", "PDM is already complete so no need to cancel.");
    return kPdmOk;
  }
  handleClientAction(kPdmActionCancel);
  setRunStatus(kPdmClosed);
  return kPdmOk;
}

void PdmInstance::setDownloadPreference(const dle::DLEPrefStruct& prefs) {
  trell::NamedLockGuard guard(&mutex);
  context.preferences = prefs;
}

// Cancels first so that the thread's loop has a reason to end, then waits for it. cancel has
// released the instance mutex by the time of the wait, and the thread needs that mutex to get out.
void PdmInstance::shutDown() {
  cancel();
  std::lock_guard<std::mutex> life(lifecycleMutex);
  pdmLog(trell::kLogTrace, "", "Workflow closed, waiting for manager thread.");
  if (managerThread.IsRunning()) {
    int joinResult = 0;
    if (!managerThread.Stop(&joinResult)) {
      pdmLog(trell::kLogWarn, "", "Failed to wait for the thread. Error Code : %d", joinResult);
    }
  }
}

// ---- manager thread ----

void* runManagerThread(void* argument) {
  auto* instance = static_cast<PdmInstance*>(argument);
  // Named, so that a process's manager threads can be told from its download workers.
  pthread_setname_np(pthread_self(), kManagerThreadName);
  PDMWorkflowManager manager;
  sleepStep();
  instance->mutex.Lock();
  // A finished status ends the loop, while a paused one keeps it turning without handling states,
  // so a resume needs no new thread.
  while (!(instance->runStatus & kPdmFinishedMask)) {
    if (!(instance->runStatus & kPdmPausedMask)) {
      // The end of the workflow counts as completion only while the run is neither paused nor
      // finished.
      if (instance->iterator.atEnd()) {
        instance->setRunStatus(kPdmComplete);
        break;
      }
      manager.handleState(instance->iterator.current(), instance);
    }
    // Sleeping without the mutex is what lets start, resume and cancel get in between two steps.
    instance->mutex.Unlock();
    sleepStep();
    instance->mutex.Lock();
  }
  // Released before the end is announced, because a start waiting for that announcement locks this
  // mutex next. The announcement is the thread's last use of the instance.
  instance->mutex.Unlock();
  instance->managerThreadEnded();
  return nullptr;
}

// Fills in the URLs, names and folders that the states work with. The three types treat the folder
// differently: ManifestPackage gets a private temporary one, SingleFile creates the client's
// folder if needed, and ProvidedManifest requires it to exist already.
bool prepareOperationFolders(PdmInstance* instance) {
  PdmContext& c = instance->context;
  c.baseUrl = upToLastSlash(c.initData.initiatorUrl);
  switch (c.initData.operationType) {
    case ManifestPackage: c.manifestUrl = c.initData.initiatorUrl; return makeWorkFolder(c);
    case SingleFile:
      if (!isFolder(c.initData.operationLocation)) {
        pdmLog(trell::kLogTrace, "", "operation location does not exist so making one.");
        if (!trell::FileUtils::CreateDirectory(c.initData.operationLocation, false, nullptr)) {
          pdmLog(trell::kLogError, kPdmCategory, "Filed to create directory at path: %s",
                 c.initData.operationLocation.c_str());
          return false;
        }
      }
      c.assetUrl = c.initData.initiatorUrl;
      c.downloadFolder = c.initData.operationLocation;
      // Without a name from the client, the last part of the URL is used, so "a/b/setup.zip" is
      // saved as "setup.zip".
      c.assetFileName =
          c.initData.assetFileName.empty() ? afterLastSlash(c.assetUrl) : c.initData.assetFileName;
      c.assetPath = joinPath(c.downloadFolder, c.assetFileName);
      return true;
    case ProvidedManifest:
      if (!isFolder(c.initData.operationLocation)) {
        pdmLog(trell::kLogTrace, "", "operation location does not exist.");
        return false;
      }
      c.manifestXml = c.initData.initiatorData;
      c.downloadFolder = c.initData.operationLocation;
      return true;
    default: return true;
  }
}

// The share of the total progress that each state brings. The weights add up to 100 per type: 5 +
// 5 + 70 + 20, then 100 alone, then 5 + 95. For ProvidedManifest the actions weigh nothing, so
// progress can stand at 100 while they run. A new state needs its weight taken from the others.
int stateWeight(int32_t operationType, int state) {
  switch (operationType) {
    case ManifestPackage:
      switch (state) {
        case DOWNLOAD_ASSET_MANIFEST:
        case DOWNLOAD_ASSET_VALIDATION: return 5;
        case DOWNLOAD_ASSET: return 70;
        case EXECUTE_ASSET_ACTIONS: return 20;
        default: return 0;
      }
    case SingleFile: return state == DOWNLOAD_ASSET ? 100 : 0;
    case ProvidedManifest:
      if (state == DOWNLOAD_ASSET_VALIDATION) return 5;
      return state == DOWNLOAD_ASSET ? 95 : 0;
    default: return 0;
  }
}

// Adds the current state's weighted share to that of the states already done. In a ManifestPackage
// with both small downloads done, completedProgress is 10; half of the asset adds 70 * 50 / 100 =
// 35, giving 45. The division drops fractions.
void updatePdmProgress(PdmInstance* instance, int state, int percent, bool done) {
  if (!instance) return;
  PdmContext& c = instance->context;
  if (done) percent = 100;
  // A poll can read the bytes of the file before against the size of the next one: a state
  // never takes more than its own weight.
  percent = std::clamp(percent, 0, 100);
  const int share = stateWeight(c.initData.operationType, state) * percent / 100;
  const int progress = c.completedProgress + share;
  // Progress does not move backwards, and equal values cause no event. The record starts at -1, so
  // a first value of 0 is reported too. setProgressPercent has released recordMutex before the
  // intercept runs, which may therefore poll.
  if (progress > c.status.progressPercent) {
    instance->setProgressPercent(progress);
    if (c.initData.intercept) {
      c.initData.intercept->notify(kPdmEventProgress, &c.status, static_cast<int>(sizeof c.status));
    }
  }
  // Done states are added to the base once, so each state should be reported done a single time.
  if (done) c.completedProgress += share;
}

// New pairs go in front. Adding G with 7, PS with 3 and P with -210 to an empty text gives
// "P:-210,PS:3,G:7". The buffer has room for the longest 32-bit value, 11 characters and the
// terminator.
void addPdmKeyValue(std::string& text, const char* key, int value) {
  char number[16];
  std::snprintf(number, sizeof number, "%d", value);
  std::string pair = std::string(key ? key : "") + ":" + number;
  text = text.empty() ? pair : pair + "," + text;
}

// Stores the error, sets the status and tells the intercept, with the instance mutex held by the
// caller. A retryable error pauses the run and keeps the thread waiting for a resume; any other
// ends it as failed.
void reportPdmError(PdmInstance* instance, const PdmError& error, bool addExtendedCode) {
  if (!instance) return;
  PdmContext& c = instance->context;
  // A copy, because the key-value pairs are added to the message and the caller's error is const.
  PdmError stored = error;
  if (addExtendedCode) addPdmKeyValue(stored.message, "PS", c.extendedErrorCode);
  addPdmKeyValue(stored.message, "P", stored.code);
  // The error first: a client that sees the failed status then reads the error must find it.
  instance->storeError(stored);
  instance->setRunStatus(error.retryable ? kPdmPausedByError : kPdmFailed);
  if (c.initData.intercept) {
    c.initData.intercept->notify(kPdmEventError, &c.error, static_cast<int>(sizeof c.error));
  }
}

// Sorts engine errors into three groups: those a client gets unchanged, file and path troubles
// joined under kPdmFileSystemFailure, and the rest as kPdmDownloadFailure. A path that is too
// long, for example, becomes -190.
int32_t mapEngineError(int32_t errorType) {
  switch (errorType) {
    case dle::ERROR_HTTP_INVALID_URL:
    case dle::ERROR_PROXY_AUTHENTICATION_REQUIRED:
    case dle::ERROR_INVALID_CONFIGURATION:
    case dle::ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED:
    case dle::ERROR_WRITE_PERMISSION:
    case dle::ERROR_OUTPUT_DISK_FULL:
    case dle::ERROR_SERVER_UNRESPONSIVE:
    case dle::ERROR_NETWORK_UNAVAILABLE:
    case dle::ERROR_DOWNLOAD_FILE_INVALID: return errorType;
    case dle::ERROR_FILE_HANDLING:
    case dle::ERROR_BAD_PATH_NAME:
    case dle::ERROR_PATH_TOO_LONG:
    case dle::ERROR_RENAME_FAILED: return kPdmFileSystemFailure;
    default: return kPdmDownloadFailure;
  }
}

void reportDownloadFailure(PdmInstance* instance) {
  if (!instance) return;
  const FileDownloaderError e = instance->fileDownloader.lastError();
  if (e.errorType == dle::ERROR_RENAME_FAILED) {
    pdmLog(trell::kLogInfo, "",
           "File already exist. This should not happen because packages is downloaded in new "
           "GUID folder and file is send by client so should not be there already.");
  }
  PdmError error(mapEngineError(e.errorType), e.recoverable, "");
  // mapEngineError can merge several engine errors into one code, so the engine's own number is
  // kept in the message under G.
  addPdmKeyValue(error.message, "G", e.errorType);
  error.sourceUrl = instance->fileDownloader.serverUrl();
  // Must be set before the report, which reads it from the context for the PS pair.
  instance->context.extendedErrorCode = e.extendedErrorCode;
  reportPdmError(instance, error, true);
}

}  // namespace PackageDownloadManager
}  // namespace tovin
