// Downloads one URL through the engine's handle API: the benchmark's driver.
// dle_fetch URL FOLDER NAME CONNECTIONS SEGMENT_BYTES
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "download/dle_api.h"

namespace {

// Turns the engine's callbacks into one blocking wait. Under the mutex, result goes from -1
// (pending) to 0 (complete) or 1 (error) and then stays put; wait returns 2 for a timeout without
// storing it.
class Waiter : public dle::DLEIntercept {
 public:
  int notify(int type, const void*, int) override {
    if (type == dle::DLE_NOTIFY_FILE_COMPLETE) {
      finish(0);
    } else if (type == dle::DLE_NOTIFY_ERROR) {
      finish(1);
    }
    return 0;
  }
  int wait(std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    // The predicate covers a download that ends before main gets here: result is already set, so
    // the wait returns at once instead of missing the notification.
    if (!done.wait_for(lock, bound, [this] { return result >= 0; })) return 2;
    return result;
  }

 private:
  void finish(int r) {
    {
      std::lock_guard lock(mutex);
      // The first outcome wins, so an error reported after completion cannot turn a 0 into a 1.
      if (result < 0) result = r;
    }
    done.notify_all();
  }
  std::mutex mutex;
  std::condition_variable done;
  int result = -1;
};

// Every failure says why on stderr: the stage, then the engine's last error.
int fail(dle::FileDownloaderHandle* handle, const char* stage, int rc) {
  dle::DLEErrorInfo info;
  if (handle) dle::getFileDownloaderLastError(handle, &info);
  std::fprintf(stderr, "dle_fetch: %s failed (%d): error %d (extended %d, %s): %s\n", stage, rc,
               info.errorType, info.extendedErrorCode,
               info.isRecoverable ? "recoverable" : "not recoverable",
               info.errorMessage.empty() ? "no error recorded" : info.errorMessage.c_str());
  // The constant result makes a timeout (rc 2) and a failed download (rc 1) both end the process
  // with exit code 1; rc itself appears only in the message.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL FOLDER NAME CONNECTIONS SEGMENT_BYTES\n", argv[0]);
    return 64;
  }
  dle::DLELibRef* lib = nullptr;
  dle::FileDownloaderHandle* handle = nullptr;
  if (dle::initDLELibrary(&lib) != 0 || dle::createFileDownloader(&lib, &handle) != 0) {
    std::fprintf(stderr, "dle_fetch: the engine could not be set up\n");
    return 3;
  }
  dle::DLEInputStruct input;
  input.serverfullpath = argv[1];
  input.targetFolder = argv[2];
  input.targetFileName = argv[3];
  input.preferences.connectionCount = static_cast<uint32_t>(std::atoi(argv[4]));
  input.preferences.segmentSize = static_cast<uint32_t>(std::atol(argv[5]));
  // A fixed number of connections, as the peers are given.
  input.autoAdjustThreads = false;
  Waiter waiter;
  int result = 0;
  int rc = dle::initFileDownloader(handle, &input);
  if (rc != 0) {
    result = fail(handle, "init", rc);
  } else {
    // Both intercepts are added before the start, so an outcome reported right away still reaches
    // the waiter. The engine gets the address of a local, which stays alive until after
    // closeFileDownloader.
    dle::addFileDownloaderIntercept(handle, dle::DLE_NOTIFY_FILE_COMPLETE, &waiter);
    dle::addFileDownloaderIntercept(handle, dle::DLE_NOTIFY_ERROR, &waiter);
    rc = dle::startFileDownloader(handle);
    if (rc != 0) {
      result = fail(handle, "start", rc);
    } else {
      rc = waiter.wait(std::chrono::seconds(3600));
      if (rc == 2) result = fail(handle, "waiting for the download", rc);
      if (rc == 1) result = fail(handle, "download", rc);
    }
  }
  dle::closeFileDownloader(&handle);
  dle::releaseDLELibrary(&lib);
  return result;
}
