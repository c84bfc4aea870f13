// Helpers of the package download tests: a capture of the manager's log, an intercept that
// records what it hears, bounded waits on the polled status and folders under the test root.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packagedownload/package_download.h"
#include "platform/root_prefix.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "trellutils/logger.h"
#include "trellutils/logging_core.h"

namespace pdmtest {

namespace pdm = tovin::PackageDownloadManager;

// Every record of the package download manager's logger, as "LEVEL|category|text"; compare
// whole lines, e.g. "ERROR|PackageDownloadManager|Failed to generate workflow".
class PdmLogCapture : public trelltest::ChannelCapture {
 public:
  PdmLogCapture() : ChannelCapture("PDMTEST", trelltest::levelCategoryText), logger("PDMTEST") {
    pdm::setPdmLogTarget(pdm::getPdmLogTarget(), &logger, "PDMTEST");
  }
  ~PdmLogCapture() override { pdm::setPdmLogTarget(pdm::getPdmLogTarget(), nullptr, ""); }

  trell::Logger logger;
};

// Records every event; the records are copied while the instance still holds its mutex.
class RecordingIntercept : public pdm::IPdmIntercept {
 public:
  int notify(const int& eventType, const void* data, int size) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (eventType == pdm::kPdmEventProgress && size == static_cast<int>(sizeof(pdm::PdmStatus))) {
      progress.push_back(static_cast<const pdm::PdmStatus*>(data)->progressPercent);
      threads.push_back(pthread_self());
    } else if (eventType == pdm::kPdmEventError &&
               size == static_cast<int>(sizeof(pdm::PdmError))) {
      errors.push_back(*static_cast<const pdm::PdmError*>(data));
      lastErrorPointer = data;
    } else {
      ++malformed;
    }
    changed.notify_all();
    return 0;
  }
  std::vector<int> progressList() {
    std::lock_guard<std::mutex> lock(mutex);
    return progress;
  }
  std::vector<pdm::PdmError> errorList() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> progress;
  std::vector<pthread_t> threads;
  std::vector<pdm::PdmError> errors;
  const void* lastErrorPointer = nullptr;
  int malformed = 0;
};

// Stands in for the bootstrapper workflow's intercept until it lands: prints the progress and
// keeps the pointer to the instance's error record for later reading.
class WorkflowInterceptStandIn : public pdm::IPdmIntercept {
 public:
  int notify(const int& eventType, const void* data, int) override {
    if (eventType == pdm::kPdmEventProgress) {
      std::printf("Progress of PDM is %d\n",
                  static_cast<const pdm::PdmStatus*>(data)->progressPercent);
      std::fflush(stdout);
    } else if (eventType == pdm::kPdmEventError) {
      keptError.store(static_cast<const pdm::PdmError*>(data));
    }
    return 0;
  }
  std::atomic<const pdm::PdmError*> keptError{nullptr};
};

inline pdm::PdmStatus statusOf(pdm::PdmInstance** h) {
  pdm::PdmStatus s;
  pdm::getPdmStatus(h, &s);
  return s;
}

inline pdm::PdmError errorOf(pdm::PdmInstance** h) {
  pdm::PdmError e;
  pdm::getPdmError(h, &e);
  return e;
}

// Polls the status as the bootstrapper does until the predicate holds or the bound passes.
inline bool waitStatus(pdm::PdmInstance** h, const std::function<bool(uint32_t)>& wanted,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (wanted(statusOf(h).statusBits)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wanted(statusOf(h).statusBits);
}

inline bool waitFinished(pdm::PdmInstance** h,
                         std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return waitStatus(
      h, [](uint32_t s) { return (s & (pdm::kPdmFinishedMask | pdm::kPdmPausedMask)) != 0; },
      bound);
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Threads of this process right now.
inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// How many of this process's threads carry the given name.
inline int threadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(d);
  }
  return n;
}

// The ids of this process's threads, to compare with later: runtimes that start a helper thread
// with the first thread of the process (ThreadSanitizer does) have it by now.
inline std::set<std::string> settledThreadIds() {
  std::thread([] {}).join();
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

// Whether every thread running now was already running at `before`. Unlike a count, a thread
// of earlier work that ends meanwhile cannot hide a new one that stays.
inline bool noThreadSince(const std::set<std::string>& before) {
  if (DIR* d = opendir("/proc/self/task")) {
    bool none = true;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && !before.count(e->d_name)) none = false;
    closedir(d);
    return none;
  }
  return false;
}

using trelltest::exists;
using trelltest::randomBytes;
using trelltest::TempDir;

// Folders directly inside a folder.
inline std::vector<std::string> subfolders(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_directory()) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace pdmtest
