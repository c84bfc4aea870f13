// One HTTP exchange of the download engine at a time: a HEAD (size, ETag, headers), a GET of a
// byte range (one segment) or a GET of the whole file, over one reused libcurl handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/download_settings.h"
#include "download/engine_mutex.h"
#include "download/http_error.h"
#include "download/proxy_manager.h"
#include "platform/http_transfer.h"

namespace dle {

// Kinds of our own beside HttpErrorKind: a ranged GET that was not answered with exactly the
// requested range (the engine falls back to one stream), and an answer whose ETag is not the
// download's (the file changed on the server).
inline constexpr int ERROR_HTTP_RANGE_NOT_HONOURED = 20;
inline constexpr int ERROR_HTTP_ETAG_MISMATCH = 21;

// Bounds of the waits on a server; the defaults are the production ones.
struct HttpTimeouts {
  long connectMs = 30000;
  long headMs = 60000;      // a whole HEAD exchange
  long probeMs = 30000;     // each byte-range probe
  long stallSeconds = 100;  // a GET that receives nothing for this long fails
  std::string caFile;       // trust anchors instead of the system store; empty: the system's
};

// One per download, a member of its shared state.
class HttpContext {
 public:
  HttpContext() = default;
  explicit HttpContext(DownloadSettings* s) : settings(s) {}

  std::unique_ptr<ProxyManager> proxyManager;
  uint32_t reserved = 0;
  DownloadSettings* settings = nullptr;
  platform::CookieShare cookies;
  HttpTimeouts timeouts;

  // The last "Set-Cookie" value any connection of the download received.
  void setLastCookie(const std::string& value);
  std::string lastCookie() const;

  // The download's ETag; a ranged answer that carries another one is refused. Empty: no check.
  void setDownloadETag(const std::string& value);
  std::string downloadETag() const;

 private:
  mutable std::mutex mutex;
  std::string cookie;
  std::string eTag;
};

class DownloadHttpConnection {
 public:
  // Results of readChunk.
  enum : int { kReadError = 0, kReadMore = 1, kReadFinished = 2, kReadNotInitialised = 3 };
  // readChunk waits on the socket at most this long for data; callers add no sleep of their
  // own. cancel and wakeup end the wait early, so it bounds only how often a silent server is
  // looked at.
  static constexpr int kReadWaitMs = 500;

  DownloadHttpConnection(HttpContext* context, DownloadSettings* settings);
  ~DownloadHttpConnection();
  DownloadHttpConnection(const DownloadHttpConnection&) = delete;
  DownloadHttpConnection& operator=(const DownloadHttpConnection&) = delete;

  bool init(HttpContext* context, DownloadSettings* settings);

  std::string buildUrl(const std::string& host, const std::string& path, bool withPort) const;
  std::string urlString(const std::string& host, const std::string& path, bool withPort) const {
    return buildUrl(host, path, withPort);
  }
  std::string defaultUrl() const { return buildUrl("", "", true); }

  // HEAD of path on the settings' host. True even for an error status: the record tells.
  bool createAndSendRequest(const std::string& path);
  bool getRemoteFileSize(uint64_t& size);
  bool isByteRangeSupported(uint64_t fileSize, bool forceHead);
  // The last probe gave up because the server sent nothing, not because it lacks ranges.
  bool probeEndedSilent() const { return probeSilent; }
  bool sendRangeRequest(uint64_t first, uint64_t last);
  bool sendFullRequest();
  int readChunk(char* buffer, uint32_t& bytesRead, uint32_t size);
  bool getResponseHeader(const std::string& name, std::string& value) const;
  void getLastError(HttpErrorRecord& out) const;
  bool cancel();
  // Thread-safe: a readChunk waiting for data returns now (with what it has).
  void wakeup() { stream.wakeup(); }

  int getStatusCode() const { return statusCode.load(); }
  // The head of the current GET's answer has been read (for the reading thread only).
  bool answerStarted() const { return headChecked; }

  // Strict decimal Content-Length: digits only, no sign, no grouping, not absurdly large.
  static bool parseContentLength(const std::string& text, uint64_t& value);
  // "bytes first-last/total" (total may be "*"); false when malformed.
  static bool parseContentRange(const std::string& text, uint64_t& first, uint64_t& last);
  // Retry-After as seconds from now: delta-seconds or an HTTP date; 0 when absent or malformed.
  static uint32_t parseRetryAfter(const std::string& text);

 private:
  enum class Method { kHead, kGet };

  bool createReadStream(const std::string& url, Method method, bool addCookie, bool autoRedirect,
                        const std::vector<HTTPHeader>* headers, long totalTimeoutMs,
                        const std::vector<HTTPHeader>* leadingHeaders);
  // Drives a HEAD to its end, bounded by its time-out and by cancel, and reads its answer.
  struct HeadOutcome {
    bool exchanged = false;  // an answer came (whatever its status)
    bool parsed = false;     // and it was no error
  };
  HeadOutcome runHead(const std::string& url);
  bool parseHeadersAndSaveCookies(const std::string& url);
  bool handleHttpStatus(int status);
  void handleStreamError();
  void handleHttpDomainError(long code);
  void setHttpError(int kind, int code, const std::string& message);
  bool checkRangeAnswer();
  // False (with the error set) for an answer encoded in a way the request did not ask for.
  bool encodingAccepted();
  bool sendGet(bool ranged, uint64_t first, uint64_t last);
  void closeStream();
  bool enterBusy();
  void leaveBusy();
  std::vector<HTTPHeader> extraHeaders() const;

  Mutex mutex;
  HttpContext* context;
  std::atomic<bool> initialised{false};
  DownloadSettings* settings;
  std::atomic<bool> requestSent{false};
  uint64_t startOffset = 0;
  uint64_t rangeLast = 0;
  bool ranged = false;
  bool headChecked = false;
  uint64_t bodyDelivered = 0;
  HttpErrorRecord error;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  bool haveResponse = false;
  std::atomic<int> statusCode{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> reading{false};
  platform::HttpTransfer stream;
  std::atomic<bool> streamOpen{false};
  bool viaProxy = false;
  bool probing = false;
  bool probeSilent = false;
  bool asksForGzip = false;

  // Hand-over between a reader and cancel: only the thread that is not inside the stream closes
  // it, and responseHeaders is touched under it.
  mutable std::mutex handoff;
  std::condition_variable readerLeft;
};

}  // namespace dle
