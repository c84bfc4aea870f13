// One HTTP connection over libcurl. A stream keeps its connection alive across requests, waits
// for the server only within bounds, can be cancelled from another thread at once, and hands
// the body out as it arrives. Proxies are only those passed in; the environment is never
// consulted. TLS peers are always verified. Bodies are delivered as the server sent them: a
// caller that asks for "Accept-Encoding: gzip" inflates the body itself.
#pragma once

#include <atomic>
#include <cstddef>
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

struct HttpCredentials {
  bool use = false;
  std::string user;  // "DOMAIN\user" carries an NTLM domain
  std::string password;
  unsigned schemes = kHttpAuthAny;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A name or value holding CR or LF is dropped, never sent.
  HttpHeaders headers;
  std::string body;
  // Without it no body and no Content-Length go out, whatever the method.
  bool sendBody = false;
  std::string proxyUrl;  // empty: direct
  HttpCredentials proxyCredentials;
  HttpCredentials serverCredentials;
  // Bound on open() and on readAll(); each read() has its own.
  int timeoutMs = 30000;
  // 0: no bound. A body that grows past it fails with kTooLarge.
  size_t maxBodyBytes = 0;
  // Follow redirects (http and https only, at most kMaxRedirects); head() is then the final
  // answer's and effectiveUrl() names where it came from.
  bool followRedirects = false;
  // Trust anchors in place of the system's (tests); verification stays on either way.
  std::string caFile;
};

struct HttpResponseHead {
  int status = 0;
  std::string statusLine;
  HttpHeaders headers;  // every field, in order, as received
  // First value of a field by case-insensitive name, "" when absent.
  std::string header(const std::string& name) const;
};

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

const char* httpErrorName(HttpError error);

class HttpStream {
 public:
  static constexpr long kMaxRedirects = 10;

  HttpStream();
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Sends the request, abandoning whatever is left of the previous one, and waits until the
  // response head is there. kNone: head() is valid and the body can be read.
  HttpError open(const HttpRequest& request);
  const HttpResponseHead& head() const;

  // Hands out what has arrived, up to `size` bytes, waiting at most timeoutMs for the first.
  // kNone with got > 0: data; kNone with got == 0: the body is complete. kTimedOut leaves the
  // transfer running for a later read.
  HttpError read(char* buffer, size_t size, size_t& got, int timeoutMs);
  // Reads the rest of the body within the request's time bound. What arrived is in `body`
  // whatever the outcome.
  HttpError readAll(std::string& body);

  // From any thread: the current or next wait ends with kCancelled until clearCancel().
  void cancel();
  void clearCancel();
  // Drops the current transfer; its connection is closed unless it was complete.
  void abandon();

  // The URL the last answer came from (after redirects).
  std::string effectiveUrl() const;
  // libcurl's text for the last failure.
  std::string errorText() const;
  // New connections the last request opened (0 when it reused a kept-alive one).
  long connectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace platform
