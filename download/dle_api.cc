/*
 * Implements the handle calls as thin wrappers that check pointers and pass the work to the
 * FileDownloadManager behind the handle. A caller sets up the library reference, creates a
 * downloader handle with it, configures and starts that handle, and closes it at the end.
 * createFileDownloader() makes the manager and marks it as owned, which is what lets
 * closeFileDownloader() delete it. Library reference and handle both go through a pointer that has
 * to be null before creation and is nulled on release.
 */
#include "download/dle_api.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "download/engine_logger.h"
#include "download/file_download_manager.h"
#include "download/retry_policy.h"

namespace dle {

// *ref has to be null on entry; another value counts as a library already set up. The logger
// starts before the checks so that their outcome can be logged.
int initDLELibrary(DLELibRef** ref) {
  setUpEngineLogger();
  log()->info("*******************start of Download****************");
  log()->info("ZUR Version is %s", "4.0.0.15");
  if (!ref) return DLE_INVALID_PARAM;
  if (*ref) {
    log()->trace("lib ref already initialized");
    return DLE_ALREADY_SET;
  }
  *ref = new (std::nothrow) DLELibRef();
  return *ref ? DLE_SUCCESS : DLE_FAILED;
}

int releaseDLELibrary(DLELibRef** ref) {
  // Written first, while the logger is still up.
  log()->info("*******************End****************\n\n");
  tearDownEngineLogger();
  if (!ref || !*ref) return DLE_INVALID_PARAM;
  delete *ref;
  *ref = nullptr;
  return DLE_SUCCESS;
}

int createFileDownloader(DLELibRef** ref, FileDownloaderHandle** handle) {
  if (!ref || !*ref || !handle) {
    log()->warn("", "createFileDownloader: invalid param");
    return DLE_INVALID_PARAM;
  }
  if (*handle) return DLE_ALREADY_SET;
  auto* h = new (std::nothrow) FileDownloaderHandle();
  // The manager is only tried once the handle exists. If it fails, the handle is deleted below
  // (delete accepts null too), so no half-built pair gets out.
  FileDownloadManager* manager = h ? new (std::nothrow) FileDownloadManager() : nullptr;
  if (!h || !manager) {
    delete h;
    *handle = nullptr;
    log()->warn("", "failed to create file downloader");
    return DLE_FAILED;
  }
  h->manager = manager;
  h->ownsManager = true;
  *handle = h;
  return DLE_SUCCESS;
}

int closeFileDownloader(FileDownloaderHandle** handle) {
  if (!handle || !*handle) {
    log()->warn("", "closeFileDownloader: invalid param");
    return DLE_INVALID_PARAM;
  }
  // Stops the download before its manager goes. The handle is freed whatever stop returned, so an
  // error code from here does not mean it can still be used.
  const int result = stopFileDownloader(*handle);
  if ((*handle)->ownsManager) delete (*handle)->manager;
  delete *handle;
  *handle = nullptr;
  return result;
}

int initFileDownloader(FileDownloaderHandle* handle, const DLEInputStruct* input) {
  if (!handle || !handle->manager || !input) return DLE_INVALID_PARAM;
  return handle->manager->init(*input);
}

int addFileDownloaderIntercept(FileDownloaderHandle* handle, int type, DLEIntercept* intercept) {
  if (!handle || !handle->manager) return DLE_INVALID_PARAM;
  handle->manager->addIntercept(type, intercept);
  return DLE_SUCCESS;
}

int getFileDownloaderRemoteSize(FileDownloaderHandle* handle, uint64_t* size,
                                bool* multiStreamPossible) {
  if (!handle || !handle->manager) return DLE_INVALID_PARAM;
  return handle->manager->getRemoteSize(size, multiStreamPossible);
}

int setFileDownloaderPreference(FileDownloaderHandle* handle, const DLEPrefStruct* prefs) {
  if (!handle || !handle->manager || !prefs) return DLE_INVALID_PARAM;
  return handle->manager->setPreference(*prefs);
}

int startFileDownloader(FileDownloaderHandle* handle) {
  if (!handle || !handle->manager) return DLE_INVALID_PARAM;
  return handle->manager->start();
}

int pauseFileDownloader(FileDownloaderHandle* handle) {
  if (!handle || !handle->manager) return DLE_INVALID_PARAM;
  return handle->manager->pause();
}

int resumeFileDownloader(FileDownloaderHandle* handle) {
  if (!handle || !handle->manager) return DLE_INVALID_PARAM;
  return handle->manager->resume();
}

int stopFileDownloader(FileDownloaderHandle* handle) {
  if (!handle || !handle->manager) return DLE_INVALID_PARAM;
  return handle->manager->stop();
}

int getFileDownloaderLastError(FileDownloaderHandle* handle, DLEErrorInfo* info) {
  if (!handle || !handle->manager || !info) return DLE_INVALID_PARAM;
  return handle->manager->getLastError(info);
}

// Words for the extended code come first. A disk-full error whose code has none falls back to the
// text for ENOSPC, while the other three kinds then give null. The text may come from strerror(),
// so use or copy it before another call overwrites it.
const char* fileSystemErrorText(const DLEErrorInfo& info) {
  switch (info.errorType) {
    case ERROR_WRITE_PERMISSION:
    case ERROR_OUTPUT_DISK_FULL:
    case ERROR_BAD_PATH_NAME:
    case ERROR_FILE_HANDLING: break;
    default: return nullptr;
  }
  if (const char* words = RetryPolicy::fileSystemWords(info.extendedErrorCode)) return words;
  // A full disk the engine found itself (too little room for the file) has no errno of its own.
  return info.errorType == ERROR_OUTPUT_DISK_FULL ? std::strerror(ENOSPC) : nullptr;
}

}  // namespace dle
