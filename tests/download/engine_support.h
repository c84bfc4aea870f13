// Helpers of the end-to-end engine tests: an nginx that logs each request's Range, an intercept
// that records notifications and can validate segments, and one call that runs a download.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/dle_api.h"
#include "download/file_download_manager.h"
#include "download/segment_validator.h"
#include "tests/download/support/loopback_servers.h"
#include "tests/support/test_files.h"

namespace enginetest {

using trelltest::exists;
using trelltest::randomBytes;

// nginx over a folder; its access log holds "METHOD URI RANGE STATUS BYTES" per request.
// nginx writes a request's line just after the answer's last byte went out, so a client can hold
// the whole answer before the line is there. log() therefore asks for a marker first and reads
// the log once the marker's line is in it: nginx's one worker serves requests in turn, so by then
// the line of every answer already received is written too. Marker lines are left out.
class RangeNginx {
 public:
  explicit RangeNginx(const std::string& docRoot, const std::string& extra = "")
      : dir(testsupport::scratchDir("nginx-engine")) {
    // nginx's workers drop to an unprivileged user.
    chmod(docRoot.c_str(), 0755);
    ready =
        testsupport::startOnFreePort(port, pid, [&](int p) { return start(p, docRoot, extra); });
  }
  ~RangeNginx() { testsupport::stopProcess(pid); }
  std::string error() const {
    return "nginx did not start: " + trelltest::readAll(dir + "/error.log");
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
  std::vector<std::string> log() const {
    const std::string marker = kMarker + std::to_string(++markers);
    askFor(marker);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string text = trelltest::readAll(dir + "/access.log");
      if (text.find(marker + " ") != std::string::npos ||
          std::chrono::steady_clock::now() >= until) {
        return withoutMarkers(text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Distinct server connections the requests logged so far came over, markers' left out.
  size_t connections() const {
    log();
    std::set<std::string> ids;
    for (const std::string& line : withoutMarkers(trelltest::readAll(dir + "/connections.log")))
      ids.insert(line.substr(0, line.find(' ')));
    return ids.size();
  }

  std::string dir;
  int port = 0;
  pid_t pid = -1;
  bool ready = false;

 private:
  static constexpr const char* kMarker = "/.log-marker-";

  pid_t start(int onPort, const std::string& docRoot, const std::string& extra) const {
    std::ostringstream conf;
    conf << "worker_processes 1;\nerror_log " << dir << "/error.log;\npid " << dir
         << "/nginx.pid;\ndaemon off;\nevents { worker_connections 128; }\nhttp {\n"
         << "  log_format ranges '$request_method $uri \"$http_range\" $status $body_bytes_sent';\n"
         << "  access_log " << dir << "/access.log ranges;\n"
         << "  log_format connections '$connection $uri';\n"
         << "  access_log " << dir << "/connections.log connections;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
         << "/proxy;\n  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir
         << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << onPort << ";\n    root " << docRoot << ";\n"
         << extra << "  }\n}\n";
    testsupport::writeFile(dir + "/nginx.conf", conf.str());
    return testsupport::spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"});
  }

  static std::vector<std::string> withoutMarkers(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(kMarker) == std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // One HTTP/1.0 GET, read until nginx closes the connection.
  void askFor(const std::string& uri) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval bound{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + uri + " HTTP/1.0\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buffer[512];
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(fd);
  }

  mutable std::atomic<int> markers{0};
};

// Records every notification; answers segment notifications with a validator when given one.
class Recorder : public dle::DLEIntercept {
 public:
  int notify(int type, const void* data, int length) override {
    int answer = 0;
    if ((type == dle::DLE_NOTIFY_SEGMENT_DOWNLOADED ||
         type == dle::DLE_NOTIFY_SEGMENT_SERIALIZED) &&
        validator) {
      const auto* p = static_cast<const dle::DLESegmentPayload*>(data);
      if (!validator->validateSegment(p->data, p->segmentSize, p->segmentNumber)) {
        answer = dle::kInterceptReject;
      }
    }
    std::lock_guard lock(mutex);
    types.push_back(type);
    if (type == dle::DLE_NOTIFY_PROGRESS) {
      progress.push_back(*static_cast<const dle::DLEProgressPayload*>(data));
      changed.notify_all();
    } else if (type == dle::DLE_NOTIFY_ERROR) {
      errors.push_back(*static_cast<const dle::DLEErrorInfo*>(data));
      changed.notify_all();
    } else if (type == dle::DLE_NOTIFY_FILE_COMPLETE) {
      completedPath.assign(static_cast<const char*>(data), static_cast<size_t>(length));
      changed.notify_all();
    } else if (type == dle::DLE_NOTIFY_ETAG) {
      eTagText.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    } else if (type == dle::DLE_NOTIFY_SEGMENT_DOWNLOADED && answer != 0) {
      ++rejected;
    }
    if (hook) hook(type, data);
    return answer;
  }

  // Waits for completion or an error notification.
  bool waitEnd(std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound,
                            [this] { return !completedPath.empty() || !errors.empty(); });
  }
  // Waits for a progress notification that reports the download state `state`.
  bool waitDownloadState(uint32_t state, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] {
      return std::any_of(progress.begin(), progress.end(), [&](const dle::DLEProgressPayload& p) {
        return p.downloadState == state;
      });
    });
  }
  bool waitProgress(uint64_t bytes, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!progress.empty() && progress.back().bytesWritten >= bytes) return true;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
    return false;
  }
  std::vector<int> typeList() {
    std::lock_guard lock(mutex);
    return types;
  }
  bool completed() {
    std::lock_guard lock(mutex);
    return !completedPath.empty();
  }
  std::vector<dle::DLEErrorInfo> errorList() {
    std::lock_guard lock(mutex);
    return errors;
  }

  dle::ValidatorBase* validator = nullptr;
  std::function<void(int, const void*)> hook;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> types;
  std::vector<dle::DLEProgressPayload> progress;
  std::vector<dle::DLEErrorInfo> errors;
  std::string completedPath;
  std::string eTagText;
  int rejected = 0;
};

// One download through the handle API.
struct Download {
  Download() {
    dle::initDLELibrary(&lib);
    dle::createFileDownloader(&lib, &handle);
  }
  ~Download() {
    if (handle) dle::closeFileDownloader(&handle);
    dle::releaseDLELibrary(&lib);
  }
  int init(const std::string& url, const std::string& folder, const std::string& name,
           std::function<void(dle::DLEInputStruct&)> adjust = nullptr) {
    input.serverfullpath = url;
    input.targetFolder = folder;
    input.targetFileName = name;
    input.autoAdjustThreads = false;
    if (adjust) adjust(input);
    int rc = dle::initFileDownloader(handle, &input);
    for (int type : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11}) {
      dle::addFileDownloaderIntercept(handle, type, &recorder);
    }
    return rc;
  }
  dle::DownloadGlobalData& data() { return handle->manager->getGlobalData(); }
  // Starts a download meant to fail: its error, whether the start refused it or it reported one
  // within the bound; false when it completed or never ended.
  bool startToItsError(dle::DLEErrorInfo& error, std::chrono::seconds bound) {
    if (dle::startFileDownloader(handle) != 0) {
      error = lastError();
      return true;
    }
    if (!recorder.waitEnd(bound) || recorder.errorList().empty()) return false;
    error = recorder.errorList().back();
    return true;
  }
  dle::DLEErrorInfo lastError() {
    dle::DLEErrorInfo info;
    dle::getFileDownloaderLastError(handle, &info);
    return info;
  }

  dle::DLELibRef* lib = nullptr;
  dle::FileDownloaderHandle* handle = nullptr;
  dle::DLEInputStruct input;
  Recorder recorder;
};

// An MD5 validator over data, built through its own XML as the package manager would.
inline dle::ValidatorBase* validatorFor(const std::string& folder, const std::string& data,
                                        uint32_t segmentSize) {
  testsupport::writeFile(folder + "/validated.bin", data);
  dle::MD5Validator writer;
  if (!writer.generateValidationInfo(folder + "/validated.bin", folder + "/validation.xml",
                                     segmentSize)) {
    return nullptr;
  }
  dle::ValidatorFactory factory;
  return factory.createValidatorFromXml(folder + "/validation.xml");
}

// nginx over `root` that serves `body` as "slow/f.bin" at `rate` (nginx's limit_rate, e.g. "64k").
inline std::unique_ptr<RangeNginx> slowFileNginx(const std::string& root, const std::string& body,
                                                 const std::string& rate) {
  mkdir((root + "/slow").c_str(), 0755);
  testsupport::writeFile(root + "/slow/f.bin", body);
  return std::make_unique<RangeNginx>(root, "    location /slow/ { limit_rate " + rate + "; }\n");
}

}  // namespace enginetest
