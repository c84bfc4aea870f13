// The download engine's handle API: the only way into the engine from the rest of the program.
#pragma once

#include <cstdint>

#include "download/dle_records.h"

namespace dle {

class FileDownloadManager;

struct DLELibRef {
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
};

struct FileDownloaderHandle {
  FileDownloadManager* manager = nullptr;
  bool ownsManager = false;
};

enum DLEResultCode : int {
  DLE_SUCCESS = 0,
  DLE_ALREADY_SET = 30,
  DLE_RUNNING = 20,
  DLE_NOT_RUNNING = 10,
  DLE_FAILED = -1,
  DLE_REMOTE_SIZE_FAILED = -2,
  DLE_INVALID_PARAM = -3,
  DLE_NOT_INITIALISED = -4,
  DLE_INTERCEPT_REJECT = -5,
  DLE_FILE_CHANGED = -999,
};

int initDLELibrary(DLELibRef** ref);
int releaseDLELibrary(DLELibRef** ref);
int createFileDownloader(DLELibRef** ref, FileDownloaderHandle** handle);
int closeFileDownloader(FileDownloaderHandle** handle);
int initFileDownloader(FileDownloaderHandle* handle, const DLEInputStruct* input);
int addFileDownloaderIntercept(FileDownloaderHandle* handle, int type, DLEIntercept* intercept);
int getFileDownloaderRemoteSize(FileDownloaderHandle* handle, uint64_t* size,
                                bool* multiStreamPossible);
int setFileDownloaderPreference(FileDownloaderHandle* handle, const DLEPrefStruct* prefs);
int startFileDownloader(FileDownloaderHandle* handle);
int pauseFileDownloader(FileDownloaderHandle* handle);
int resumeFileDownloader(FileDownloaderHandle* handle);
int stopFileDownloader(FileDownloaderHandle* handle);
int getFileDownloaderLastError(FileDownloaderHandle* handle, DLEErrorInfo* info);

// The system's own words for an error the file system gave ("No space left on device" for a full
// disk), or null when the error is not the file system's (its code is then an HTTP status or an
// engine code, not an errno).
const char* fileSystemErrorText(const DLEErrorInfo& info);

}  // namespace dle
