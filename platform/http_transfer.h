// One HTTP exchange at a time over a libcurl easy handle that lives as long as the object, so
// keep-alive connections are reused from one request to the next. Proxies are only those passed
// in; the environment is never consulted. TLS peers are always verified. Bodies are delivered as
// the server sent them (a caller that asks for gzip inflates the body itself).
//
// Two ways to drive it. The download engine starts a request and pumps it: a read waits on the
// socket, within a bound, for data and takes everything that has arrived, up to the size asked
// for, straight into its buffer; what does not fit stays with libcurl for the next read. The web
// client opens a request and blocks, within a bound, for the head of the final answer and then
// for its body. Only `wakeup` and `cancel` may be called from another thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Authentication schemes, as flags.
enum HttpAuthScheme : unsigned {
  kHttpAuthBasic = 1,
  kHttpAuthDigest = 2,
  kHttpAuthNtlm = 4,
  kHttpAuthNegotiate = 8,
  kHttpAuthAny = 15,
};

// The head of the final answer, as the blocking calls hand it out.
struct HttpResponseHead {
  int status = 0;
  std::string statusLine;
  HttpHeaders headers;  // every field, in order, as received
  // First value of a field by case-insensitive name, "" when absent.
  std::string header(const std::string& name) const;
};

// Why a blocking call failed, in the web client's terms.
enum class HttpError {
  kNone,
  kTimedOut,
  kCancelled,
  kResolve,       // host name not found
  kConnect,       // connection refused or unreachable
  kProxy,         // proxy not reachable or refused the tunnel
  kTlsUntrusted,  // certificate chain not trusted (self-signed, unknown issuer)
  kTlsNoRoot,     // no trust anchors to check against
  kTlsExpired,    // certificate expired
  kTls,           // any other TLS failure, host name mismatch included
  kSend,          // sending failed
  kReceive,       // receiving failed
  kTruncated,     // the body ended before its announced length
  kProtocol,      // not a valid HTTP answer, or nothing at all
  kTooLarge,      // body larger than maxBodyBytes
  kBadRequest,    // malformed URL, unsupported scheme, unusable request
  kOther,
};

// What one line of a response head, as the transport hands it over, does to the head being read.
enum class HttpHeadLine {
  kStatus,   // "HTTP/..." starts a new head: the fields so far (an interim answer's) are dropped
  kField,    // a field, or an obsolete folded continuation of the last one
  kEnd,      // the empty line closing the head
  kIgnored,  // anything else
};
// The status is the three-digit code after the version; 0 when there is none.
HttpHeadLine readHttpHeadLine(const char* data, size_t size, HttpHeaders& fields,
                              std::string& statusLine, long& status);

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
  std::string method = "GET";  // any other than GET and HEAD is sent as given
  std::string url;
  // Sent in order; a later header of the same name replaces an earlier one unless
  // replaceRepeatedHeaders is off. A name or value holding CR or LF is dropped, never sent.
  HttpHeaders headers;
  bool replaceRepeatedHeaders = true;
  std::string body;
  // Without it no body and no Content-Length go out, whatever the method.
  bool sendBody = false;
  std::string userAgent;
  // At most kMaxRedirects, to http or https only, and never from https back to http.
  bool followRedirects = true;
  // Empty: a direct connection (the environment is never consulted here).
  std::string proxy;
  std::string noProxy;  // hosts reached directly; empty: none (never read from the environment)
  std::string proxyUserName;  // "DOMAIN\user" carries an NTLM domain
  std::string proxyPassword;
  unsigned proxyAuthSchemes = kHttpAuthAny;
  // Empty: no server credentials.
  std::string serverUserName;
  std::string serverPassword;
  unsigned serverAuthSchemes = kHttpAuthAny;
  CookieShare* cookies = nullptr;
  // Off: HTTP/2 where TLS offers it.
  bool http11Only = true;
  // 0: no bound. A body that grows past it fails (HttpError::kTooLarge).
  size_t maxBodyBytes = 0;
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
  HttpError kind = HttpError::kNone;  // the same failure in the web client's terms
};

class HttpTransfer {
 public:
  enum class ReadResult { kData, kEnd, kError };
  static constexpr long kMaxRedirects = 10;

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
  const HttpHeaders& headers() const;
  // Value of a response header (case-insensitive), empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The proxy's answer to CONNECT, 0 when no tunnel was asked for.
  long proxyConnectCode() const;
  // Body bytes taken from the network so far (for the blocking calls, including those not yet
  // read; a pumped exchange leaves unread bytes with libcurl).
  uint64_t bodyBytesReceived() const;
  const HttpTransferError& error() const;

  // Ends the exchange now; buffered body bytes are dropped. The connection may be reused.
  void abort();

  // Thread-safe: makes a pending pump or read return early.
  void wakeup();

  // Blocking use. Starts the request, abandoning whatever is left of the previous one, and waits
  // at most timeoutMs for the head of the final answer: libcurl's own authentication passes and
  // followed redirects are not handed out. kNone: head() is valid and the body can be read.
  HttpError open(const HttpTransferRequest& request, int timeoutMs);
  const HttpResponseHead& head() const;
  // Hands out what has arrived, up to `size` bytes, waiting at most timeoutMs for the first.
  // kNone with got > 0: data; kNone with got == 0: the body is complete. kTimedOut leaves the
  // exchange running for a later read.
  HttpError readWithin(char* buffer, size_t size, size_t& got, int timeoutMs);
  // Reads the rest of the body within what is left of open's bound. What arrived is in `body`
  // whatever the outcome.
  HttpError readAll(std::string& body);
  // Thread-safe: the current or next blocking wait ends with kCancelled until clearCancel().
  void cancel();
  void clearCancel();

  // The URL the last answer came from (after redirects).
  std::string effectiveUrl() const;
  // New connections the last exchange opened (0 when it reused a kept-alive one).
  long connectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
