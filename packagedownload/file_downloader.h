// The package download manager's bridge to the download engine: one file at a time, set up,
// started and polled once per workflow step; the engine's callback for progress, segments and
// errors, validating every segment and keeping the engine's last error.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "download/dle_api.h"
#include "download/dle_records.h"
#include "download/segment_validator.h"

namespace tovin {
namespace PackageDownloadManager {

class PdmInstance;

enum FileDownloaderState : int32_t {
  kFdIdle = 0,
  kFdCreated = 1,
  kFdInitialised = 2,
  kFdReady = 3,
  kFdDownloading = 4,
  kFdPaused = 5,
  kFdRetryableError = 7,
  kFdFatalError = 8,
  kFdComplete = 9,
};

// The engine's last error as this bridge kept it.
struct FileDownloaderError {
  int32_t errorType = 0;
  int32_t extendedErrorCode = 0;
  bool recoverable = true;
};

class FileDownloader : public dle::DLEIntercept {
 public:
  FileDownloader();
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  bool setupDownload(const std::string& url, const std::string& folder,
                     const std::string& fileName);
  void setPreferences(const dle::DLEPrefStruct& prefs);
  dle::ValidatorBase* setValidator(dle::ValidatorBase* validator);
  void setProxyCredentials(const std::string& user, const std::string& password);

  bool prepareDownload();
  bool startDownload();
  // One poll per workflow step; progress goes to the instance under the given workflow state.
  bool pollDownload(PdmInstance* instance, int workflowState);
  bool pauseDownload();
  bool resumeDownload();
  bool closeDownload();

  float downloadPercent() const;

  int32_t state() const { return currentState.load(std::memory_order_acquire); }
  bool initialised() const { return isInitialised.load(); }
  int32_t errorType() const;
  int32_t extendedErrorCode() const;
  bool recoverable() const;
  FileDownloaderError lastError() const;
  const std::string& serverUrl() const { return input.serverfullpath; }
  uint64_t totalSize() const { return remoteSize.load(); }
  uint64_t downloadedSize() const { return downloaded.load(); }
  const dle::DLEPrefStruct& currentPreferences() const { return preferences; }
  dle::ValidatorBase* currentValidator() const { return validator.load(); }

  int notify(int type, const void* data, int length) override;

  // The process-wide engine library reference: its user count, and whether it is held.
  static int32_t libraryUserCount();
  static bool libraryLoaded();

 private:
  bool recordEngineError(int result);
  // A file-system error of the engine in the system's words ("No space left on device").
  static void logSystemWords(const dle::DLEErrorInfo& info, int level);
  void storeError(const FileDownloaderError& error);
  void releaseLibrary();

  dle::FileDownloaderHandle* handle = nullptr;
  dle::DLEInputStruct input;
  // Written by the engine's threads, read by the manager thread.
  std::atomic<uint64_t> remoteSize{0};
  std::atomic<uint64_t> downloaded{0};
  std::atomic<bool> isInitialised{false};
  bool multiStreamPossible = false;
  std::atomic<int32_t> currentState{kFdIdle};
  dle::DLEPrefStruct preferences;
  // Not owned. Read by the engine's threads for every segment.
  std::atomic<dle::ValidatorBase*> validator{nullptr};
  // The three words of an error belong together; the state that announces an error is stored
  // only after them.
  mutable std::mutex errorMutex;
  FileDownloaderError error;
  // This bridge holds one user of the library reference from its first set-up to its end.
  bool holdsLibrary = false;
};

}  // namespace PackageDownloadManager
}  // namespace tovin
