// The object behind a package download handle: the data the workflow states share, the
// workflow table and the position in it, the bridge to the download engine and the manager
// thread that runs one workflow step every 100 ms.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download/dle_records.h"
#include "download/segment_validator.h"
#include "packagedownload/file_downloader.h"
#include "packagedownload/package_assets.h"
#include "packagedownload/package_download.h"
#include "trellutils/threads.h"

namespace tovin {
namespace PackageDownloadManager {

class PdmInstance;

enum PdmWorkflowState : int32_t {
  DOWNLOAD_ASSET_MANIFEST = 0,
  PARSE_ASSET_MANIFEST = 1,
  DOWNLOAD_ASSET_VALIDATION = 2,
  PARSE_ASSET_VALIDATION = 3,
  CHECK_ASSET_DOWNLOADED = 4,
  DOWNLOAD_ASSET = 5,
  VALIDATE_ASSET_SIGNATURE = 6,
  EXECUTE_ASSET_ACTIONS = 7,
  WORKFLOW_END = 8,
};

enum PdmClientAction : int {
  kPdmActionPause = 0,
  kPdmActionResume = 1,
  kPdmActionCancel = 2,
};

// The manager thread's tick: the pace of the workflow and of its reaction to client actions.
inline constexpr int kPdmStepMilliseconds = 100;
// The name the manager thread gives itself (what /proc/<pid>/task/<tid>/comm shows).
inline constexpr const char* kManagerThreadName = "pdm-manager";

struct PdmContext {
  PdmContext();
  ~PdmContext();
  PdmContext(const PdmContext&) = delete;
  PdmContext& operator=(const PdmContext&) = delete;

  // Summed weights of the finished steps.
  int32_t completedProgress = 0;
  uint8_t initialised = 0;
  PdmStatus status;
  // The engine's extended error code of the last download failure (the "PS" value).
  int32_t extendedErrorCode = 0;
  PdmError error;
  PdmInitData initData;
  dle::DLEPrefStruct preferences;
  std::string baseUrl;
  std::string downloadFolder;
  std::string manifestUrl;
  std::string manifestVersion;
  std::string manifestPath;
  std::string manifestXml;
  std::string validationDataUrl;
  std::string validationDataPath;
  std::string assetUrl;
  std::string assetFileName;
  std::string assetPath;
  AssetFactory assetFactory;
  dle::ValidatorFactory validatorFactory;
  // Owned; made from the validation data.
  dle::ValidatorBase* validator = nullptr;
  // Owned; made from the manifest.
  AssetBase* asset = nullptr;
  // Set only for a work folder this instance made itself: the only folder it may remove.
  bool ownsDownloadFolder = false;
  // Keeps that folder locked for as long as it exists; -1 when none.
  int workFolderLock = -1;
  void releaseWorkFolderLock();
};

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  virtual bool generateWorkflow(PdmInstance* instance);

  std::vector<int32_t> workflow;
};

class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  bool generateWorkflow(PdmInstance* instance) override;

  std::map<int32_t, std::vector<int32_t>> table;
};

struct WorkflowStepIterator {
  uint32_t index = 0;
  WorkflowGeneratorBase* generator = nullptr;

  bool atEnd() const { return !generator || index >= generator->workflow.size(); }
  int32_t current() const { return atEnd() ? -1 : generator->workflow[index]; }
  void advance() { ++index; }
};

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void handleState(int state, PdmInstance* instance);
};

class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  void handleState(int state, PdmInstance* instance) override;

  int32_t currentState = -1;
  PdmInstance* instance = nullptr;
};

class PdmInstance {
 public:
  PdmInstance();
  ~PdmInstance();
  PdmInstance(const PdmInstance&) = delete;
  PdmInstance& operator=(const PdmInstance&) = delete;

  int init(const PdmInitParams& params);
  int start();
  int resume();
  int cancel();
  void setDownloadPreference(const dle::DLEPrefStruct& prefs);
  PdmStatus statusCopy() const;
  PdmError errorCopy() const;
  // Cancels and waits for the manager thread; the instance may then be deleted.
  void shutDown();

  // Under the instance mutex: the run status, mirrored into the status record.
  void setRunStatus(uint32_t bits);
  void handleClientAction(int action);
  // Writes of the records that getPdmStatus and getPdmError copy.
  void setProgressPercent(int32_t percent);
  void setTotalSize(uint64_t size);
  void storeError(const PdmError& error);
  void resetError();

  bool managerThreadRunning();
  pthread_t managerThreadId() const { return threadId; }

  PdmContext context;
  PDMWorkflowGenerator generator;
  trell::NativeThread managerThread;
  pthread_t threadId{};
  WorkflowStepIterator iterator;
  FileDownloader fileDownloader;
  uint32_t runStatus = kPdmClosed;
  // Held by the manager thread for a whole step, by the API functions other than the readers.
  trell::NamedLock mutex{""};

 private:
  friend void* runManagerThread(void* argument);
  void managerThreadEnded();
  bool waitForManagerThreadEnd(int milliseconds);

  // Guards the status and error records against the readers, who never take the instance
  // mutex: a step may hold that for as long as an engine call lasts.
  mutable std::mutex recordMutex;
  // Serialises the starts and the final join, so that one manager thread at most exists.
  std::mutex lifecycleMutex;
  std::mutex endMutex;
  std::condition_variable endSignal;
  bool threadActive = false;
};

void* runManagerThread(void* argument);
bool prepareOperationFolders(PdmInstance* instance);
void updatePdmProgress(PdmInstance* instance, int state, int percent, bool done);
void reportPdmError(PdmInstance* instance, const PdmError& error, bool addExtendedCode);
void reportDownloadFailure(PdmInstance* instance);
void addPdmKeyValue(std::string& text, const char* key, int value);
// The package download error code of an engine error code.
int32_t mapEngineError(int32_t errorType);
// A state's share of the run, in percent, for an operation type.
int stateWeight(int32_t operationType, int state);

}  // namespace PackageDownloadManager
}  // namespace tovin
