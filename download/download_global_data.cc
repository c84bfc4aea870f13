/*
 * Holds what the threads of one download share, and prepares the download before they run. init()
 * takes the settings; initializeFileDownload() then asks the server for size and ETag, checks
 * limits and range, decides between resuming and starting afresh, and opens the target file. From
 * there segment bytes travel in recycled buffers from download jobs to serialization jobs, with
 * queued bytes counted so that fast readers wait for the disk. Errors are queued by kind and
 * turned into decisions by retry policies. Separate mutexes guard separate groups of state.
 */
#include "download/download_global_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "download/download_jobs.h"
#include "download/engine_logger.h"
#include "download/file_utils.h"
#include "download/proxy_manager.h"
#include "trellutils/atomic_file.h"
#include "trellutils/gunzip.h"

namespace dle {

namespace {

uint32_t nowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

// Measured on the steady clock, so a change of the system time cannot cut a time limit short or
// stretch it.
long secondsSince(std::chrono::steady_clock::time_point began) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count());
}

std::string decimal(uint64_t v) {
  std::string text;
  formatUnsigned64(v, text);
  return text;
}

// Text that is not a number counts as 0, so a missing or damaged resume header fails to match a
// non-zero value.
uint64_t parseDecimal(const std::string& text) {
  uint64_t v = 0;
  if (!parseUnsigned64(text.c_str(), text.size(), v)) return 0;
  return v;
}

// Kinds whose failures are counted per segment.
bool isTransientKind(int kind) {
  return kind == ERROR_HTTP_SERVER_UNREACHABLE || kind == ERROR_HTTP_CONNECTION_ERR ||
         kind == ERROR_HTTP_TIMEOUT || kind == ERROR_HTTP_INTERMITTENT ||
         kind == ERROR_HTTP_PARSE_FAILURE;
}

// Compressed bytes read at a time while a body is inflated.
constexpr size_t kInflateReadBytes = 256 * 1024;

}  // namespace

// Only idle blocks are unmapped here. A block still in use finds the cache gone when its last
// holder lets go, and its deleter unmaps it.
SegmentBufferCache::~SegmentBufferCache() {
  for (auto& [block, bytes] : idle) munmap(block, bytes);
}

// Hands out an idle block of exactly the size asked for, or maps a new one; null means no memory.
// A recycled block still holds its former bytes, so its contents mean nothing until they are
// overwritten.
SegmentBuffer SegmentBufferCache::get(uint32_t size) {
  // mmap() refuses a length of 0, so an empty segment gets one byte.
  const size_t bytes = size == 0 ? 1 : size;
  uint8_t* block = nullptr;
  {
    std::lock_guard lock(mutex);
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->second == bytes) {
        block = it->first;
        idle.erase(it);
        break;
      }
    }
  }
  if (!block) {
    // Mapped directly: segment-sized blocks freed from many threads would otherwise stay in the
    // allocator's per-thread arenas.
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
      log()->error("", "failed to allocate memory for segment buffer of size - %d",
                   static_cast<int>(size));
      return nullptr;
    }
    block = static_cast<uint8_t*>(raw);
  }
  try {
    // Weak, so that a buffer in use does not keep the cache alive. The cache has to be owned by a
    // shared_ptr; otherwise lock() fails and blocks are unmapped instead of reused.
    std::weak_ptr<SegmentBufferCache> owner = weak_from_this();
    return SegmentBuffer(block, [owner, bytes](uint8_t* p) {
      if (auto cache = owner.lock()) {
        cache->put(p, bytes);
      } else {
        munmap(p, bytes);
      }
    });
  } catch (...) {
    munmap(block, bytes);
    return nullptr;
  }
}

// Lowering the limit frees the surplus at once. Blocks in use are not counted; put() judges them
// when they come back.
void SegmentBufferCache::setMaxIdle(size_t blocks) {
  std::lock_guard lock(mutex);
  maxIdle = blocks;
  while (idle.size() > maxIdle) {
    munmap(idle.back().first, idle.back().second);
    idle.pop_back();
  }
}

void SegmentBufferCache::put(uint8_t* block, size_t bytes) {
  {
    std::lock_guard lock(mutex);
    if (idle.size() < maxIdle) {
      idle.emplace_back(block, bytes);
      return;
    }
  }
  // Reached when the cache is full. The lock is already released, so other threads need not wait
  // for the system call.
  munmap(block, bytes);
}

DownloadGlobalData::DownloadGlobalData() : httpContext(&settings) {
  stateMutex.init();
  interceptMutex.init();
  progress.set(0, 3);
}

// Order matters: jobs carry a pointer to this object, so the queues are drained while its members
// still exist. Connections hold pointers to httpContext and settings and go before the proxy
// manager, and the mutexes are destroyed last.
DownloadGlobalData::~DownloadGlobalData() {
  drain();
  connections.clear();
  targetFile.close();
  metaFile.close();
  httpContext.proxyManager.reset();
  interceptMutex.destroy();
  stateMutex.destroy();
}

bool DownloadGlobalData::init(const DLEInputStruct& input) {
  if (!settings.readInput(input)) {
    setLastError(ERROR_INVALID_CONFIGURATION,
                 "Input parameter structure contains invalid values as preference", 0, true);
    log()->warn("", "failed to init the pref of ZUR");
    return false;
  }
  httpContext.settings = &settings;
  httpContext.proxyManager = std::make_unique<ProxyManager>();
  // initializeFileDownload() refuses to run until this is set, and reset() clears it again, so a
  // reset download needs a new init().
  initialised = true;
  return true;
}

bool DownloadGlobalData::reset() {
  drain();
  targetFile.close();
  segmentPool.clear();
  initialised = false;
  return true;
}

bool DownloadGlobalData::recreateProxyManager() {
  // Connections may be reading the manager right now: its snapshot is renewed in place rather
  // than the object replaced.
  if (httpContext.proxyManager) {
    httpContext.proxyManager->proxyHasChanged();
  } else {
    httpContext.proxyManager = std::make_unique<ProxyManager>();
  }
  return true;
}

bool DownloadGlobalData::setPreference(const DLEPrefStruct& prefs) {
  settings.takePreferences(prefs);
  return true;
}

void DownloadGlobalData::classifyFileError(int code, const std::string& path) {
  DLEErrorInfo info = getLastError();
  RetryPolicy::mapFileSystemError(code, info, path);
  setLastError(info);
}

void DownloadGlobalData::classifyRecord(const HttpErrorRecord& record) {
  retryPolicy.decide(record);
  DLEErrorInfo info;
  retryPolicy.getLastError(&info);
  setLastError(info);
}

namespace {

// Whether reserving `bytes` on the volume of `path` leaves a margin free for everything else
// (5% of the volume or 1 GiB, whichever is smaller): a declared size is the server's word only.
bool leavesRoomAfter(const std::string& path, uint64_t bytes) {
  struct statvfs vfs;
  // Without figures for the volume this check does not stand in the way, and a size of 0 needs no
  // room.
  if (bytes == 0 || statvfs(path.c_str(), &vfs) != 0) return true;
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * unit;
  // A 10 GiB volume keeps 512 MiB free, a 100 GiB volume 1 GiB rather than 5.
  const uint64_t margin =
      std::min<uint64_t>(static_cast<uint64_t>(vfs.f_blocks) * unit / 20, uint64_t{1} << 30);
  // The first test keeps the unsigned subtraction from wrapping.
  return bytes <= free && free - bytes >= margin;
}

}  // namespace

// Records the error that ended the size query. A record that is not a silent server goes through
// the normal classification; silence ends in kActionPause.
void DownloadGlobalData::failSizeQuery(const RetryPolicy& local, const HttpErrorRecord& record) {
  if (!isHungRecord(record)) {
    classifyRecord(record);
    return;
  }
  // The step's own count of silent answers ended it: that verdict, not a first count, is the
  // download's error.
  DLEErrorInfo info;
  local.getLastError(&info);
  // The loop may run out of tries or time before the policy reaches its own verdict; the error is
  // then given the same code and text.
  if (info.extendedErrorCode != kTooManyHungConnectionsCode) {
    info.extendedErrorCode = kTooManyHungConnectionsCode;
    info.errorMessage = kDeadConnectionsText;
  }
  info.errorAction = kActionPause;
  setLastError(info);
  logServerDead(settings.fileName);
}

// Learns size, ETag and range support; after a success, later calls return at once. The local
// policy counts this step's retries apart from the download's own policy, which sees at most the
// record that ends the step.
bool DownloadGlobalData::fetchRemoteFileInfo() {
  if (sizeFetched) return true;
  RetryPolicy local;
  // The first worker's connection: the server connection these requests open is the one that
  // worker fetches its first range over, a handshake's round trip saved.
  DownloadHttpConnection& connection = *workerConnection(0);
  connection.cancel();
  if (!connection.init(&httpContext, &settings)) {
    HttpErrorRecord record;
    connection.getLastError(record);
    classifyRecord(record);
    log()->error("", "failed to init the http downloader to get file Size");
    return false;
  }
  const auto began = std::chrono::steady_clock::now();
  int retries = 0;
  for (;;) {
    uint64_t size = 0;
    if (connection.getRemoteFileSize(size)) {
      remoteSize = size;
      break;
    }
    HttpErrorRecord record;
    connection.getLastError(record);
    if (isHungRecord(record)) {
      logNoData(settings.fileName, secondsSince(began), "the size request got no answer");
    }
    const int decision = local.decide(record);
    if (decision != kActionRetryNow) {
      log()->trace("failed to retrieve the server file Size");
      failSizeQuery(local, record);
      return false;
    }
    DLEErrorInfo info;
    local.getLastError(&info);
    log()->info(
        "some intermittent error while fetching remote file size. Retrying now. Error code is %d "
        "and error type is %d",
        info.extendedErrorCode, info.errorType);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long seconds = secondsSince(began);
    // retries is 0 at the first failure, so the fifth failed request finds 4 and gives up. The 121
    // s limit or a stop request can end the loop sooner, but both are looked at only after the
    // request and the 100 ms pause.
    if (retries > 3 || seconds >= 121 || stopRequested) {
      log()->info(
          "Retry Count: %d reached for retriving file size and total time taken in seconds is %d",
          retries, static_cast<int>(seconds));
      log()->trace("failed to retrieve the server file Size");
      failSizeQuery(local, record);
      return false;
    }
    ++retries;
  }
  std::string eTag;
  connection.getResponseHeader("ETag", eTag);
  setResponseHeader("ETag", eTag);
  const std::string text = "The value of ETAG for the file is " + eTag;
  notifyIntercepts(DLE_NOTIFY_ETAG, text.c_str(), static_cast<int>(text.size()));
  // Set before the range probe and taken back below if the probe gets no answer, so that a later
  // call asks again.
  sizeFetched = true;
  // With size 0 there is nothing to split into ranges, so the body is taken as one stream.
  if (remoteSize == 0) {
    settings.singleStreamActive = true;
  } else {
    settings.singleStreamActive = !connection.isByteRangeSupported(remoteSize, false);
    if (connection.probeEndedSilent()) {
      // A server that answers the size but never the probe is dead, not one without ranges:
      // falling back to one stream would only wait on it again.
      sizeFetched = false;
      setLastError(ERROR_SERVER_UNRESPONSIVE, kDeadConnectionsText, kTooManyHungConnectionsCode,
                   true, kActionPause);
      logServerDead(settings.fileName);
      return false;
    }
  }
  return true;
}

// Turns the requested start and length into rangeStart and rangeLength. Both 0 mean the whole
// file, and length 0 alone means from start to the end. remoteSize and singleStreamActive have to
// be known by now.
bool DownloadGlobalData::validateDownloadRange() {
  const uint64_t start = settings.startAddress;
  uint64_t length = settings.bytesToDownload;
  log()->trace(
      "Validating preference for startAddress=%llu and bytesToDownload=%llu for "
      "fileSize=%llu",
      static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
      static_cast<unsigned long long>(remoteSize));
  if (start == 0 && length == 0) {
    rangeStart = 0;
    rangeLength = remoteSize;
    return true;
  }
  if (settings.singleStreamActive) {
    if (start == 0 && length == remoteSize) {
      rangeStart = 0;
      rangeLength = remoteSize;
      return true;
    }
    const char* text = "File part download is not supported by the server";
    setLastError(ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, text, 0, true);
    log()->info("%s", text);
    return false;
  }
  // With 1000 bytes on the server, start 400 and length 0 become 600 bytes. A length of 700 from
  // there exceeds the 600 left and is refused, as is start 1000, where length stays 0.
  if (length == 0) length = start < remoteSize ? remoteSize - start : 0;
  // Written so that no sum can wrap.
  if (start < remoteSize && length != 0 && length <= remoteSize - start) {
    rangeStart = start;
    rangeLength = length;
    return true;
  }
  const char* text = "File Part to be downloaded doesn't falls in the range of File size";
  setLastError(ERROR_INVALID_CONFIGURATION, text, 0, true);
  log()->trace("%s", text);
  return false;
}

// validateResumeHeaders() looks these keys up again, so spelling and case must agree in both
// places, NO_Of_BYTES_TO_DOWNLOAD included.
std::map<std::string, std::string> DownloadGlobalData::collectResumeHeaders() {
  return {{"FILE_SIZE", decimal(remoteSize)},
          {"SEGMENT_SIZE", decimal(settings.segmentSize)},
          {"ETAG", responseHeader("ETag")},
          {"SERVER_PATH", settings.serverUrl},
          {"DOWNLOAD_START_ADDRESS", decimal(rangeStart)},
          {"NO_Of_BYTES_TO_DOWNLOAD", decimal(rangeLength)}};
}

// True only if the saved progress fits this download. The segment size has to match as well as the
// file and the range, since a segment number stands for other bytes once segments are cut
// differently.
bool DownloadGlobalData::validateResumeHeaders(const std::map<std::string, std::string>& headers) {
  auto get = [&](const char* key) {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  };
  if (get("ETAG") != responseHeader("ETag") || get("SERVER_PATH") != settings.serverUrl) {
    log()->trace(
        "Either ETAG value or server URL is changed from the last download. Hence download will "
        "resume from start again");
    return false;
  }
  if (parseDecimal(get("FILE_SIZE")) != remoteSize) {
    log()->trace("File size has changed. Restarting the download");
    return false;
  }
  if (parseDecimal(get("SEGMENT_SIZE")) != settings.segmentSize) {
    log()->trace("segment size has changed. Restarting the download");
    return false;
  }
  if (parseDecimal(get("NO_Of_BYTES_TO_DOWNLOAD")) != rangeLength) {
    log()->trace("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (parseDecimal(get("DOWNLOAD_START_ADDRESS")) != rangeStart) {
    log()->trace("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}

// Needs init() first. Size, limits and range are checked before this method makes a file or
// folder, so a refusal there leaves nothing new on disk. Then it resumes or sets up the files,
// opens the target and clears the counters.
bool DownloadGlobalData::initializeFileDownload() {
  if (!initialised) {
    log()->warn("", "DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  // No size request is made in this mode: the size is put down as 0, and the ETag is emptied so
  // that none from earlier is used.
  if (settings.singleStream) {
    singleStreamMode = true;
    remoteSize = 0;
    settings.singleStreamActive = true;
    setResponseHeader("ETag", "");
    if (settings.addCompressionHeader) {
      if (!settings.requestHeaders) settings.requestHeaders.emplace();
      settings.requestHeaders->emplace_back("Accept-Encoding", "gzip");
      log()->info("Preference: Preference is set for adding compression header");
    }
    log()->info("Preference: Client has set the preference for single stream download");
  } else if (!fetchRemoteFileInfo()) {
    return false;
  }
  if (settings.noRetryOnHttpErrors) {
    settings.noRetryActive = true;
    log()->info("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  if (settings.maxRetryAfterSeconds != 0 && settings.maxRetryAfterSeconds != 60) {
    settings.maxRetryAfterActive = settings.maxRetryAfterSeconds;
    log()->info(
        "Preference: Client has set the preference for Max Retrial Value for Retry-After header "
        "handling. Val = %lu",
        static_cast<unsigned long>(settings.maxRetryAfterSeconds));
  }
  // A size of 0 passes here. A compressed body meets the cap again in inflateFile(), where it
  // applies to the inflated bytes.
  if (settings.maxFileBytes != 0 && remoteSize > settings.maxFileBytes) {
    const char* text = "The file on the server is larger than this download allows";
    setLastError(ERROR_HTTP_FAILURE, text, 0, false, kActionFatal);
    log()->error("", "%s: %llu bytes", text, static_cast<unsigned long long>(remoteSize));
    return false;
  }
  if (settings.expectedFileBytes != 0 && remoteSize != settings.expectedFileBytes) {
    const char* text = "The file on the server is not of the size expected";
    setLastError(ERROR_HTTP_FAILURE, text, 0, false, kActionFatal);
    log()->error("", "%s: %llu bytes, not %llu", text, static_cast<unsigned long long>(remoteSize),
                 static_cast<unsigned long long>(settings.expectedFileBytes));
    return false;
  }
  if (!validateDownloadRange()) return false;
  // Every ranged answer must come from the same version of the file.
  httpContext.setDownloadETag(settings.singleStreamActive ? "" : responseHeader("ETag"));

  const std::string tempPath = tempFilePath();
  const std::string metaPath = metaFilePath();
  outputFolderCreated = false;

  bool resuming = false;
  // Resuming needs range requests and both files: the bytes, and the meta file that describes
  // them. The checks below can only turn resuming off, and a failed one drops the meta file so
  // that its progress is not taken up later.
  if (settings.useResumeFile && !settings.singleStreamActive && fileExists(tempPath) &&
      fileExists(metaPath)) {
    resuming = true;
    std::map<std::string, std::string> headers;
    if (!metaFile.init(metaPath)) {
      log()->warn("", "failed to init kivd file in write mode.");
      resuming = false;
    } else if (!metaFile.isValidHeader()) {
      log()->warn("", "kivd file is not valid. And download should begin from beginning.");
      resuming = false;
    } else if (!metaFile.readHeaders(headers)) {
      log()->warn("", "Failed to get the headers from the kivd file.");
      resuming = false;
    } else if (!validateResumeHeaders(headers)) {
      log()->warn("",
                  "Headers are invalid in KIVD file. The download would resume from start now.");
      resuming = false;
    }
    if (!resuming) {
      metaFile.deleteMetaFile();
      metaFile.close();
    } else {
      // The file on disk must still be the size the counters were written for.
      struct stat st {};
      // The temporary file gets its full length at the start, so its size shows which range it was
      // made for, not how much has arrived.
      if (stat(tempPath.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != rangeLength) {
        log()->warn("",
                    "Headers are invalid in KIVD file. The download would resume from start now.");
        metaFile.deleteMetaFile();
        metaFile.close();
        resuming = false;
      }
    }
  }
  settings.freshStart = !resuming;

  if (!resuming) {
    const std::string folder = settings.targetFolder;
    if (!folder.empty() && !directoryExists(folder)) {
      int err = 0;
      if (!createDirectory(folder, err)) {
        classifyFileError(err, folder);
        log()->error("", "failed to create a dir - %s on local disk.", folder.c_str());
        return false;
      }
      outputFolderCreated = true;
    }
    // A file that was already there is reused but not marked as created, which keeps the disk
    // check below and cleanUpOutput() from deleting it.
    if (fileExists(tempPath)) {
      tempFileCreated = false;
    } else {
      // Tries at once, after 500 ms and after another second, so a passing failure is given 1.5 s
      // in all.
      static const int kWaitsMs[] = {0, 500, 1000};
      bool created = false;
      int err = 0;
      for (int attempt = 1; attempt <= 3 && !created; ++attempt) {
        if (kWaitsMs[attempt - 1] > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
        }
        created = createLocalFile(tempPath, err);
        if (!created) {
          log()->warn("", "Failed to create a file on local disk at %s. Try count: %d.",
                      tempPath.c_str(), attempt);
        }
      }
      if (!created) {
        classifyFileError(err, tempPath);
        log()->error("", "failed to create a file on local disk at %s.", tempPath.c_str());
        return false;
      }
      tempFileCreated = true;
    }
    if (!leavesRoomAfter(settings.targetFolder.empty() ? tempPath : settings.targetFolder,
                         rangeLength)) {
      classifyFileError(kDiskFullCode, tempPath);
      int ignored = 0;
      if (tempFileCreated) deleteFile(tempPath, ignored);
      log()->error("", "reserving %llu bytes for %s would leave the disk too full: %s",
                   static_cast<unsigned long long>(rangeLength), tempPath.c_str(),
                   std::strerror(ENOSPC));
      return false;
    }
    int err = 0;
    // Sized, not reserved: the size is the server's word, so the blocks are taken a segment at a
    // time as its bytes arrive.
    if (!extendFile(tempPath, err, rangeLength)) {
      classifyFileError(err, tempPath);
      log()->error("", "failed to extend the file size of %s upto %llu: %s", tempPath.c_str(),
                   static_cast<unsigned long long>(rangeLength), std::strerror(err));
      return false;
    }
    // Failures in this block are only logged: the download can run without a meta file and merely
    // loses the chance to resume.
    if (useMetaFile()) {
      metaFile.close();
      metaFile.deleteMetaFile();
      int ignored = 0;
      if (!createLocalFile(metaPath, ignored)) {
        log()->error("", "failed to create a file (%s) on local disk.", metaPath.c_str());
      } else if (!metaFile.init(metaPath)) {
        log()->error("", "failed to init kivd file in write mode.");
      } else {
        if (!metaFile.writeKivDMetaInfoString()) {
          log()->error("", "Failed to write the meta information in the kivd file");
        }
        if (!metaFile.writeHeadersBlock(collectResumeHeaders(),
                                        rangeLength / settings.segmentSize)) {
          log()->error("", "Failed to write the kivd headers in the file");
        }
      }
    }
  }

  if (!targetFile.open(tempPath)) {
    HttpErrorRecord record;
    targetFile.getLastError(record);
    classifyFileError(record.code, tempPath);
    log()->error("", "failed to init the file handle for the output file");
    return false;
  }
  progress.set(0, 3);
  // A new run starts with empty counters and, below, fresh retry policies, so failures of an
  // earlier run do not count against it.
  queuedWriteBytes = 0;
  queuedLastPieces = 0;
  streamTotal = 0;
  streamComplete = false;
  {
    MutexLock lock(stateMutex);
    retryPolicy.clearRetryCounts();
    segmentPolicies.clear();
  }
  return true;
}

// Keeps the bare pointer without owning it, so the caller has to keep the intercept alive as long
// as the download can notify. Adding the same one twice for a type gets it called twice.
bool DownloadGlobalData::addDLEIntercept(int type, DLEIntercept* intercept) {
  if (!intercept) {
    setLastError(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
    log()->warn("", "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    return false;
  }
  MutexLock lock(interceptMutex);
  intercepts[type].push_back(intercept);
  return true;
}

// Calls the listeners of a type in the order they were added and returns the last answer, or 0
// when there are none. kInterceptReject ends the round, so later listeners do not hear of it.
// interceptMutex is held throughout, so a slow listener holds up notifications from other threads.
int DownloadGlobalData::notifyIntercepts(int type, const void* data, int length) {
  MutexLock lock(interceptMutex);
  auto it = intercepts.find(type);
  if (it == intercepts.end()) return 0;
  int result = 0;
  for (DLEIntercept* intercept : it->second) {
    result = intercept->notify(type, data, length);
    if (result == kInterceptReject) break;
  }
  return result;
}

// Queues one write of length bytes. validate also counts the piece in queuedLastPieces.
// writeDone() has to be told the same length and flag, or the counters drift.
bool DownloadGlobalData::createAndAddSerializationJob(Segment* segment, uint32_t jobNumber,
                                                      uint64_t fileOffset, uint32_t length,
                                                      uint32_t bufferOffset, bool validate,
                                                      const SegmentBuffer& buffer,
                                                      uint32_t generation) {
  if (!segment) {
    log()->trace("JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto* job = new (std::nothrow) FileSerializerJob(jobNumber);
  if (!job) return false;
  if (!job->initialize(this, segment, fileOffset, length, bufferOffset, validate, buffer,
                       generation)) {
    delete job;
    return false;
  }
  // Counted before the job is queued: a writer may finish it before enqueueJob() returns, and
  // subtracting first would take the counter below zero. A failed enqueue takes both counts back.
  queuedWriteBytes += length;
  if (validate) queuedLastPieces += 1;
  if (!enqueueJob(job, kSerializationQueue)) {
    queuedWriteBytes -= length;
    if (validate) queuedLastPieces -= 1;
    delete job;
    log()->trace("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

// Queues the fetch of a segment, ahead of the waiting ones when atFront is set. A buffer passed in
// is adopted by the job instead of being dropped. Until the enqueue succeeds the job belongs to
// this method, which deletes it on failure.
bool DownloadGlobalData::createAndAddDownloadingJob(Segment* segment, uint32_t jobNumber,
                                                    uint64_t bytesDone, bool atFront,
                                                    SegmentBuffer buffer, bool fetchAlone) {
  if (!segment) {
    log()->trace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto* job = new (std::nothrow) DownloadJob(jobNumber);
  if (!job) return false;
  if (!job->initialize(this, segment, bytesDone)) {
    delete job;
    return false;
  }
  if (buffer) job->adoptBuffer(std::move(buffer));
  job->fetchAlone = fetchAlone;
  const bool queued =
      atFront ? enqueueJobAtFront(job, kDownloadQueue) : enqueueJob(job, kDownloadQueue);
  if (!queued) {
    delete job;
    log()->trace("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

// Failures are only filed here, grouped by kind; the verdict is reached in takeNextErrors().
void DownloadGlobalData::queueError(const HttpErrorRecord& record) {
  MutexLock lock(stateMutex);
  pendingErrors[record.kind].push_back(record);
}

// Takes one kind's group off the queue per call and runs its records through a policy. With
// nothing queued it returns kActionNoError and leaves out and kind untouched.
int DownloadGlobalData::takeNextErrors(DLEErrorInfo& out, int& kind) {
  MutexLock lock(stateMutex);
  if (pendingErrors.empty()) return kActionNoError;
  auto it = pendingErrors.begin();
  int decision = kActionNoError;
  for (const HttpErrorRecord& record : it->second) {
    // Transient kinds are judged by a policy of the segment's own, made on first use, so that
    // single failures on many segments do not add up against one limit.
    if (isTransientKind(record.kind)) {
      RetryPolicy& policy = segmentPolicies[record.segmentNumber];
      decision = policy.decide(record);
      policy.getLastError(&out);
    } else {
      decision = retryPolicy.decide(record);
      retryPolicy.getLastError(&out);
    }
    if (decision == kActionNoError) continue;
    kind = it->first;
    // A pause or fatal verdict settles the whole group; its remaining records are dropped unjudged
    // by the erase below.
    if (decision == kActionPause || decision == kActionFatal) break;
  }
  pendingErrors.erase(it);
  return decision;
}

void DownloadGlobalData::dropErrors(int kind) {
  MutexLock lock(stateMutex);
  pendingErrors.erase(kind);
}

void DownloadGlobalData::setLastError(int code, const std::string& message, int extendedCode,
                                      bool recoverable, int action) {
  std::lock_guard lock(lastErrorMutex);
  lastError.errorType = code;
  lastError.errorMessage = message;
  lastError.extendedErrorCode = extendedCode;
  lastError.isRecoverable = recoverable;
  lastError.errorAction = action;
}

void DownloadGlobalData::setLastError(const DLEErrorInfo& info) {
  std::lock_guard lock(lastErrorMutex);
  lastError = info;
}

DLEErrorInfo DownloadGlobalData::getLastError() {
  std::lock_guard lock(lastErrorMutex);
  return lastError;
}

// If this download made the target folder, removing that folder is the whole clean-up. Otherwise
// the files are closed and deleted one by one, the temporary file only if this download created
// it, so that one found there earlier survives.
void DownloadGlobalData::cleanUpOutput() {
  int err = 0;
  if (outputFolderCreated) {
    if (!removeDirectory(settings.targetFolder, err)) {
      log()->error("", "failed to clean up the created output directory - %s",
                   settings.targetFolder.c_str());
    }
    return;
  }
  log()->trace("cleaning the output file");
  targetFile.close();
  if (tempFileCreated && fileExists(tempFilePath()) && !deleteFile(tempFilePath(), err)) {
    log()->error("", "failed to delete the output file - %s", tempFilePath().c_str());
  }
  metaFile.close();
  if (fileExists(metaFilePath()) && !deleteFile(metaFilePath(), err)) {
    log()->warn("", "[WARN] failed to delete the kivd file");
  }
}

// Makes a worker's connection on first use and keeps it for the next. The lock guards the map, not
// the connection itself. The pointer stays owned here and valid until the destructor clears the
// map.
DownloadHttpConnection* DownloadGlobalData::workerConnection(uint32_t worker) {
  std::lock_guard lock(connectionsMutex);
  auto& slot = connections[worker];
  if (!slot) slot = std::make_unique<DownloadHttpConnection>(&httpContext, &settings);
  return slot.get();
}

void DownloadGlobalData::prepareThreadActivity(uint32_t count) {
  std::lock_guard lock(activityMutex);
  for (uint32_t i = 0; i < count; ++i) {
    auto& entry = threadActivity[i];
    if (!entry) entry = std::make_unique<ThreadActivity>();
    entry->active = false;
  }
}

// The pointers are read after the lock is released, so entries must not be erased or replaced
// while a snapshot is in use; threadStarted() and prepareThreadActivity() reuse them for that
// reason.
std::vector<std::pair<uint32_t, const ThreadActivity*>> DownloadGlobalData::activitySnapshot() {
  std::lock_guard lock(activityMutex);
  std::vector<std::pair<uint32_t, const ThreadActivity*>> out;
  for (auto& [index, entry] : threadActivity) out.emplace_back(index, entry.get());
  return out;
}

void DownloadGlobalData::threadStarted(uint32_t worker) {
  std::lock_guard lock(activityMutex);
  auto& entry = threadActivity[worker];
  if (!entry) entry = std::make_unique<ThreadActivity>();
  entry->started = nowSeconds();
  // 0 means nothing noted yet, and threadIdleSeconds() then counts from started. The bytes total
  // is not reset and goes on adding up over restarts.
  entry->lastActivity = 0;
  entry->unmarkedBytes = 0;
  entry->answered = false;
  entry->active = true;
}

void DownloadGlobalData::touchThread(uint32_t worker, uint64_t bytes) {
  std::lock_guard lock(activityMutex);
  auto it = threadActivity.find(worker);
  if (it == threadActivity.end()) return;
  ThreadActivity& a = *it->second;
  a.unmarkedBytes += bytes;
  // A trickle does not count as activity: the time moves only once kProgressFloorBytes have
  // gathered since the last mark, so a connection sending a few bytes now and then still shows as
  // idle.
  if (a.unmarkedBytes >= kProgressFloorBytes) {
    a.lastActivity = nowSeconds();
    a.unmarkedBytes = 0;
  }
}

void DownloadGlobalData::threadAnswered(uint32_t worker) {
  std::lock_guard lock(activityMutex);
  auto it = threadActivity.find(worker);
  if (it != threadActivity.end()) it->second->answered = true;
}

// An unknown or inactive worker gives 0 and so does not look stuck. A worker started at second
// 1000 with nothing noted has idled 30 s at 1030; a mark at 1025 makes it 5. Signed arithmetic
// gives a negative number, not a huge one, if the clock is set back.
long DownloadGlobalData::threadIdleSeconds(uint32_t worker) {
  std::lock_guard lock(activityMutex);
  auto it = threadActivity.find(worker);
  if (it == threadActivity.end() || !it->second->active) return 0;
  const uint32_t last = it->second->lastActivity;
  return static_cast<long>(nowSeconds()) -
         static_cast<long>(last != 0 ? last : it->second->started.load());
}

void DownloadGlobalData::threadFinished(uint32_t worker) {
  std::lock_guard lock(activityMutex);
  auto it = threadActivity.find(worker);
  if (it == threadActivity.end()) return;
  it->second->finished = nowSeconds();
  it->second->active = false;
}

void DownloadGlobalData::addThreadBytes(uint32_t worker, uint64_t n, uint32_t segmentNumber) {
  {
    std::lock_guard lock(activityMutex);
    auto it = threadActivity.find(worker);
    if (it != threadActivity.end()) it->second->bytes += n;
  }
  // Arriving bytes clear the intermittent-error counts of the download and of this segment, so
  // only failures without progress between them add up. activityMutex is released by now, so the
  // two locks are not held together.
  if (!singleStreamMode) {
    MutexLock lock(stateMutex);
    retryPolicy.resetIntermittentErrors();
    auto it = segmentPolicies.find(segmentNumber);
    if (it != segmentPolicies.end()) it->second.resetIntermittentErrors();
  }
}

// In state 5 the file already bears its final name, before that the temporary one. Names are
// appended to targetFolder as it stands, so a non-empty folder has to end in a separator. An empty
// newName means settings.fileName.
bool DownloadGlobalData::renameToTarget(const std::string& newName) {
  const std::string source =
      settings.targetFolder +
      (progress.downloadState == 5 ? settings.fileName : settings.tempFileName);
  const std::string destination =
      settings.targetFolder + (newName.empty() ? settings.fileName : newName);
  struct stat st {};
  // lstat() also sees a link whose target is gone, so such a name counts as taken too.
  if (lstat(destination.c_str(), &st) == 0) {
    setLastError(ERROR_RENAME_FAILED,
                 "Failed to rename the file as there is already another file with that name "
                 "present",
                 0, true, 0);
    return false;
  }
  targetFile.close();
  int err = 0;
  if (!renameFile(destination, source, err)) {
    classifyFileError(err, destination);
    return false;
  }
  return true;
}

// Inflates the finished body under the target name. The compressed source is deleted on each way
// out, a taken name or a failure included, so another attempt needs the body fetched again.
bool DownloadGlobalData::unzipToTarget(const std::string& newName) {
  const std::string source =
      settings.targetFolder +
      (progress.downloadState == 5 ? settings.fileName : settings.tempFileName);
  const std::string destination =
      settings.targetFolder + (newName.empty() ? settings.fileName : newName);
  int err = 0;
  struct stat st {};
  if (lstat(destination.c_str(), &st) == 0) {
    setLastError(ERROR_RENAME_FAILED,
                 "Failed to unzip the file as there is already another file with that name "
                 "present",
                 0, true, 0);
    deleteFile(source, err);
    return false;
  }
  targetFile.close();
  const Inflation result = inflateFile(source, destination);
  deleteFile(source, err);
  switch (result) {
    case Inflation::kDone: log()->info("successfully unzipped the gzip response"); return true;
    case Inflation::kPassedCap:
      // As a plain body past the cap.
      log()->error("", "the body passed the cap of %llu bytes",
                   static_cast<unsigned long long>(settings.maxFileBytes));
      setLastError(ERROR_HTTP_FAILURE, kBodyPassedCapText, 0, false, kActionFatal);
      return false;
    // inflateFile() has already recorded this error; a stop, in the next case, records none.
    case Inflation::kWriteFailed: return false;
    case Inflation::kStopped: return false;
    case Inflation::kDamaged: break;
  }
  log()->error("", "Failed in Unzipping the gzipped http response");
  setLastError(ERROR_FILE_HANDLING, "Failed in Unzipping the gzipped http response", 0, false);
  return false;
}

// Streams the gzip body into an AtomicFileWriter and commits only if the whole body was read and
// the gzip data ended with it. The other results return without a successful commit.
DownloadGlobalData::Inflation DownloadGlobalData::inflateFile(const std::string& source,
                                                              const std::string& destination) {
  // Read through a handle of its own: the download's handle is closed once the workers end.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Inflation::kDamaged;
  trell::AtomicFileWriter out;
  if (!out.open(destination)) {
    ::close(in);
    classifyFileError(out.error(), destination);
    return Inflation::kWriteFailed;
  }
  // The body as the single stream delivered it; the cap applies to what it inflates to, and a
  // stop is seen between pieces, so that neither memory nor time grows with the ratio.
  trell::GunzipStream stream(settings.maxFileBytes);
  bool writeFailed = false;
  // Returning false ends the inflation both for a stop and for a failed write; writeFailed tells
  // the two apart afterwards.
  auto sink = [&](const char* data, size_t size) {
    if (stopRequested) return false;
    writeFailed = !out.write(data, size);
    return !writeFailed;
  };
  std::vector<char> buffer(kInflateReadBytes);
  // Bounds the reading by what the stream delivered, whatever the length of the file itself.
  uint64_t left = streamTotal.load();
  // An empty body stands for an empty file, as it does unencoded.
  trell::GunzipStream::Status status =
      left == 0 ? trell::GunzipStream::Status::kEnded : trell::GunzipStream::Status::kMore;
  // kEnded does not end the loop while bytes are left, because gzip allows several members one
  // after another.
  while (left > 0 && (status == trell::GunzipStream::Status::kMore ||
                      status == trell::GunzipStream::Status::kEnded)) {
    const ssize_t n = ::read(in, buffer.data(), std::min<uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    // An early end of file or a read error keeps left above 0, which counts as damage below.
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
    status = stream.feed(buffer.data(), static_cast<size_t>(n), sink);
  }
  ::close(in);
  // Asked first: a failed write also ends the stream through the sink and could otherwise pass for
  // a stop.
  if (writeFailed) {
    const int code = out.error() == ENOSPC || out.error() == EDQUOT ? kDiskFullCode : out.error();
    classifyFileError(code, destination);
    return Inflation::kWriteFailed;
  }
  if (status == trell::GunzipStream::Status::kStopped || stopRequested) return Inflation::kStopped;
  if (status == trell::GunzipStream::Status::kTooLarge) return Inflation::kPassedCap;
  if (status != trell::GunzipStream::Status::kEnded || left != 0) return Inflation::kDamaged;
  if (!out.commit()) {
    classifyFileError(out.error() == ENOSPC ? kDiskFullCode : out.error(), destination);
    return Inflation::kWriteFailed;
  }
  return Inflation::kDone;
}

// A single stream cannot pick up in the middle, so a repeat begins at byte 0 and the count with
// it. Ranged downloads keep theirs.
void DownloadGlobalData::resetSingleStreamProgress() {
  if (settings.singleStreamActive) progress.bytesWritten = 0;
}

// A header that was not stored gives an empty string, the same as one stored empty.
std::string DownloadGlobalData::responseHeader(const std::string& name) {
  std::lock_guard lock(headersMutex);
  auto it = responseHeaders.find(name);
  return it == responseHeaders.end() ? std::string() : it->second;
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
  std::lock_guard lock(headersMutex);
  responseHeaders[name] = value;
}

// Clears the three marks for count segments. The marking methods below also grow a list when a
// higher number comes: segment 5 in a list of 3 makes it 6 long.
void DownloadGlobalData::prepareSegmentMarks(uint32_t count) {
  std::lock_guard lock(marksMutex);
  segmentWritten.assign(count, 0);
  segmentBroken.assign(count, 0);
  segmentReserved.assign(count, 0);
}

// Reserves a segment's blocks and remembers it. The lock is dropped for the disk call, so two
// threads may both reserve the same segment; the second finds the blocks already taken. A failure
// leaves the mark at 0, and the next call tries again.
bool DownloadGlobalData::reserveSegment(uint32_t n, uint64_t fileOffset, uint32_t size) {
  {
    std::lock_guard lock(marksMutex);
    if (n >= segmentReserved.size()) segmentReserved.resize(n + 1, 0);
    if (segmentReserved[n]) return true;
  }
  if (!targetFile.reserve(fileOffset, size)) return false;
  std::lock_guard lock(marksMutex);
  segmentReserved[n] = 1;
  return true;
}

// True for the first report of a segment and false for repeats, so that the caller can tell a
// duplicate.
bool DownloadGlobalData::markSegmentWritten(uint32_t n) {
  std::lock_guard lock(marksMutex);
  if (n >= segmentWritten.size()) segmentWritten.resize(n + 1, 0);
  if (segmentWritten[n]) return false;
  segmentWritten[n] = 1;
  return true;
}

void DownloadGlobalData::markSegmentBroken(uint32_t n) {
  std::lock_guard lock(marksMutex);
  if (n >= segmentBroken.size()) segmentBroken.resize(n + 1, 0);
  segmentBroken[n] = 1;
}

// Reads and clears the mark in one locked step, so one caller picks up a broken segment;
// isSegmentBroken() looks without clearing.
bool DownloadGlobalData::takeSegmentBroken(uint32_t n) {
  std::lock_guard lock(marksMutex);
  if (n >= segmentBroken.size() || !segmentBroken[n]) return false;
  segmentBroken[n] = 0;
  return true;
}

bool DownloadGlobalData::isSegmentBroken(uint32_t n) {
  std::lock_guard lock(marksMutex);
  return n < segmentBroken.size() && segmentBroken[n];
}

// Sets how many idle blocks to keep. If the two bounds together span 16 segments, backlog is 18,
// and 8 readers make it 26; 64 is the ceiling. The segment size is raised to at least 1 so that
// the division is defined.
void DownloadGlobalData::keepSegmentBuffersFor(uint32_t readers) {
  const uint64_t segment = std::max<uint32_t>(settings.segmentSize, 1);
  // Each reader holds one block; the backlog may pass its bound by one hand-over, and a block
  // stays held until its last piece is written.
  const uint64_t backlog = (kWriteBacklogBytes + kHandOverBytes) / segment + 2;
  bufferCache->setMaxIdle(static_cast<size_t>(std::min<uint64_t>(readers + backlog, 64)));
}

// Holds the caller until both counters are within bounds or running() turns false. The loop
// repeats the test after each wake-up, whatever caused it.
void DownloadGlobalData::waitForWriteRoom(const std::function<bool()>& running) {
  std::unique_lock lock(backlogMutex);
  while ((queuedWriteBytes.load() > kWriteBacklogBytes ||
          queuedLastPieces.load() > kMaxQueuedLastPieces) &&
         running()) {
    // Bounded, so that a pause or stop (which does not signal here) is seen soon.
    backlogDrained.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void DownloadGlobalData::writeDone(uint64_t length, bool lastPiece) {
  // fetch_sub() gives the value before the subtraction, so only the write that crosses a bound
  // signals: with a bound of 100, going from 120 to 90 does, from 90 to 60 does not.
  const uint64_t before = queuedWriteBytes.fetch_sub(length);
  const bool segmentLeft = lastPiece && queuedLastPieces.fetch_sub(1) == kMaxQueuedLastPieces + 1;
  if (segmentLeft || (before > kWriteBacklogBytes && before - length <= kWriteBacklogBytes)) {
    // A waiter tests the counters under this mutex, so taking it here keeps the signal from
    // falling between its test and its wait.
    std::lock_guard lock(backlogMutex);
    backlogDrained.notify_all();
  }
}

void DownloadGlobalData::segmentDone() {
  // The value before the subtraction is 1 for the last open segment, so the monitor is woken when
  // the count reaches 0 and not for each segment.
  if (remainingSegments.fetch_sub(1) == 1) wakeMonitor();
}

void DownloadGlobalData::wakeMonitor() {
  std::lock_guard lock(monitorMutex);
  monitorWake.notify_all();
}

}  // namespace dle
