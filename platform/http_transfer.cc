#include "platform/http_transfer.h"

#include <curl/curl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes held for the reader before the transfer pauses; keeps a slow reader from buffering
// a whole file in memory.
constexpr size_t kPauseThreshold = 256 * 1024;
// A blocking wait on the socket is cut into slices this long, so cancel() is seen even if a
// wake-up were lost.
constexpr int kPollSliceMs = 1000;
// While a body of known length arrives over plain HTTP, the socket reports itself readable only
// once a slice of it (or all that is still due) is queued: a peer that sends in small pieces then
// costs one wake-up per slice instead of one per piece. The slice doubles while the socket keeps
// filling it, up to kLowWaterBytes; bytes that wait below it longer than kLowWaterFlushMs are
// taken anyway and the slice shrinks to what came, so a slow link is never held back.
constexpr int kLowWaterStart = 16 * 1024;
constexpr int kLowWaterBytes = 128 * 1024;
constexpr int kLowWaterFlushMs = 50;

// OpenSSL verify results: an expired certificate, and the ways a chain ends at no trusted
// root (unknown issuer, self-signed, self-signed in the chain, untrusted).
constexpr long kX509CertHasExpired = 10;
constexpr long kX509UntrustedChain[] = {2, 18, 19, 20, 21, 27};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

long curlAuthMask(unsigned schemes) {
  long mask = 0;
  if (schemes & kHttpAuthBasic) mask |= CURLAUTH_BASIC;
  if (schemes & kHttpAuthDigest) mask |= CURLAUTH_DIGEST;
  if (schemes & kHttpAuthNtlm) mask |= CURLAUTH_NTLM;
  if (schemes & kHttpAuthNegotiate) mask |= CURLAUTH_NEGOTIATE;
  return mask ? mask : CURLAUTH_ANY;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

std::string HttpResponseHead::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

HttpHeadLine readHttpHeadLine(const char* data, size_t size, HttpHeaders& fields,
                              std::string& statusLine, long& status) {
  std::string line(data, size);
  if (line.rfind("HTTP/", 0) == 0) {
    fields.clear();
    statusLine = trim(line);
    status = 0;
    size_t sp = line.find(' ');
    auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    // Exactly three digits, the first not 0: anything else is no status code.
    if (sp != std::string::npos && digit(sp + 1) && line[sp + 1] != '0' && digit(sp + 2) &&
        digit(sp + 3) && !digit(sp + 4)) {
      status = (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
    }
    return HttpHeadLine::kStatus;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !trim(line).empty()) {
    // An obsolete folded continuation: part of the previous field.
    if (fields.empty()) return HttpHeadLine::kIgnored;
    fields.back().second += " " + trim(line);
    return HttpHeadLine::kField;
  }
  std::string t = trim(line);
  if (t.empty()) return HttpHeadLine::kEnd;
  size_t colon = t.find(':');
  if (colon == std::string::npos) return HttpHeadLine::kIgnored;
  std::string name = trim(t.substr(0, colon));
  // A field needs a name: "\r: x" trims to none.
  if (name.empty()) return HttpHeadLine::kIgnored;
  fields.emplace_back(std::move(name), trim(t.substr(colon + 1)));
  return HttpHeadLine::kField;
}

struct CookieShare::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

CookieShare::CookieShare() : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

CookieShare::~CookieShare() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

struct HttpTransfer::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;
  curl_slist* headerList = nullptr;
  std::string requestBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  bool followRedirects = true;
  bool viaProxy = false;
  bool proxyCredentials = false;
  bool serverCredentials = false;

  // Body bytes not yet read: pending[offset, end).
  std::string pending;
  size_t offset = 0;
  // While a read waits, body bytes go straight into its buffer (one copy instead of two); only
  // what does not fit is kept in pending.
  char* direct = nullptr;
  size_t directRoom = 0;
  size_t directGot = 0;
  bool paused = false;
  // Pumped use: what no read has room for stays with libcurl (the transfer pauses) instead of
  // being copied aside, so every body byte is copied once, into the reader's buffer.
  bool holdInLibrary = false;
  // Bytes at the start of the delivery libcurl repeats after a pause that a read already took.
  size_t skip = 0;
  size_t maxBody = 0;
  bool tooLarge = false;

  // The response whose head is arriving or last arrived, interim ones included.
  HttpHeaders heads;
  long currentStatus = 0;
  std::string statusLine;
  bool headEnded = false;
  bool bodyStarted = false;
  uint64_t received = 0;
  // The head of the final answer, once known: what the blocking calls hand out.
  HttpResponseHead head;
  bool headReady = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  long connectCode = 0;
  long connects = 0;
  HttpTransferError error;

  std::atomic<bool> cancelled{false};
  std::atomic<bool> woken{false};
  Clock::time_point deadline;

  // The transfer is driven by its sockets: each wake-up hands libcurl the socket that is ready,
  // so libcurl reads at once instead of first asking the kernel again whether it may.
  struct Watched {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, _OUT or _INOUT
  };
  std::vector<Watched> sockets;
  bool timerSet = false;
  Clock::time_point timerDue;
  // Written by wakeup() and cancel() from other threads; read by the drive's poll.
  int wakeFd = -1;

  // The low-water mark set on a socket, when not the kernel's default of one byte. It may only
  // ever ask for bytes that are sure to come: the rest of the final answer's body, which the
  // connection carries as it is (no TLS, no chunks), and nothing while libcurl holds bytes back.
  curl_socket_t lowWaterFd = CURL_SOCKET_BAD;
  int lowWater = 1;
  bool headRequest = false;
  bool tlsProxy = false;
  uint64_t bodyLength = 0;      // of the final answer; 0: unknown, or no low-water mark for it
  uint64_t declaredLength = 0;  // of the final answer's body, whatever carries it; 0: unknown
  int lowWaterGoal = kLowWaterStart;

  void setLowWater(curl_socket_t fd, int bytes) {
    if (fd == lowWaterFd ? bytes == lowWater : bytes == 1) return;
    if (lowWaterFd != CURL_SOCKET_BAD && fd != lowWaterFd) setLowWater(lowWaterFd, 1);
    // A failure leaves the default: every piece still wakes the poll.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) bytes = 1;
    lowWaterFd = bytes == 1 ? CURL_SOCKET_BAD : fd;
    lowWater = bytes;
  }

  int wantedLowWater() const {
    if (bodyLength == 0 || paused || done || received >= bodyLength) return 1;
    return static_cast<int>(std::min<uint64_t>(bodyLength - received, lowWaterGoal));
  }

  // The poll ended without the slice: whatever did come is handed to libcurl now.
  void flushBelowLowWater() {
    const curl_socket_t fd = lowWaterFd;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    lowWaterGoal = std::max(queued, 1);
    if (queued == 0) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, CURL_CSELECT_IN, &running);
  }

  // Called with the final answer's head: whether its body may be waited for in slices.
  void planLowWater() {
    bodyLength = 0;
    declaredLength = 0;
    if (headRequest || (currentStatus != 200 && currentStatus != 206)) return;
    uint64_t length = 0;
    for (const auto& h : heads) {
      if (strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0) return;
      if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
        const std::string& v = h.second;
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
          return;
        length = std::stoull(v);
      }
    }
    declaredLength = length;
    char* scheme = nullptr;
    if (tlsProxy || curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
        strcasecmp(scheme, "http") != 0) {
      return;
    }
    bodyLength = length;
  }

  // The last bytes of a body were handed out from what libcurl held: libcurl is given its turn
  // now, so that the exchange ends whole and its connection is kept for the next request.
  void finishIfComplete() {
    if (done || !attached || paused || declaredLength == 0 || received < declaredLength) return;
    dueNow();
    runDueTimer();
    collect();
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto& list = self->sockets;
    auto it = std::find_if(list.begin(), list.end(), [fd](const Watched& w) { return w.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      // A connection kept for a later request must not keep this body's mark.
      if (fd == self->lowWaterFd) self->setLowWater(fd, 1);
      if (it != list.end()) list.erase(it);
    } else if (it != list.end()) {
      it->what = what;
    } else {
      list.push_back({fd, what});
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->timerSet = timeoutMs >= 0;
    if (self->timerSet) self->timerDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  // libcurl is to look at the transfer on the next turn of the drive, whatever its timer says.
  void dueNow() {
    timerSet = true;
    timerDue = Clock::now();
  }

  void signalWake() {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    // A full counter already wakes the poll: nothing is lost when this write fails.
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  size_t available() const { return pending.size() - offset; }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  void resetExchange() {
    pending.clear();
    offset = 0;
    paused = false;
    skip = 0;
    maxBody = 0;
    tooLarge = false;
    heads.clear();
    currentStatus = 0;
    statusLine.clear();
    headEnded = false;
    bodyStarted = false;
    received = 0;
    bodyLength = 0;
    declaredLength = 0;
    lowWaterGoal = kLowWaterStart;
    head = HttpResponseHead{};
    headReady = false;
    done = false;
    result = CURLE_OK;
    connectCode = 0;
    connects = 0;
    error = HttpTransferError();
    errorBuffer[0] = '\0';
  }

  void completeHead() {
    if (headReady) return;
    head.status = static_cast<int>(currentStatus);
    head.statusLine = statusLine;
    head.headers = heads;
    headReady = true;
    planLowWater();
  }

  // libcurl answers an authentication challenge it holds credentials for, and a redirect it
  // follows, by itself: the head to hand out is the one after.
  bool answeredByLibrary() const {
    if (currentStatus == 407 && proxyCredentials) return true;
    if (currentStatus == 401 && serverCredentials) return true;
    const bool redirect = currentStatus == 301 || currentStatus == 302 || currentStatus == 303 ||
                          currentStatus == 307 || currentStatus == 308;
    if (!followRedirects || !redirect) return false;
    for (const auto& h : heads)
      if (strcasecmp(h.first.c_str(), "Location") == 0) return true;
    return false;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    switch (readHttpHeadLine(data, n, self->heads, self->statusLine, self->currentStatus)) {
      case HttpHeadLine::kStatus: self->headEnded = false; break;
      case HttpHeadLine::kEnd: {
        self->headEnded = true;
        const bool interim = self->currentStatus >= 100 && self->currentStatus < 200;
        if (!interim && !self->answeredByLibrary()) self->completeHead();
        break;
      }
      case HttpHeadLine::kField:
      case HttpHeadLine::kIgnored: break;
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    self->completeHead();
    if (self->holdInLibrary) return self->deliverOrHold(data, n);
    // Once over the cap, every later delivery fails too: a refusal made while resuming a paused
    // transfer may not end it.
    if (self->tooLarge || (self->maxBody && self->received + n > self->maxBody)) {
      self->tooLarge = true;
      return 0;  // fails the transfer with a write error
    }
    size_t copied = 0;
    if (self->direct && self->available() == 0) {
      copied = std::min(n, self->directRoom - self->directGot);
      std::memcpy(self->direct + self->directGot, data, copied);
      self->directGot += copied;
    }
    if (copied < n) {
      if (copied == 0 && self->available() >= kPauseThreshold) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (self->offset > 0 && self->offset == self->pending.size()) {
        self->pending.clear();
        self->offset = 0;
      }
      self->pending.append(data + copied, n - copied);
    }
    self->bodyStarted = true;
    self->received += n;
    return n;
  }

  // A delivery the read's room cannot take whole pauses the transfer; libcurl hands the same
  // bytes again on resuming, and those already taken are skipped then.
  size_t deliverOrHold(const char* data, size_t n) {
    const size_t already = std::min(skip, n);
    if (maxBody && received + (n - already) > maxBody) {
      tooLarge = true;
      return 0;
    }
    bodyStarted = true;
    const size_t room = direct ? directRoom - directGot : 0;
    const size_t fit = std::min(n - already, room);
    if (fit > 0) {
      std::memcpy(direct + directGot, data + already, fit);
      directGot += fit;
      received += fit;
    }
    if (already + fit < n) {
      skip = already + fit;
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    skip -= already;
    return n;
  }

  HttpError classify() const {
    switch (result) {
      case CURLE_OK: return HttpError::kNone;
      case CURLE_OPERATION_TIMEDOUT: return HttpError::kTimedOut;
      case CURLE_COULDNT_RESOLVE_HOST: return HttpError::kResolve;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY: return HttpError::kProxy;
      case CURLE_COULDNT_CONNECT: return HttpError::kConnect;
      case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        if (verify == kX509CertHasExpired) return HttpError::kTlsExpired;
        for (long untrusted : kX509UntrustedChain)
          if (verify == untrusted) return HttpError::kTlsUntrusted;
        return HttpError::kTls;  // a trusted certificate for another name, among others
      }
      case CURLE_SSL_CACERT_BADFILE: return HttpError::kTlsNoRoot;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_USE_SSL_FAILED: return HttpError::kTls;
      case CURLE_SEND_ERROR: return HttpError::kSend;
      case CURLE_RECV_ERROR: return HttpError::kReceive;
      case CURLE_PARTIAL_FILE: return HttpError::kTruncated;
      case CURLE_GOT_NOTHING:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_TOO_MANY_REDIRECTS: return HttpError::kProtocol;
      case CURLE_WRITE_ERROR: return tooLarge ? HttpError::kTooLarge : HttpError::kOther;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT: return HttpError::kBadRequest;
      case CURLE_ABORTED_BY_CALLBACK: return HttpError::kCancelled;
      default: return HttpError::kOther;
    }
  }

  void mapFailure() {
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    error.kind = classify();
    error.code = osErrno != 0 ? static_cast<int>(osErrno) : static_cast<int>(result);
    error.message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
    HttpTransferFailure f = HttpTransferFailure::kOther;
    switch (result) {
      case CURLE_OK: f = HttpTransferFailure::kNone; break;
      case CURLE_COULDNT_RESOLVE_HOST: f = HttpTransferFailure::kResolve; break;
      case CURLE_COULDNT_RESOLVE_PROXY: f = HttpTransferFailure::kUnreachable; break;
      case CURLE_COULDNT_CONNECT:
        if (connectCode == 401 || connectCode == 407) {
          f = HttpTransferFailure::kProxyAuth;
          error.code = static_cast<int>(connectCode);
        } else if (viaProxy) {
          f = HttpTransferFailure::kUnreachable;
        } else if (osErrno == ECONNREFUSED) {
          f = HttpTransferFailure::kConnectRefused;
        } else {
          f = HttpTransferFailure::kUnreachable;
        }
        break;
      case CURLE_OPERATION_TIMEDOUT:
        f = HttpTransferFailure::kTimeout;
        error.code = osErrno != 0 ? static_cast<int>(osErrno) : ETIMEDOUT;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: f = HttpTransferFailure::kBadUrl; break;
      case CURLE_TOO_MANY_REDIRECTS: f = HttpTransferFailure::kRedirectLoop; break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING: f = HttpTransferFailure::kParse; break;
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING: f = HttpTransferFailure::kConnectionDropped; break;
      case CURLE_LOGIN_DENIED:
      case CURLE_AUTH_ERROR: f = HttpTransferFailure::kAuthUnsupported; break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS: f = HttpTransferFailure::kTls; break;
      case CURLE_ABORTED_BY_CALLBACK: f = HttpTransferFailure::kCancelled; break;
      default: break;
    }
    // A CONNECT the proxy refused for lack of (good) credentials, whatever code curl gave it.
    if (f != HttpTransferFailure::kNone && (connectCode == 401 || connectCode == 407)) {
      f = HttpTransferFailure::kProxyAuth;
      error.code = static_cast<int>(connectCode);
    }
    error.failure = f;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        mapFailure();
        if (result == CURLE_OK) completeHead();
      }
    }
  }

  void runDueTimer() {
    if (!timerSet || Clock::now() < timerDue) return;
    timerSet = false;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  // Runs the exchange for at most waitMs; returns early once something happened. The wait is
  // on the sockets: libcurl's own timers may end a poll early, but only data, the end, a head,
  // a wake-up or the bound end the drive. A ready socket is read once per wake-up, so a read
  // that finds nothing waits instead of asking again.
  void drive(int waitMs) {
    const bool hadHead = headReady;
    const bool wasHolding = holdInLibrary && paused;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    // Bytes a resumed transfer handed over at once are handed out before libcurl is driven:
    // a run of small reads from what it holds then costs no turn of the transfer each.
    if (done || available() > 0 || directGot > 0) return;
    std::vector<pollfd> fds;
    for (bool polled = false;; polled = true) {
      runDueTimer();
      collect();
      // Whatever arrived is handed out before waiting for more.
      if (done || available() > 0 || directGot > 0 || headReady != hadHead || cancelled) return;
      // Body bytes libcurl now holds for the next read are data too: while it holds them it
      // watches no socket, so nothing else would end the wait before its bound.
      if (holdInLibrary && paused && !wasHolding) return;
      if (polled && (woken.exchange(false) || remainingMs(until) <= 0)) return;
      int timeout = remainingMs(until);
      if (timerSet) {
        // Rounded up: a poll that ends just short of the timer would only spin.
        const auto toTimer = std::chrono::ceil<std::chrono::milliseconds>(timerDue - Clock::now());
        timeout =
            static_cast<int>(std::min<long long>(timeout, std::max<long long>(0, toTimer.count())));
      }
      fds.clear();
      // Only the connection of a body in progress waits for more than a byte.
      if (sockets.size() == 1 && (sockets[0].what & CURL_POLL_IN)) {
        setLowWater(sockets[0].fd, wantedLowWater());
      } else if (lowWaterFd != CURL_SOCKET_BAD) {
        setLowWater(lowWaterFd, 1);
      }
      for (const Watched& w : sockets) {
        const short events = static_cast<short>(((w.what & CURL_POLL_IN) ? POLLIN : 0) |
                                                ((w.what & CURL_POLL_OUT) ? POLLOUT : 0));
        fds.push_back({w.fd, events, 0});
      }
      fds.push_back({wakeFd, POLLIN, 0});
      const bool slicing = lowWaterFd != CURL_SOCKET_BAD;
      if (slicing) timeout = std::min(timeout, kLowWaterFlushMs);
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready <= 0) {
        if (ready == 0 && slicing) flushBelowLowWater();
        continue;
      }
      if (fds.back().revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
      }
      fds.pop_back();
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.revents & POLLNVAL) {
          // Closed behind libcurl's back: never waited on again.
          onSocket(nullptr, p.fd, CURL_POLL_REMOVE, this, nullptr);
          continue;
        }
        // A hang-up or an error is read for, so that libcurl sees the end or the failure.
        const bool broken = p.revents & (POLLHUP | POLLERR);
        int bits = 0;
        if ((p.events & POLLIN) && (broken || (p.revents & POLLIN))) bits |= CURL_CSELECT_IN;
        if ((p.events & POLLOUT) && (broken || (p.revents & POLLOUT))) bits |= CURL_CSELECT_OUT;
        if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
        // A slice filled: the next may be larger.
        if (p.fd == lowWaterFd && (p.revents & POLLIN))
          lowWaterGoal = std::min(lowWaterGoal * 2, kLowWaterBytes);
        int running = 0;
        curl_multi_socket_action(multi, p.fd, bits, &running);
      }
    }
  }

  // Request setup; false (error set) when the request cannot be made.
  bool configure(const HttpTransferRequest& request) {
    if (headerList) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
    CURL* e = easy;
    // Keeps the easy handle (and through the multi handle its connections) but forgets options.
    // The list of cookie files is emptied first: curl_easy_reset would drop it unfreed.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(e);
    followRedirects = request.followRedirects;
    viaProxy = !request.proxy.empty();
    maxBody = request.maxBodyBytes;

    HttpHeaders merged;
    for (const auto& h : request.headers) {
      // A later header of a name replaces an earlier one, like the request message it stands for.
      auto same = merged.end();
      if (request.replaceRepeatedHeaders) {
        same = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
          return strcasecmp(m.first.c_str(), h.first.c_str()) == 0;
        });
      }
      if (same != merged.end()) {
        same->second = h.second;
      } else {
        merged.push_back(h);
      }
    }
    for (const auto& h : merged) {
      // Header text from callers must not smuggle in further lines.
      if (h.first.find_first_of("\r\n:") != std::string::npos || hasLineBreak(h.second)) continue;
      std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
      headerList = curl_slist_append(headerList, line.c_str());
    }

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once the request used it.
    const bool secure = request.url.rfind("https://", 0) == 0;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    if (request.http11Only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);

    requestBody = request.sendBody ? request.body : std::string();
    const std::string& m = request.method;
    headRequest = m == "HEAD";
    tlsProxy = strncasecmp(request.proxy.c_str(), "https://", 8) == 0;
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" || m.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (hasLineBreak(m) || m.find(' ') != std::string::npos) {
        error = {HttpTransferFailure::kBadUrl, EINVAL, "unusable method", HttpError::kBadRequest};
        return false;
      }
      if (request.sendBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(requestBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, requestBody.data());
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
    }
    // No "Expect: 100-continue" round trip for large bodies.
    if (request.sendBody) headerList = curl_slist_append(headerList, "Expect:");
    if (headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);
    if (!request.userAgent.empty())
      curl_easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);

    // Always explicit: an empty proxy keeps libcurl from reading the environment on its own.
    curl_easy_setopt(e, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, request.noProxy.c_str());
    proxyCredentials = !request.proxy.empty() && !request.proxyUserName.empty();
    if (proxyCredentials) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, request.proxyUserName.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, curlAuthMask(request.proxyAuthSchemes));
    }
    serverCredentials = !request.serverUserName.empty();
    if (serverCredentials) {
      curl_easy_setopt(e, CURLOPT_USERNAME, request.serverUserName.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, request.serverPassword.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, curlAuthMask(request.serverAuthSchemes));
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (request.cookies && request.cookies->impl()->share) {
      curl_easy_setopt(e, CURLOPT_SHARE, request.cookies->impl()->share);
      // Switches the cookie engine on without reading any file.
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }

    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    if (request.totalTimeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    if (request.stallTimeoutSeconds > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.stallTimeoutSeconds);
    }

    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.caFile.c_str());

    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    return true;
  }

  // Hands out up to size buffered body bytes, resuming a paused transfer once there is room.
  size_t take(char* buffer, size_t size) {
    size_t n = std::min(size, available());
    if (n > 0) {
      std::memcpy(buffer, pending.data() + offset, n);
      offset += n;
      if (offset == pending.size()) {
        pending.clear();
        offset = 0;
      } else if (offset > kPauseThreshold) {
        pending.erase(0, offset);
        offset = 0;
      }
    }
    if (paused && !holdInLibrary && available() < kPauseThreshold && attached && !done) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
      dueNow();
      // Resuming delivers what was held back at once; libcurl may not fail the transfer for a
      // refusal made then, so it ends here.
      if (tooLarge) {
        detach();
        done = true;
        result = CURLE_WRITE_ERROR;
        mapFailure();
      }
    }
    return n;
  }
};

HttpTransfer::HttpTransfer() : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->multi) {
    curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
    curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  }
}

HttpTransfer::~HttpTransfer() {
  impl_->detach();
  if (impl_->easy) curl_easy_setopt(impl_->easy, CURLOPT_COOKIEFILE, nullptr);
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
  if (impl_->headerList) curl_slist_free_all(impl_->headerList);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

bool HttpTransfer::start(const HttpTransferRequest& request) {
  Impl& d = *impl_;
  d.detach();
  d.resetExchange();
  if (!d.multi || !d.easy) {
    d.done = true;
    d.error = {HttpTransferFailure::kOther, ENOMEM, "no transfer handle", HttpError::kOther};
    return false;
  }
  if (!d.configure(request)) {
    d.done = true;
    return false;
  }
  if (curl_multi_add_handle(d.multi, d.easy) != CURLM_OK) {
    d.done = true;
    d.error = {HttpTransferFailure::kOther, 0, "could not schedule the transfer",
               HttpError::kOther};
    return false;
  }
  d.attached = true;
  d.dueNow();
  d.holdInLibrary = true;
  return true;
}

bool HttpTransfer::pump(int waitMs) {
  Impl& d = *impl_;
  if (!d.attached || d.done) return true;
  d.drive(waitMs);
  return d.done;
}

HttpTransfer::ReadResult HttpTransfer::read(char* buffer, size_t size, size_t* got, int waitMs) {
  Impl& d = *impl_;
  *got = 0;
  if (!d.attached && !d.done) return ReadResult::kError;
  size_t n = 0;
  if (d.available() == 0 && !d.done) {
    d.direct = buffer;
    d.directRoom = size;
    d.directGot = 0;
    if (d.paused && d.holdInLibrary && d.attached) {
      // Resuming may hand out what was held at once, into this buffer.
      d.paused = false;
      curl_easy_pause(d.easy, CURLPAUSE_CONT);
      d.dueNow();
    }
    d.drive(waitMs);
    n = d.directGot;
    d.direct = nullptr;
    d.directRoom = 0;
    d.directGot = 0;
  }
  n += d.take(buffer + n, size - n);
  *got = n;
  if (d.available() == 0) d.finishIfComplete();
  if (d.done && d.available() == 0) {
    if (d.result == CURLE_OK) return ReadResult::kEnd;
    // Bytes that arrived before the failure are handed out first; the failure comes next.
    return n > 0 ? ReadResult::kData : ReadResult::kError;
  }
  return ReadResult::kData;
}

bool HttpTransfer::headersComplete() const {
  const Impl& d = *impl_;
  return d.headEnded && (d.bodyStarted || d.done);
}

bool HttpTransfer::finished() const { return impl_->done; }

long HttpTransfer::status() const { return impl_->headEnded ? impl_->currentStatus : 0; }

const HttpHeaders& HttpTransfer::headers() const { return impl_->heads; }

std::string HttpTransfer::header(const std::string& name) const {
  for (const auto& h : impl_->heads) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return std::string();
}

bool HttpTransfer::hasHeader(const std::string& name) const {
  for (const auto& h : impl_->heads) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

long HttpTransfer::proxyConnectCode() const { return impl_->connectCode; }

uint64_t HttpTransfer::bodyBytesReceived() const { return impl_->received; }

const HttpTransferError& HttpTransfer::error() const { return impl_->error; }

void HttpTransfer::abort() {
  Impl& d = *impl_;
  bool wasRunning = d.attached && !d.done;
  d.detach();
  d.pending.clear();
  d.offset = 0;
  d.paused = false;
  d.skip = 0;
  if (wasRunning) {
    d.done = true;
    d.result = CURLE_ABORTED_BY_CALLBACK;
    d.error = {HttpTransferFailure::kCancelled, 0, "cancelled", HttpError::kCancelled};
  }
}

void HttpTransfer::wakeup() {
  impl_->woken = true;
  impl_->signalWake();
}

HttpError HttpTransfer::open(const HttpTransferRequest& request, int timeoutMs) {
  Impl& d = *impl_;
  d.deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  if (d.cancelled) {
    d.detach();
    d.resetExchange();
    return HttpError::kCancelled;
  }
  if (!start(request)) return d.error.kind;
  // The blocking reads take bytes from pending, not from a buffer of their own.
  d.holdInLibrary = false;
  for (;;) {
    d.drive(std::min(remainingMs(d.deadline), kPollSliceMs));
    if (d.cancelled) {
      d.detach();
      return HttpError::kCancelled;
    }
    // A head that arrived is handed out even when the body already failed: reads report that.
    if (d.headReady) return HttpError::kNone;
    if (d.done) {
      d.detach();
      return d.error.kind;
    }
    if (Clock::now() >= d.deadline) {
      d.detach();
      return HttpError::kTimedOut;
    }
  }
}

const HttpResponseHead& HttpTransfer::head() const { return impl_->head; }

HttpError HttpTransfer::readWithin(char* buffer, size_t size, size_t& got, int timeoutMs) {
  Impl& d = *impl_;
  got = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (d.cancelled) {
      d.detach();
      return HttpError::kCancelled;
    }
    if (d.available() > 0) {
      got = d.take(buffer, size);
      return HttpError::kNone;
    }
    if (d.done) return d.error.kind;
    if (!d.attached) return HttpError::kOther;  // abandoned, timed out or failed before
    if (Clock::now() >= deadline) return HttpError::kTimedOut;
    d.drive(std::min(remainingMs(deadline), kPollSliceMs));
  }
}

HttpError HttpTransfer::readAll(std::string& body) {
  char buf[16384];
  for (;;) {
    size_t got = 0;
    HttpError e = readWithin(buf, sizeof(buf), got, remainingMs(impl_->deadline));
    if (e != HttpError::kNone) {
      if (e == HttpError::kTimedOut) impl_->detach();
      return e;
    }
    if (got == 0) return HttpError::kNone;
    body.append(buf, got);
  }
}

void HttpTransfer::cancel() {
  impl_->cancelled = true;
  impl_->signalWake();
}

void HttpTransfer::clearCancel() { impl_->cancelled = false; }

std::string HttpTransfer::effectiveUrl() const {
  char* url = nullptr;
  if (curl_easy_getinfo(impl_->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
  return "";
}

long HttpTransfer::connectionsOpened() const { return impl_->connects; }

}  // namespace platform
