// The package download manager's handle API: fetch one package (a single file, or a package
// described by a manifest) on a manager thread of its own, polled through a status record and
// reported through an optional callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "download/dle_records.h"

namespace trell {
class Logger;
}

namespace tovin {
namespace PackageDownloadManager {

enum PdmOperationType : int32_t {
  ManifestPackage = 0,
  SingleFile = 1,
  ProvidedManifest = 2,
};

// Exactly one value is stored at a time; the values are bits so that masks test groups.
enum PdmStatusBits : uint32_t {
  kPdmPausedByClient = 1,
  kPdmPausedByError = 2,
  kPdmFailed = 4,
  kPdmClosed = 8,
  kPdmRunning = 16,
  kPdmComplete = 32,
};
inline constexpr uint32_t kPdmFinishedMask = kPdmFailed | kPdmClosed | kPdmComplete;
inline constexpr uint32_t kPdmPausedMask = kPdmPausedByClient | kPdmPausedByError;

// Results of the API functions.
enum PdmResult : int {
  kPdmOk = 0,
  kPdmStartRefused = 30,
  kPdmFailure = -1,
  kPdmInitRefused = -10,
  kPdmNotInitialised = -40,
};

// Codes of PdmError besides the engine's own, which pass through unchanged.
enum PdmErrorCode : int32_t {
  kPdmNoError = 0,
  kPdmManifestUnusable = -3,
  kPdmFileSystemFailure = -190,
  kPdmActionsFailed = -201,
  kPdmDownloadFailure = -210,
  kPdmSignatureMismatch = -220,
  kPdmExtractionFailed = -230,
};

class IPdmIntercept;

struct PdmInitData {
  int32_t operationType = SingleFile;
  // Put in front of every relative asset path and validation-data URL of the manifest.
  std::string assetBaseUrl;
  std::string initiatorUrl;
  // Type 2: the manifest XML itself.
  std::string initiatorData;
  std::string operationLocation;
  std::string assetFileName;
  uint8_t optionFlag = 1;
  uint8_t validateSignature = 1;
  // Not owned; must outlive the instance.
  IPdmIntercept* intercept = nullptr;
};

struct PdmInitParams {
  PdmInitData initData;
  dle::DLEPrefStruct preferences;
};

struct PdmStatus {
  int32_t progressPercent = -1;
  uint64_t totalSize = 0;
  uint32_t statusBits = kPdmClosed;
};

struct PdmError {
  PdmError() = default;
  PdmError(const int& code, bool retryable, const std::string& message)
      : code(code), retryable(retryable), message(message) {}

  int32_t code = 0;
  uint8_t retryable = 1;
  std::string message;
  std::string sourceUrl;
};

// Events of IPdmIntercept::notify. The data is the instance's own live record (a PdmStatus
// for progress, a PdmError for an error) and size is that record's sizeof; the record stays
// valid until the instance is destroyed and is overwritten in place by later events.
enum PdmEvent : int {
  kPdmEventProgress = 0,
  kPdmEventError = 1,
};

class IPdmIntercept {
 public:
  virtual ~IPdmIntercept() = default;
  // Called on the manager thread with the instance mutex held: it must not call into the
  // same instance's API except getPdmStatus and getPdmError. The result is not used.
  virtual int notify(const int& eventType, const void* data, int size) = 0;
};

// The one logger of the package download manager; silent while none is set.
struct PdmLogTarget {
  std::atomic<trell::Logger*> logger{nullptr};
  std::string name;
  std::mutex nameMutex;
};

class PdmInstance;

void createPdmInstance(PdmInstance** handle);
int initPdmInstance(PdmInstance** handle, const PdmInitParams& params);
int startPdm(PdmInstance** handle);
int getPdmStatus(PdmInstance** handle, PdmStatus* out);
int getPdmError(PdmInstance** handle, PdmError* out);
int setPdmDownloadPreference(PdmInstance** handle, const dle::DLEPrefStruct& prefs);
int resumePdm(PdmInstance** handle);
int cancelPdm(PdmInstance** handle);
void destroyPdmInstance(PdmInstance** handle);

PdmLogTarget* getPdmLogTarget();
void setPdmLogTarget(PdmLogTarget* target, trell::Logger* logger, const std::string& name);

}  // namespace PackageDownloadManager
}  // namespace tovin
