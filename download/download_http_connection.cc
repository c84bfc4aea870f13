/*
 * Performs the HTTP exchanges of a download over one transfer stream: a HEAD for the file size, a
 * two-byte range probe, and a ranged or whole GET whose body the caller pulls with readChunk. init
 * comes first; requests then go through createReadStream, and the first readChunk after a GET
 * checks the answer's head before any body byte is handed out. Failures on the wire and refused
 * status codes end in setHttpError, whose one record getLastError copies out and the probe's retry
 * decision reads. enterBusy and leaveBusy bracket the use of the stream, so that cancel, called
 * from another thread, can wake the reader and wait for it to leave before closing the stream.
 */
#include "download/download_http_connection.h"

#include <strings.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "download/engine_logger.h"
#include "download/retry_policy.h"
#include "trellutils/string_utils.h"

namespace dle {

namespace {

using platform::HttpTransfer;
using platform::HttpTransferFailure;

// A Content-Length beyond this (1 PiB) is taken for a broken or hostile server.
constexpr uint64_t kMaxContentLength = uint64_t{1} << 50;
constexpr int kHeadPumpMs = 50;
// The probe gives up at whichever of these two limits it meets first. Both are tested only between
// probes, so a running probe is bounded by its own probeMs instead.
constexpr int kProbeMaxFailures = 5;
constexpr int kProbeMaxSeconds = 121;
constexpr auto kCancelWaitBound = std::chrono::seconds(5);
constexpr int kDroppedPauseMs = 700;

// The percent sign is not in the set, so a literal one left by decoding is escaped again: "%25"
// becomes "%" and then "%25". strchr also finds the terminating zero of its string, hence the
// separate test that keeps a zero byte out.
bool isUnreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=:@/?#[]", c) != nullptr && c != '\0';
}

// Undo every escape, then escape what may not stand in a URL: an escape already present is
// kept once and never doubled.
std::string normaliseEscapes(const std::string& url) {
  return trell::StringUtils::PercentEncode(trell::StringUtils::PercentDecode(url),
                                           [](unsigned char c) { return !isUnreserved(c); });
}

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts digits only, with no sign or spaces. The limit of 19 digits rules out overflow, since
// 9999999999999999999 still fits in 64 bits while some 20-digit numbers do not. On failure value
// is left as it was.
bool parseDecimal(const std::string& s, uint64_t& value) {
  if (!isDigits(s) || s.size() > 19) return false;
  value = 0;
  for (char c : s) value = value * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

// Despite its name this looks up a header: it ignores case, takes the first match and leaves value
// unchanged when there is none.
bool hasStatusLine(const std::vector<std::pair<std::string, std::string>>& h, const char* name,
                   std::string& value) {
  for (const auto& kv : h) {
    if (strcasecmp(kv.first.c_str(), name) == 0) {
      value = kv.second;
      return true;
    }
  }
  return false;
}

}  // namespace

void HttpContext::setLastCookie(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex);
  cookie = value;
}

// Returns a copy made under the lock, so the caller holds no reference into a string that another
// thread may replace.
std::string HttpContext::lastCookie() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cookie;
}

// readChunk compares this value with the ETag of each GET's answer; while it is empty that
// comparison is skipped.
void HttpContext::setDownloadETag(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex);
  eTag = value;
}

std::string HttpContext::downloadETag() const {
  std::lock_guard<std::mutex> lock(mutex);
  return eTag;
}

DownloadHttpConnection::DownloadHttpConnection(HttpContext* c, DownloadSettings* s)
    : context(c), settings(s) {
  mutex.init();
}

DownloadHttpConnection::~DownloadHttpConnection() {
  closeStream();
  mutex.destroy();
}

bool DownloadHttpConnection::init(HttpContext* c, DownloadSettings* s) {
  // While the connection is initialised a second call changes nothing, not even the context or
  // settings. cancel clears the flag, so init is also the way to make a cancelled connection
  // usable again.
  if (initialised) return true;
  std::lock_guard<std::mutex> lock(handoff);
  context = c;
  settings = s;
  closeStream();
  initialised = true;
  requestSent = false;
  cancelled = false;
  reading = false;
  return true;
}

// An empty host or path falls back to the one in settings. The port is written only when it
// differs from the scheme's default: 8443 over https gives ":8443", 443 gives nothing. The slash
// before the path is added here.
std::string DownloadHttpConnection::buildUrl(const std::string& host, const std::string& path,
                                             bool withPort) const {
  const bool secure = settings && settings->isSecure == 1;
  std::string url = secure ? "https://" : "http://";
  url += host.empty() && settings ? settings->host : host;
  if (withPort && settings) {
    uint32_t defaultPort = secure ? 443 : 80;
    if (settings->port != defaultPort) url += ":" + std::to_string(settings->port);
  }
  url += "/";
  url += path.empty() && settings ? settings->path : path;
  return normaliseEscapes(url);
}

std::vector<HTTPHeader> DownloadHttpConnection::extraHeaders() const {
  if (settings && settings->requestHeaders) return *settings->requestHeaders;
  return {};
}

// Builds the request from the arguments, settings and context, clears what the previous answer
// left behind, and starts the transfer. Leading headers go before the configured ones, which is
// how sendGet puts Range first.
bool DownloadHttpConnection::createReadStream(const std::string& url, Method method, bool addCookie,
                                              bool autoRedirect,
                                              const std::vector<HTTPHeader>* headers,
                                              long totalTimeoutMs,
                                              const std::vector<HTTPHeader>* leadingHeaders) {
  platform::HttpTransferRequest request;
  request.method = method == Method::kHead ? "HEAD" : "GET";
  request.url = url;
  if (leadingHeaders) {
    for (const auto& h : *leadingHeaders)
      request.headers.emplace_back(h.headerName(), h.headerValue());
  }
  if (headers) {
    for (const auto& h : *headers) request.headers.emplace_back(h.headerName(), h.headerValue());
  }
  if (settings) request.userAgent = settings->userAgent;
  request.followRedirects = autoRedirect;
  // The request gets a pointer to the context's own cookie store, not a copy, so cookies are
  // shared by the requests made with that context.
  if (addCookie && context) request.cookies = &context->cookies;
  if (context && context->proxyManager) {
    // Holding the shared pointer keeps this dictionary alive while the proxy is chosen, even if
    // the manager lets go of it meanwhile.
    std::shared_ptr<const ProxyDictionary> dict = context->proxyManager->gProxyDict();
    // The exception list is applied here, once; libcurl gets the answer.
    request.proxy = platform::proxyForUrl(*dict, url);
  }
  if (!request.proxy.empty() && settings) {
    // "domain\user" is the form libcurl takes for an NTLM account domain; a plain name is sent
    // whole.
    request.proxyUserName = settings->proxyUserName;
    request.proxyPassword = settings->proxyPassword;
  }
  const HttpTimeouts defaults;
  const HttpTimeouts& t = context ? context->timeouts : defaults;
  request.connectTimeoutMs = t.connectMs;
  request.totalTimeoutMs = totalTimeoutMs;
  // The stall limit applies to GET only; a HEAD relies on its total limit. An ordinary GET passes
  // a total of 0, as its length depends on the file.
  request.stallTimeoutSeconds = method == Method::kGet ? t.stallSeconds : 0;
  request.caFile = t.caFile;
  // Remembered for later: handleHttpStatus and handleStreamError read a 401 or an unreachable host
  // differently when a proxy is in between.
  viaProxy = !request.proxy.empty();
  {
    // The old headers are dropped before the start, so that getResponseHeader cannot answer from
    // the previous exchange while this one is under way.
    std::lock_guard<std::mutex> lock(handoff);
    responseHeaders.clear();
    haveResponse = false;
  }
  statusCode = 0;
  streamOpen = true;
  if (!stream.start(request)) {
    // The error is read from the stream before closeStream aborts it.
    handleStreamError();
    closeStream();
    return false;
  }
  return true;
}

// The test of cancelled and the setting of reading happen under one lock, and cancel sets
// cancelled under the same lock. So either this call sees the cancel and refuses, or cancel sees
// the reader and waits for it. Each successful call must be matched by leaveBusy on every path
// out.
bool DownloadHttpConnection::enterBusy() {
  std::lock_guard<std::mutex> lock(handoff);
  if (cancelled) return false;
  reading = true;
  return true;
}

void DownloadHttpConnection::leaveBusy() {
  std::lock_guard<std::mutex> lock(handoff);
  reading = false;
  // If cancel stopped waiting for this reader, it left the stream open, and this is where it gets
  // closed.
  if (cancelled) closeStream();
  readerLeft.notify_all();
}

void DownloadHttpConnection::closeStream() {
  stream.abort();
  streamOpen = false;
}

// Runs a HEAD to its end and reports two things apart: exchanged, that the transfer finished
// without a failure, and parsed, that the status and headers were accepted as well. A 404 gives
// exchanged without parsed. After a success the stream stays marked open, which lets
// isByteRangeSupported skip a second HEAD.
DownloadHttpConnection::HeadOutcome DownloadHttpConnection::runHead(const std::string& url) {
  HeadOutcome outcome;
  if (!enterBusy()) return outcome;
  closeStream();
  const long headMs = context ? context->timeouts.headMs : HttpTimeouts().headMs;
  const std::vector<HTTPHeader> extra = extraHeaders();
  if (createReadStream(url, Method::kHead, true, true, &extra, headMs, nullptr)) {
    // libcurl bounds the exchange by headMs; the loop only adds the check for cancel.
    while (!stream.pump(kHeadPumpMs) && !cancelled) {
    }
    // Still inside: a cancel from another thread cannot pull the answer away meanwhile.
    if (!cancelled) {
      if (stream.error().failure != HttpTransferFailure::kNone) {
        handleStreamError();
      } else {
        outcome.exchanged = true;
        outcome.parsed = parseHeadersAndSaveCookies(url);
      }
    }
  }
  leaveBusy();
  return outcome;
}

bool DownloadHttpConnection::createAndSendRequest(const std::string& path) {
  const HeadOutcome head = runHead(buildUrl("", path, true));
  if (!head.exchanged) return false;
  // An error status still counts as sent provided headers came with it; the caller then finds the
  // reason in the error record.
  if (!head.parsed) {
    std::lock_guard<std::mutex> lock(handoff);
    if (responseHeaders.empty()) return false;
  }
  return true;
}

// Sends a HEAD and reads Content-Length from it. An answer without that header succeeds with size
// 0, so 0 can mean an unknown size as well as an empty file. Text that does not parse sets size to
// 0 and fails.
bool DownloadHttpConnection::getRemoteFileSize(uint64_t& size) {
  if (!initialised) {
    setHttpError(ERROR_HTTP_NOT_INITIALISED, 0, "");
    return false;
  }
  const HeadOutcome head = runHead(defaultUrl());
  if (!head.exchanged || !head.parsed) return false;
  std::string length;
  getResponseHeader("Content-Length", length);
  size = 0;
  if (!length.empty() && !parseContentLength(length, size)) {
    size = 0;
    log()->error("", "Invalid Content-Length in the answer: %s", length.c_str());
    setHttpError(ERROR_HTTP_PARSE_FAILURE, -1, "Could not parse the request/response.");
    return false;
  }
  return true;
}

// Tests range support by asking for the last two bytes and judging the answer, not the
// Accept-Ranges header. With fileSize 1000 it requests bytes 998-999 and expects status 206 with
// Content-Length 2. A clear refusal ends the test at once, while a passing fault is retried as the
// policy decides. probeSilent tells the caller that the probe gave up on a hung server.
bool DownloadHttpConnection::isByteRangeSupported(uint64_t fileSize, bool forceHead) {
  probeSilent = false;
  if (forceHead || !streamOpen) {
    if (!createAndSendRequest(settings ? settings->path : "")) return false;
  }
  std::string acceptRanges;
  getResponseHeader("Accept-Ranges", acceptRanges);
  log()->trace(
      "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the "
      "Firewall/Proxy is there in network",
      acceptRanges.c_str());
  // The probe needs two bytes to ask for; below that, fileSize - 2 would wrap round.
  if (fileSize <= 1) return true;

  const time_t began = time(nullptr);
  RetryPolicy policy;
  int failures = 0;
  for (;;) {
    // Each probe is a fresh request, so a retry reads a fresh answer.
    requestSent = false;
    // Makes sendGet put the total limit probeMs on this request, which an ordinary GET does not
    // have.
    probing = true;
    const bool sent = sendRangeRequest(fileSize - 2, fileSize - 1);
    // Room for both bytes: the exchange then ends whole and its connection is kept.
    char bytes[2] = {};
    uint32_t got = 0;
    int result = kReadError;
    if (sent) {
      do {
        // kReadMore with no bytes only means that nothing has arrived yet, so the read is repeated
        // until there is data, an end, an error or a cancel.
        result = readChunk(bytes, got, sizeof bytes);
      } while (result == kReadMore && got == 0 && !cancelled);
    }
    probing = false;
    if (sent && ((result == kReadMore && got > 0) || result == kReadFinished)) {
      const std::string status = std::to_string(static_cast<unsigned long>(statusCode.load()));
      std::string length;
      getResponseHeader("Content-Length", length);
      // checkRangeAnswer lets a missing Content-Length pass, but the probe does not: the header
      // must be there and read exactly "2".
      if (status == "206" && length == "2") return true;
      log()->warn("",
                  "Status Code: %s and Content-Length: %s does not match the criteria of byte "
                  "range acceptance by server",
                  status.c_str(), length.c_str());
      return false;
    }
    if (sent && result == kReadError && error.kind == ERROR_HTTP_RANGE_NOT_HONOURED) {
      // Status and headers can still be read here, because closeStream clears neither; only the
      // next request or a cancel does.
      const std::string status = std::to_string(static_cast<unsigned long>(statusCode.load()));
      std::string length;
      getResponseHeader("Content-Length", length);
      log()->warn("",
                  "Status Code: %s and Content-Length: %s does not match the criteria of byte "
                  "range acceptance by server",
                  status.c_str(), length.c_str());
      return false;
    }
    // A cancelled read may have left no new error record, so the policy must not be asked about an
    // old one.
    if (cancelled) return false;
    const bool hung = isHungRecord(error);
    if (hung && settings) {
      logNoData(settings->fileName, static_cast<long>(time(nullptr) - began),
                "the range probe got no answer");
    }
    // Only decisions 1 and 5 lead to another probe; any other ends the test.
    const int decision = policy.decide(error);
    if (decision != 1 && decision != 5) {
      probeSilent = hung;
      return false;
    }
    DLEErrorInfo info;
    policy.getLastError(&info);
    log()->warn("",
                "Byte-Range Call: some intermittent error while fetching remote file size. "
                "Retrying now. Error code is %d and error type is %d",
                info.extendedErrorCode, info.errorType);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++failures;
    const long elapsed = static_cast<long>(time(nullptr) - began);
    if (failures >= kProbeMaxFailures || elapsed >= kProbeMaxSeconds) {
      log()->warn("",
                  "Byte-Range Call: Retry Count: %d reached for byte and total time taken in "
                  "seconds is %d",
                  failures, static_cast<int>(elapsed));
      probeSilent = hung;
      return false;
    }
  }
}

bool DownloadHttpConnection::sendRangeRequest(uint64_t first, uint64_t last) {
  return sendGet(true, first, last);
}

bool DownloadHttpConnection::sendFullRequest() { return sendGet(false, 0, 0); }

// Starts a GET and sets up the state that readChunk relies on; the answer is not awaited here.
// Both range ends are inclusive, so 0-0 asks for one byte. While requestSent is set a further call
// returns true without sending anything, which is why the probe clears it before each try.
bool DownloadHttpConnection::sendGet(bool isRanged, uint64_t first, uint64_t last) {
  if (!initialised) {
    setHttpError(ERROR_HTTP_NOT_INITIALISED, 0, "");
    return false;
  }
  if (requestSent) return true;
  if (isRanged && last < first) {
    setHttpError(ERROR_HTTP_FATAL, EINVAL, "Invalid byte range.");
    return false;
  }
  if (!enterBusy()) return false;
  closeStream();
  std::vector<HTTPHeader> leading;
  if (isRanged) {
    leading.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  }
  // A total of 0 is passed for a real download.
  const long totalMs = probing ? (context ? context->timeouts.probeMs : HttpTimeouts().probeMs) : 0;
  const std::vector<HTTPHeader> extra = extraHeaders();
  // Noted from the headers actually sent, so that encodingAccepted can tell a gzip answer that was
  // asked for from one that was not.
  asksForGzip = false;
  for (const HTTPHeader& h : extra) {
    if (strcasecmp(h.headerName().c_str(), "Accept-Encoding") == 0 &&
        h.headerValue().find("gzip") != std::string::npos) {
      asksForGzip = true;
    }
  }
  if (createReadStream(defaultUrl(), Method::kGet, true, true, &extra, totalMs, &leading)) {
    requestSent = true;
    startOffset = isRanged ? first : 0;
    rangeLast = last;
    ranged = isRanged;
    // Makes the first readChunk of this request check the head again; without it the checks of the
    // previous answer would count for this one.
    headChecked = false;
    bodyDelivered = 0;
  }
  if (!isRanged) log()->trace("Stream status %d", streamOpen ? 2 : 0);
  leaveBusy();
  return requestSent;
}

// Publishes the headers and status of the finished head, judges the status and keeps the first
// Set-Cookie value in the context. The url is only tested for being empty.
bool DownloadHttpConnection::parseHeadersAndSaveCookies(const std::string& url) {
  if (url.empty()) {
    log()->warn("", "parseHeadersAndSaveCookies : url is null!");
    return false;
  }
  if (!streamOpen) {
    log()->warn("", "parseHeadersAndSaveCookies : no valid stream available");
    return false;
  }
  if (!stream.headersComplete()) {
    handleStreamError();
    return false;
  }
  {
    // The headers are stored before the status is judged, because setHttpError looks up
    // Retry-After in them. The lock ends with this block for the same reason: getResponseHeader
    // takes handoff too, and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(handoff);
    responseHeaders = stream.headers();
    haveResponse = true;
  }
  statusCode = static_cast<int>(stream.status());
  if (!handleHttpStatus(statusCode)) return false;
  std::string cookie;
  {
    std::lock_guard<std::mutex> lock(handoff);
    if (responseHeaders.empty()) {
      log()->warn("", "parseHeadersAndSaveCookies : No headers found!");
      return false;
    }
    hasStatusLine(responseHeaders, "Set-Cookie", cookie);
  }
  // libcurl's cookie store (shared per download) already holds the cookies themselves.
  if (!cookie.empty() && context) context->setLastCookie(cookie);
  return true;
}

// Returns true for 100, 200 to 206 and 304; any other status is turned into an error kind. For
// 408, 429, 503 and 504 noRetryActive wins and makes the error fatal; otherwise singleStreamActive
// selects a backoff. A 503 is thus fatal, backoff or intermittent, in that order of precedence.
bool DownloadHttpConnection::handleHttpStatus(int status) {
  if (status == 100 || (status >= 200 && status <= 206) || status == 304) return true;
  int kind = ERROR_HTTP_FATAL;
  const bool noRetry = settings && settings->noRetryActive;
  const bool single = settings && settings->singleStreamActive;
  // A proxy that refuses our credentials may answer 401 itself; a forwarded answer of the
  // origin carries the proxy's Via, the proxy's own does not. Through a tunnel (https) the
  // origin's answers carry no Via, and the proxy's refusal comes as the CONNECT's status.
  const bool tunnelled = settings && settings->isSecure == 1;
  const bool fromProxy = viaProxy && !tunnelled && status == 401 && !stream.hasHeader("Via");
  switch (status) {
    case 401:
      kind = fromProxy ? ERROR_HTTP_PROXY_AUTHENTICATION : ERROR_HTTP_CLIENT_AUTHENTICATION;
      break;
    case 404: kind = ERROR_HTTP_BAD_URL; break;
    case 407: kind = ERROR_HTTP_PROXY_AUTHENTICATION; break;
    case 408:
      kind = noRetry ? ERROR_HTTP_FATAL : single ? ERROR_HTTP_BACKOFF : ERROR_HTTP_TIMEOUT;
      break;
    case 429:
      // Unlike 408 and 503, a 429 is fatal when neither flag is set.
      kind = noRetry ? ERROR_HTTP_FATAL : single ? ERROR_HTTP_BACKOFF : ERROR_HTTP_FATAL;
      break;
    case 503:
    case 504:
      kind = noRetry ? ERROR_HTTP_FATAL : single ? ERROR_HTTP_BACKOFF : ERROR_HTTP_INTERMITTENT;
      break;
    default: log()->error("", "Http error has occured - %d", status); break;
  }
  setHttpError(kind, status, "");
  log()->error("", "The error has come and the http error code is - %d", status);
  return false;
}

// Translates the stream's failure into the error record. A cancel, or a transfer still running
// without a failure, leaves the record as it was. A transfer that finished without failure, yet
// brought its caller here, is recorded as a parse failure.
void DownloadHttpConnection::handleStreamError() {
  const platform::HttpTransferError& e = stream.error();
  const long code = e.code;
  switch (e.failure) {
    case HttpTransferFailure::kNone:
    case HttpTransferFailure::kCancelled:
      // Nothing failed on the wire (cancelled, or the head simply has not come).
      if (e.failure == HttpTransferFailure::kNone && !stream.finished()) return;
      if (e.failure == HttpTransferFailure::kCancelled) return;
      handleHttpDomainError(-1);
      break;
    case HttpTransferFailure::kConnectRefused:
      // The system's words after the design's line, as a file system's error has them.
      log()->error(
          "", "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR: %s",
          code, std::strerror(e.code));
      setHttpError(ERROR_HTTP_CONNECTION_ERR, e.code, std::strerror(e.code));
      break;
    case HttpTransferFailure::kTimeout:
      log()->error("", "handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout",
                   code);
      // Nothing came within the bound: a hung connection, whichever stage it was in, so that it
      // spends the few restarts of a dead server rather than the budget of a passing fault.
      setHttpError(ERROR_HTTP_TIMEOUT, kHungSegmentCode,
                   stream.headersComplete() ? "No data from the server after its answer began."
                                            : "No answer from the server.");
      break;
    case HttpTransferFailure::kUnreachable:
      if (viaProxy) {
        handleHttpDomainError(-2094);
      } else {
        // Codes from 1 to 199 are read as system error numbers and put into words by strerror; for
        // others the transfer's own message is used.
        const std::string words = e.code > 0 && e.code < 200 ? std::strerror(e.code) : e.message;
        log()->error("",
                     "handleErrorDomainPosixError error has occured - %ld "
                     "ERROR_HTTP_SERVER_UNREACHABLE: %s",
                     code, words.c_str());
        setHttpError(ERROR_HTTP_SERVER_UNREACHABLE, e.code, words);
      }
      break;
    case HttpTransferFailure::kResolve:
      log()->error("", "NetDBError error has occured - %ld", code);
      setHttpError(ERROR_HTTP_SERVER_UNREACHABLE, e.code, "Network unavailable.");
      break;
    case HttpTransferFailure::kConnectionDropped: handleHttpDomainError(-4); break;
    case HttpTransferFailure::kBadUrl: handleHttpDomainError(-3); break;
    case HttpTransferFailure::kRedirectLoop: handleHttpDomainError(-2); break;
    case HttpTransferFailure::kParse: handleHttpDomainError(-1); break;
    case HttpTransferFailure::kAuthUnsupported: handleHttpDomainError(-1000); break;
    case HttpTransferFailure::kProxyAuth:
      log()->error("", "The error has come and the http error code is - %d", e.code);
      setHttpError(ERROR_HTTP_PROXY_AUTHENTICATION, e.code, "");
      break;
    case HttpTransferFailure::kTls:
      log()->error("", "CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %ld)\n", 3,
                   code);
      setHttpError(ERROR_HTTP_FATAL, e.code, e.message);
      break;
    case HttpTransferFailure::kOther:
      log()->error("", "CFReadStreamGetError returned (%d, %ld)\n", -1, code);
      setHttpError(ERROR_HTTP_FATAL, e.code, e.message);
      break;
  }
}

void DownloadHttpConnection::handleHttpDomainError(long code) {
  switch (code) {
    case -4:
      log()->error("", "Http connection dropped (-4 ISSUE encountered)");
      setHttpError(ERROR_HTTP_CONNECTION_ERR, -4, "Connection Dropped");
      // A short pause before the policy's retry; cancel cuts it short.
      for (int i = 0; i < kDroppedPauseMs / 10 && !cancelled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    case -2094:
      log()->error("",
                   "Http -2094 encoutered: mapping it to server not reachable (this may be due to "
                   "http proxy set by user)");
      setHttpError(ERROR_HTTP_SERVER_UNREACHABLE, -2094, "http 2094 error (http proxy may be set)");
      return;
    default: break;
  }
  log()->error("", "Http error has occured - %ld", code);
  switch (code) {
    case -3:
      setHttpError(ERROR_HTTP_BAD_URL, -3, "Could not retreive url for request/response.");
      break;
    case -2:
      setHttpError(ERROR_HTTP_REDIRECTION_LOOP, -2, "A loop was detected during redirection.");
      break;
    case -1:
      setHttpError(ERROR_HTTP_PARSE_FAILURE, -1, "Could not parse the request/response.");
      break;
    case -1000:
      setHttpError(ERROR_HTTP_CLIENT_AUTHENTICATION, -1000,
                   "The type of authentication to be applied to a request is not supported.");
      break;
    case -1001:
      setHttpError(ERROR_HTTP_CLIENT_AUTHENTICATION, -1001,
                   "The username was in a format not suitable for applying to the request.");
      break;
    case -1002:
      setHttpError(ERROR_HTTP_CLIENT_AUTHENTICATION, -1002,
                   "The password was in a format not suitable for applying to the request.");
      break;
    default:
      setHttpError(ERROR_HTTP_OTHER, static_cast<int>(code), "An unknown error has occured.");
      break;
  }
}

// Replaces the whole record, so nothing of an earlier error survives. Only a backoff looks at
// Retry-After: with a maximum of 60, a value of 60 stays a backoff and 120 becomes fatal, while a
// missing header gives 0. The caller must not hold handoff, which the header lookup locks.
void DownloadHttpConnection::setHttpError(int kind, int code, const std::string& message) {
  error.kind = kind;
  error.code = code;
  error.message = message;
  error.retryAfterSeconds = 0;
  if (kind != ERROR_HTTP_BACKOFF) return;
  std::string retryAfter;
  getResponseHeader("Retry-After", retryAfter);
  error.retryAfterSeconds = parseRetryAfter(retryAfter);
  const uint32_t maximum = settings ? settings->maxRetryAfterActive : 60;
  if (error.retryAfterSeconds > maximum) {
    log()->info(
        "Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). "
        "Treating it as a Fatal error.",
        static_cast<int>(error.retryAfterSeconds), static_cast<int>(maximum));
    error.kind = ERROR_HTTP_FATAL;
  }
}

// No encoding and "identity" pass. The comparison is with the whole header text, so a list such as
// "gzip, br" is refused.
bool DownloadHttpConnection::encodingAccepted() {
  std::string encoding;
  getResponseHeader("Content-Encoding", encoding);
  if (encoding.empty() || strcasecmp(encoding.c_str(), "identity") == 0) return true;
  // Only a whole body is inflated, and only when it was asked for: a bomb that was never asked
  // for is never inflated, and a range of encoded bytes is no range of the file.
  if (!ranged && asksForGzip && strcasecmp(encoding.c_str(), "gzip") == 0) return true;
  log()->error("", "The answer for %s is encoded (%s) although the request did not ask for it",
               settings ? settings->fileName.c_str() : "", encoding.c_str());
  setHttpError(ERROR_HTTP_FATAL, statusCode,
               "The server sent an encoding the request did not ask for.");
  return false;
}

// Accepts only a 206 whose Content-Range has exactly the requested ends; a shorter part is refused
// too. For bytes 100-199 wanted is 100, and a Content-Length, if present, must be 100. sendGet has
// already made sure that the last offset is not below the first.
bool DownloadHttpConnection::checkRangeAnswer() {
  const uint64_t wanted = rangeLast - startOffset + 1;
  std::string contentRange;
  std::string length;
  getResponseHeader("Content-Range", contentRange);
  getResponseHeader("Content-Length", length);
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t declared = 0;
  if (statusCode != 206 || !parseContentRange(contentRange, first, last) || first != startOffset ||
      last != rangeLast) {
    log()->warn("", "Range request bytes=%llu-%llu answered with status %d and Content-Range '%s'",
                static_cast<unsigned long long>(startOffset),
                static_cast<unsigned long long>(rangeLast), statusCode.load(),
                contentRange.c_str());
    setHttpError(ERROR_HTTP_RANGE_NOT_HONOURED, statusCode,
                 "The server did not answer with the requested byte range.");
    return false;
  }
  if (!length.empty() && (!parseContentLength(length, declared) || declared != wanted)) {
    log()->error("", "Invalid Content-Length in the answer: %s", length.c_str());
    setHttpError(ERROR_HTTP_PARSE_FAILURE, -1, "Could not parse the request/response.");
    return false;
  }
  return true;
}

// Delivers the next piece of the body, waiting for a limited time. kReadMore may come with zero
// bytes, so the caller must go by bytesRead and call again. kReadFinished closes the stream, and a
// further call then returns kReadError. size must be above zero, because a room of zero is taken
// to mean that the range is complete.
int DownloadHttpConnection::readChunk(char* buffer, uint32_t& bytesRead, uint32_t size) {
  bytesRead = 0;
  if (cancelled || !streamOpen) return kReadError;
  if (!initialised) {
    setHttpError(ERROR_HTTP_NOT_INITIALISED, 0, "");
    return kReadNotInitialised;
  }
  if (!enterBusy()) return kReadError;
  int result = kReadMore;
  bool failed = false;
  if (!headChecked) {
    if (!stream.headersComplete()) stream.pump(kReadWaitMs);
    if (!stream.headersComplete()) {
      // An unfinished transfer without a head is no error: the caller gets kReadMore and tries
      // again.
      if (stream.finished() && !cancelled) {
        handleStreamError();
        failed = true;
      }
      leaveBusy();
      return failed || cancelled ? kReadError : kReadMore;
    }
    // The checks below run once per request; later calls go straight to the body.
    headChecked = true;
    if (stream.finished() && stream.error().failure != HttpTransferFailure::kNone &&
        stream.bodyBytesReceived() == 0) {
      // The head shown is an interim one the exchange could not get past (a redirect loop).
      handleStreamError();
      closeStream();
      leaveBusy();
      return kReadError;
    }
    // An error answer, a wrong range or a foreign ETag ends the exchange here: not one byte of
    // its body reaches the caller.
    bool accepted = parseHeadersAndSaveCookies(defaultUrl());
    std::string length;
    uint64_t declared = 0;
    if (accepted && ranged) accepted = checkRangeAnswer();
    if (accepted && !ranged && getResponseHeader("Content-Length", length) && !length.empty() &&
        !parseContentLength(length, declared)) {
      log()->error("", "Invalid Content-Length in the answer: %s", length.c_str());
      setHttpError(ERROR_HTTP_PARSE_FAILURE, -1, "Could not parse the request/response.");
      accepted = false;
    }
    if (accepted && !encodingAccepted()) accepted = false;
    if (accepted && context) {
      const std::string expected = context->downloadETag();
      std::string eTag;
      getResponseHeader("ETag", eTag);
      // The ETags are compared as plain text, and only when both sides have one. This keeps pieces
      // of two versions of a file from being joined.
      if (!expected.empty() && !eTag.empty() && eTag != expected) {
        log()->error("", "The ETag of the answer (%s) is not the download's (%s)", eTag.c_str(),
                     expected.c_str());
        setHttpError(ERROR_HTTP_ETAG_MISMATCH, statusCode, "The file has changed on the server.");
        accepted = false;
      }
    }
    if (!accepted) {
      closeStream();
      leaveBusy();
      return kReadError;
    }
  }

  uint32_t room = size;
  const uint64_t wanted = ranged ? rangeLast - startOffset + 1 : 0;
  // Never reads past the range: with wanted 100, 90 delivered and a size of 64, room is 10. The
  // comparison is done in 64 bits before narrowing, and since each read is capped this way
  // bodyDelivered cannot exceed wanted.
  if (ranged && wanted - bodyDelivered < room) room = static_cast<uint32_t>(wanted - bodyDelivered);
  size_t got = 0;
  HttpTransfer::ReadResult r = HttpTransfer::ReadResult::kData;
  if (room > 0) {
    r = stream.read(buffer, room, &got, kReadWaitMs);
  } else {
    // The range is complete: anything more from the server is a fault, not data.
    char extra = 0;
    r = stream.read(&extra, 1, &got, kReadWaitMs);
    if (got > 0) {
      log()->error("", "The server sent more than the requested range");
      setHttpError(ERROR_HTTP_PARSE_FAILURE, -1, "Could not parse the request/response.");
      closeStream();
      leaveBusy();
      return kReadError;
    }
  }
  bodyDelivered += got;
  bytesRead = static_cast<uint32_t>(got);
  // Bytes that arrived together with a cancel are not handed out.
  if (cancelled) {
    result = kReadError;
    bytesRead = 0;
  } else if (r == HttpTransfer::ReadResult::kEnd) {
    // The server ended early, for example after 60 of 100 bytes. It is recorded as a dropped
    // connection, and the bytes of this last read are withheld.
    if (ranged && bodyDelivered != wanted) {
      handleHttpDomainError(-4);
      bytesRead = 0;
      result = kReadError;
    } else {
      result = kReadFinished;
    }
    closeStream();
  } else if (r == HttpTransfer::ReadResult::kError) {
    handleStreamError();
    result = kReadError;
  }
  leaveBusy();
  return result;
}

// Returns true in every case; a header that is absent and an answer that has not come both show as
// an empty value. Locks handoff, so it must not be called with that lock held.
bool DownloadHttpConnection::getResponseHeader(const std::string& name, std::string& value) const {
  std::lock_guard<std::mutex> lock(handoff);
  value.clear();
  if (!haveResponse) {
    log()->error("", "Response Header found Empty in Dictionary");
    return true;
  }
  hasStatusLine(responseHeaders, name.c_str(), value);
  return true;
}

void DownloadHttpConnection::getLastError(HttpErrorRecord& out) const { out = error; }

// Stops the exchange from any thread and leaves the connection unusable until init is called
// again. The outer mutex lets one canceller through at a time, and a later one finds cancelled set
// and returns.
bool DownloadHttpConnection::cancel() {
  MutexLock guard(mutex);
  if (cancelled) return true;
  initialised = false;
  requestSent = false;
  std::unique_lock<std::mutex> lock(handoff);
  cancelled = true;
  if (reading) {
    stream.wakeup();
    // The wait releases handoff, which leaveBusy needs in order to clear reading and give the
    // signal.
    if (!readerLeft.wait_for(lock, kCancelWaitBound, [this] { return !reading.load(); })) {
      // The reader closes the stream itself when it leaves; never pull it from under it.
      log()->trace("Someone is waiting on streams and still blocked. Fatal Condition");
      return true;
    }
  }
  closeStream();
  responseHeaders.clear();
  haveResponse = false;
  return true;
}

// Besides the digits, the value must not exceed kMaxContentLength; the limit itself is accepted. A
// refused text leaves value unchanged.
bool DownloadHttpConnection::parseContentLength(const std::string& text, uint64_t& value) {
  uint64_t v = 0;
  if (!parseDecimal(text, v) || v > kMaxContentLength) return false;
  value = v;
  return true;
}

bool DownloadHttpConnection::parseContentRange(const std::string& text, uint64_t& first,
                                               uint64_t& last) {
  static const char kPrefix[] = "bytes ";
  if (text.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return false;
  std::string rest = text.substr(sizeof(kPrefix) - 1);
  size_t dash = rest.find('-');
  size_t slash = rest.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  std::string total = rest.substr(slash + 1);
  uint64_t totalValue = 0;
  if (total != "*" && !parseDecimal(total, totalValue)) return false;
  if (!parseDecimal(rest.substr(0, dash), first) ||
      !parseDecimal(rest.substr(dash + 1, slash - dash - 1), last) || last < first) {
    return false;
  }
  // Offsets count from zero, so the last one must stay below the total: 0-499/500 passes,
  // 0-500/500 does not.
  if (total != "*" && last >= totalValue) return false;
  return true;
}

// Reads either a number of seconds or a GMT date and returns the wait in seconds. Empty text, text
// in neither form and a date already past give 0; larger values are capped at UINT32_MAX.
uint32_t DownloadHttpConnection::parseRetryAfter(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t seconds = 0;
  if (parseDecimal(text, seconds)) return seconds > UINT32_MAX ? UINT32_MAX : uint32_t(seconds);
  struct tm when {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
  // strptime returns where it stopped, so text left over after the date makes the whole value
  // invalid.
  if (!end || *end != '\0') return 0;
  // timegm reads the fields as UTC; mktime would shift the wait by the local time zone.
  time_t at = timegm(&when);
  time_t now = time(nullptr);
  if (at <= now) return 0;
  // A date centuries ahead must not wrap round to a short wait.
  return at - now > time_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(at - now);
}

}  // namespace dle
