// One HTTP exchange at a time over a libcurl easy handle that lives as long as the object, so
// keep-alive connections are reused from one request to the next. The body is read in passes:
// a read waits a bounded time for data and takes everything that has arrived, up to the size
// asked for. Only `wakeup` may be called from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Cookies of one download, shared by all of its connections.
class CookieShare {
 public:
  CookieShare();
  ~CookieShare();
  CookieShare(const CookieShare&) = delete;
  CookieShare& operator=(const CookieShare&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpTransferRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  // Sent as given, in order; a later header of the same name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string userAgent;
  bool followRedirects = true;
  // Empty: a direct connection (the environment is never consulted here).
  std::string proxy;
  std::string noProxy;  // hosts reached directly; empty: none (never read from the environment)
  std::string proxyUserName;
  std::string proxyPassword;
  CookieShare* cookies = nullptr;
  long connectTimeoutMs = 30000;
  long totalTimeoutMs = 0;       // 0: none
  long stallTimeoutSeconds = 0;  // no body byte for this long ends the transfer; 0: none
  std::string caFile;            // extra trust anchors; empty: the system store only
};

// Why a transfer failed, in terms the download engine maps onto its own error kinds.
enum class HttpTransferFailure {
  kNone,
  kResolve,            // host name could not be resolved
  kConnectRefused,     // ECONNREFUSED and the like
  kUnreachable,        // no route, proxy unreachable, other connect failures
  kConnectionDropped,  // the peer closed or reset the connection mid-exchange
  kTimeout,
  kBadUrl,
  kRedirectLoop,
  kParse,  // malformed response (bad status line, bad Content-Length ...)
  kAuthUnsupported,
  kProxyAuth,  // the proxy refused our credentials (or asked for some) on CONNECT
  kTls,
  kCancelled,
  kOther,
};

struct HttpTransferError {
  HttpTransferFailure failure = HttpTransferFailure::kNone;
  int code = 0;  // errno when the system gave one, else the library's own code
  std::string message;
};

class HttpTransfer {
 public:
  enum class ReadResult { kData, kEnd, kError };

  HttpTransfer();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Abandons any exchange in progress and starts a new one. False when the request could not be
  // set up (error() tells why).
  bool start(const HttpTransferRequest& request);

  // Drives the exchange for at most waitMs. True once the exchange has finished (well or not).
  bool pump(int waitMs);

  // Copies up to size body bytes that have arrived; waits at most waitMs when none have.
  // kData may carry 0 bytes. kEnd: the body is complete (got may hold its last bytes).
  ReadResult read(char* buffer, size_t size, size_t* got, int waitMs);

  // The final response's head has been received.
  bool headersComplete() const;
  bool finished() const;
  // Status of the final response, 0 before it arrived.
  long status() const;
  // Header fields of the final response, in arrival order.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // Value of a response header (case-insensitive), empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The proxy's answer to CONNECT, 0 when no tunnel was asked for.
  long proxyConnectCode() const;
  // Body bytes taken from the network so far (including those not yet read).
  uint64_t bodyBytesReceived() const;
  const HttpTransferError& error() const;

  // Ends the exchange now; buffered body bytes are dropped. The connection may be reused.
  void abort();

  // Thread-safe: makes a pending pump or read return early.
  void wakeup();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
