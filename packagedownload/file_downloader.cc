/*
 * Drives one file download through the engine as a state machine that a workflow polls.
 * setupDownload() stores the target and takes a share in the process-wide engine library; the
 * polls then create, initialise, start and watch the engine's downloader. The engine reports back
 * through notify(), which stores progress, errors and the end of the download in atomics and in a
 * mutex-guarded error that the polling side reads. closeDownload() returns the bridge to idle so
 * that it can be set up for another file, while the library share is kept until destruction.
 */
#include "packagedownload/file_downloader.h"

#include "packagedownload/pdm_instance.h"
#include "packagedownload/pdm_log.h"
#include "trellutils/logger.h"
#include "trellutils/threads.h"

namespace tovin {
namespace PackageDownloadManager {

namespace {

// One engine library reference for every bridge in the process.
struct LibraryReference {
  // Guards the pointer and the count together; both are touched only while it is held, including
  // when a downloader is created from the pointer.
  trell::NamedLock lock{"PDMWorkflowManager::FileDownloader::zurLibRef"};
  dle::DLELibRef* zurLibRef = nullptr;
  int32_t users = 0;
};

LibraryReference& library() {
  // Never destroyed: a bridge owned by a static may still release its user at exit.
  static LibraryReference* reference = new LibraryReference();
  return *reference;
}

}  // namespace

FileDownloader::FileDownloader() = default;

// The order matters: the downloader was created from the library, so it is closed before this
// bridge gives up its share, which may unload the library. The state is tested too because a
// preparation that failed halfway leaves a handle although isInitialised is still false.
FileDownloader::~FileDownloader() {
  if (isInitialised.load() || currentState.load() != kFdIdle) closeDownload();
  releaseLibrary();
}

int32_t FileDownloader::libraryUserCount() {
  LibraryReference& lib = library();
  trell::NamedLockGuard guard(&lib.lock);
  return lib.users;
}

bool FileDownloader::libraryLoaded() {
  LibraryReference& lib = library();
  trell::NamedLockGuard guard(&lib.lock);
  return lib.zurLibRef != nullptr;
}

// Gives back this bridge's share at most once, guarded by holdsLibrary. With two bridges the count
// goes from 2 to 1 and the library stays; the second release takes it to 0 and unloads it.
void FileDownloader::releaseLibrary() {
  if (!holdsLibrary) return;
  LibraryReference& lib = library();
  trell::NamedLockGuard guard(&lib.lock);
  holdsLibrary = false;
  if (!lib.zurLibRef) return;
  if (--lib.users <= 0) {
    lib.users = 0;
    dle::releaseDLELibrary(&lib.zurLibRef);
    lib.zurLibRef = nullptr;
  }
}

bool FileDownloader::setupDownload(const std::string& url, const std::string& folder,
                                   const std::string& fileName) {
  input.serverfullpath = url;
  input.targetFolder = folder;
  input.targetFileName = fileName;
  LibraryReference& lib = library();
  trell::NamedLockGuard guard(&lib.lock);
  if (!lib.zurLibRef) {
    const int result = dle::initDLELibrary(&lib.zurLibRef);
    // DLE_ALREADY_SET counts as success. On a real failure no share is taken, though the new URL,
    // folder and file name are already stored.
    if (result != dle::DLE_SUCCESS && result != dle::DLE_ALREADY_SET) return false;
  }
  // A bridge set up again for its next file keeps the one user it already is.
  if (!holdsLibrary) {
    ++lib.users;
    holdsLibrary = true;
  }
  return true;
}

void FileDownloader::setPreferences(const dle::DLEPrefStruct& prefs) {
  preferences = prefs;
  // New preferences for a download set up again must not undo the validator's segment size.
  if (dle::ValidatorBase* v = validator.load()) preferences.segmentSize = v->getSegmentSize();
}

// Returns the validator that was in place before the call. Null, or the one already set, changes
// nothing, so a validator can be replaced but not removed. The caller keeps ownership and must
// keep it alive while the engine may still deliver segments.
dle::ValidatorBase* FileDownloader::setValidator(dle::ValidatorBase* newValidator) {
  dle::ValidatorBase* previous = validator.load();
  if (!newValidator || newValidator == previous) return previous;
  validator.store(newValidator);
  // Segments must line up with the validation data's.
  preferences.segmentSize = newValidator->getSegmentSize();
  return previous;
}

void FileDownloader::setProxyCredentials(const std::string& user, const std::string& password) {
  preferences.proxyUserName = user;
  preferences.proxyPassword = password;
  // An existing downloader is given the new credentials at once; otherwise they wait in
  // preferences until prepareDownload() copies them into the input.
  if (handle) dle::setFileDownloaderPreference(handle, &preferences);
}

void FileDownloader::storeError(const FileDownloaderError& e) {
  std::lock_guard<std::mutex> lock(errorMutex);
  error = e;
}

FileDownloaderError FileDownloader::lastError() const {
  std::lock_guard<std::mutex> lock(errorMutex);
  return error;
}

// Each of these three takes its own copy of the error, so two calls in a row may describe
// different errors. Use lastError() when the values must belong together.
int32_t FileDownloader::errorType() const { return lastError().errorType; }
int32_t FileDownloader::extendedErrorCode() const { return lastError().extendedErrorCode; }
bool FileDownloader::recoverable() const { return lastError().recoverable; }

// Turns an engine result into true or false and, on failure, fetches and keeps the engine's
// details. Success leaves the previous error in place, so the stored error means something only
// after a failure. Without a handle the default values of DLEErrorInfo are stored.
bool FileDownloader::recordEngineError(int result) {
  if (result == dle::DLE_SUCCESS) return true;
  dle::DLEErrorInfo info;
  if (handle) dle::getFileDownloaderLastError(handle, &info);
  storeError({info.errorType, info.extendedErrorCode, info.isRecoverable});
  logSystemWords(info, trell::kLogError);
  return false;
}

void FileDownloader::logSystemWords(const dle::DLEErrorInfo& info, int level) {
  // The codes say what kind of error it was; a reader of the log needs the system's words.
  if (const char* words = dle::fileSystemErrorText(info))
    pdmLog(level, kWorkflowCategory, "The file system said: %s", words);
}

// Climbs from idle through created and initialised to ready in one call if nothing fails. Each
// stage stores its state only after succeeding, so after a failure the next call goes on from the
// stage that failed; for example, when the size query fails the state stays kFdInitialised and
// only the query is repeated.
bool FileDownloader::prepareDownload() {
  if (currentState.load() == kFdIdle) {
    // The bytes of the file before stay readable until here; the new file's percentage must
    // not start from them.
    downloaded.store(0);
    LibraryReference& lib = library();
    int result;
    {
      trell::NamedLockGuard guard(&lib.lock);
      result = dle::createFileDownloader(&lib.zurLibRef, &handle);
    }
    if (!recordEngineError(result)) return false;
    currentState.store(kFdCreated, std::memory_order_release);
  }
  if (currentState.load() == kFdCreated) {
    input.preferences = preferences;
    input.useResumeFile = true;
    for (int type :
         {dle::DLE_NOTIFY_PROGRESS, dle::DLE_NOTIFY_SEGMENT_DOWNLOADED, dle::DLE_NOTIFY_ERROR}) {
      dle::addFileDownloaderIntercept(handle, type, this);
    }
    if (!recordEngineError(dle::initFileDownloader(handle, &input))) return false;
    currentState.store(kFdInitialised, std::memory_order_release);
  }
  if (currentState.load() == kFdInitialised) {
    // A single-stream download skips the size query. Its remote size stays 0, and
    // downloadPercent() therefore reports 0 throughout.
    if (!preferences.singleStream) {
      uint64_t size = 0;
      bool multiStream = false;
      if (!recordEngineError(dle::getFileDownloaderRemoteSize(handle, &size, &multiStream))) {
        return false;
      }
      remoteSize.store(size);
      multiStreamPossible = multiStream;
    }
    currentState.store(kFdReady, std::memory_order_release);
  }
  isInitialised.store(true);
  return true;
}

bool FileDownloader::startDownload() {
  if (!isInitialised.load()) return false;
  if (!recordEngineError(dle::startFileDownloader(handle))) return false;
  // A fast download may already have announced its end; that stands.
  int32_t expected = kFdReady;
  currentState.compare_exchange_strong(expected, kFdDownloading, std::memory_order_acq_rel);
  return true;
}

// Does at most one step per call: a first poll prepares, a second starts, and later ones report
// progress until notify() stores an end state. False means that this step failed or that the
// download had already stopped with an error; state() tells whether that error can be retried.
bool FileDownloader::pollDownload(PdmInstance* instance, int workflowState) {
  switch (currentState.load(std::memory_order_acquire)) {
    case kFdIdle:
    case kFdCreated:
    case kFdInitialised: return prepareDownload();
    case kFdReady: return startDownload();
    case kFdDownloading:
      updatePdmProgress(instance, workflowState, static_cast<int>(downloadPercent()), false);
      return true;
    case kFdPaused:
    case 6: return true;
    case kFdRetryableError:
    case kFdFatalError:
      // Named, since the same words are logged for the applications list and the package too.
      pdmLog(trell::kLogWarn, kPdmCategory, "Manifest file could not be downloaded: %s",
             input.targetFileName.c_str());
      return false;
    case kFdComplete: pdmLog(trell::kLogTrace, "", "Download Complete for the file"); return true;
    default: return true;
  }
}

bool FileDownloader::pauseDownload() {
  if (!isInitialised.load()) {
    pdmLog(trell::kLogInfo, "", "FileDownload is not initialized. So, cannot pause it");
    return false;
  }
  // The paused state is stored only once the engine has accepted the pause; a refusal leaves the
  // state as it was.
  if (!recordEngineError(dle::pauseFileDownloader(handle))) {
    pdmLog(trell::kLogInfo, "", "Could not pause the download");
    return false;
  }
  pdmLog(trell::kLogInfo, "", "Download Paused");
  currentState.store(kFdPaused, std::memory_order_release);
  return true;
}

bool FileDownloader::resumeDownload() {
  if (!isInitialised.load()) {
    pdmLog(trell::kLogInfo, "", "Download could not be resumed isInitialize=false");
    return false;
  }
  // Announced before the engine runs again, so that what it reports from then on stands.
  currentState.store(kFdDownloading, std::memory_order_release);
  if (recordEngineError(dle::resumeFileDownloader(handle))) {
    pdmLog(trell::kLogTrace, "", "Download Resumed");
    return true;
  }
  pdmLog(trell::kLogWarn, kWorkflowCategory, "Download could not be resumed");
  // recoverable() reads the error that recordEngineError() has just stored, so the failed resume
  // itself decides between the retryable and the fatal state.
  currentState.store(recoverable() ? kFdRetryableError : kFdFatalError, std::memory_order_release);
  return false;
}

// Returns false when there is nothing to close. Otherwise the state goes back to idle, from which
// the next poll prepares a new downloader. The downloaded byte count is deliberately not reset
// here.
bool FileDownloader::closeDownload() {
  if (!isInitialised.load() && currentState.load() == kFdIdle) return false;
  if (handle) {
    // Joins the engine's threads: no notification reaches this object afterwards.
    dle::stopFileDownloader(handle);
    dle::closeFileDownloader(&handle);
  }
  handle = nullptr;
  isInitialised.store(false);
  currentState.store(kFdIdle, std::memory_order_release);
  remoteSize.store(0);
  return true;
}

// With 50 of 200 bytes written this gives 50 * 100 / 200 = 25. An unknown size gives 0 instead of
// a division by zero.
float FileDownloader::downloadPercent() const {
  const uint64_t total = remoteSize.load();
  if (!isInitialised.load() || total == 0) return 0.0f;
  return static_cast<float>(downloaded.load()) * 100.0f / static_cast<float>(total);
}

// Called by the engine, on its own threads, for the types registered in prepareDownload(). It
// therefore touches only atomics, the mutex-guarded error and the log. An absent, empty or too
// short payload is answered with -7 before its fields are read.
int FileDownloader::notify(int type, const void* data, int length) {
  if (!data || length == 0) return -7;
  switch (type) {
    case dle::DLE_NOTIFY_SEGMENT_DOWNLOADED: {
      if (static_cast<size_t>(length) < sizeof(dle::DLESegmentPayload)) return -7;
      const auto* segment = static_cast<const dle::DLESegmentPayload*>(data);
      dle::ValidatorBase* v = validator.load();
      // Without a validator every segment is accepted. One that fails validation is logged and
      // answered with kInterceptReject instead of 0.
      if (v && !v->validateSegment(segment->data, segment->segmentSize, segment->segmentNumber)) {
        pdmLog(trell::kLogError, kWorkflowCategory, "Segment %d of size %d is Invalid",
               static_cast<int>(segment->segmentNumber), static_cast<int>(segment->segmentSize));
        return dle::kInterceptReject;
      }
      return 0;
    }
    case dle::DLE_NOTIFY_ERROR: {
      if (static_cast<size_t>(length) < sizeof(dle::DLEErrorInfo)) return -7;
      const auto* info = static_cast<const dle::DLEErrorInfo*>(data);
      // The error first: whoever sees the state that announces it must find it.
      storeError({info->errorType, info->extendedErrorCode, info->isRecoverable});
      if (info->isRecoverable) {
        pdmLog(trell::kLogWarn, kWorkflowCategory,
               "A user retryable error has occured while downloading the file. errotType = %d "
               "extendedErrorCode = %d",
               info->errorType, info->extendedErrorCode);
        currentState.store(kFdRetryableError, std::memory_order_release);
      } else {
        pdmLog(trell::kLogError, kWorkflowCategory,
               "Fatal error has occured. errotType = %d extendedErrorCode = %d", info->errorType,
               info->extendedErrorCode);
        currentState.store(kFdFatalError, std::memory_order_release);
      }
      logSystemWords(*info, info->isRecoverable ? trell::kLogWarn : trell::kLogError);
      return 0;
    }
    case dle::DLE_NOTIFY_PROGRESS: {
      if (static_cast<size_t>(length) < sizeof(dle::DLEProgressPayload)) return -7;
      const auto* progress = static_cast<const dle::DLEProgressPayload*>(data);
      // The byte count goes in before the complete state, whose release store pairs with the
      // acquire load in state() and pollDownload(): a reader that sees the end also sees the final
      // count.
      downloaded.store(progress->bytesWritten);
      if (progress->downloadState == dle::kDownloadStateComplete) {
        currentState.store(kFdComplete, std::memory_order_release);
      }
      return 0;
    }
    default: return 0;
  }
}

}  // namespace PackageDownloadManager
}  // namespace tovin
