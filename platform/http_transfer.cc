#include "platform/http_transfer.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Body bytes held for the reader before the transfer pauses; keeps a slow reader from buffering
// a whole file in memory.
constexpr size_t kPauseThreshold = 1 << 20;
constexpr long kMaxRedirects = 10;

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

}  // namespace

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
  char errorBuffer[CURL_ERROR_SIZE] = {};

  bool followRedirects = true;
  bool viaProxy = false;

  // Body bytes not yet read: pending[offset, end).
  std::string pending;
  size_t offset = 0;
  bool paused = false;

  std::vector<std::pair<std::string, std::string>> heads;
  long currentStatus = 0;
  bool headEnded = false;
  bool bodyStarted = false;
  uint64_t received = 0;

  bool done = false;
  CURLcode result = CURLE_OK;
  long connectCode = 0;
  HttpTransferError error;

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
    heads.clear();
    currentStatus = 0;
    headEnded = false;
    bodyStarted = false;
    received = 0;
    done = false;
    result = CURLE_OK;
    connectCode = 0;
    error = HttpTransferError();
    errorBuffer[0] = '\0';
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response head: an interim answer (redirect, auth challenge, 100) is replaced.
      self->heads.clear();
      self->headEnded = false;
      size_t sp = line.find(' ');
      self->currentStatus = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
      return n;
    }
    std::string t = trim(line);
    if (t.empty()) {
      self->headEnded = true;
      return n;
    }
    size_t colon = t.find(':');
    if (colon != std::string::npos && colon > 0) {
      self->heads.emplace_back(trim(t.substr(0, colon)), trim(t.substr(colon + 1)));
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    if (self->available() >= kPauseThreshold) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->offset > 0 && self->offset == self->pending.size()) {
      self->pending.clear();
      self->offset = 0;
    }
    self->pending.append(data, n);
    self->bodyStarted = true;
    self->received += n;
    return n;
  }

  void mapFailure() {
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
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
        mapFailure();
      }
    }
  }

  void drive(int waitMs) {
    int running = 0;
    curl_multi_perform(multi, &running);
    collect();
    if (!done && waitMs > 0 && available() == 0) {
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      curl_multi_perform(multi, &running);
      collect();
    }
  }
};

HttpTransfer::HttpTransfer() : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

HttpTransfer::~HttpTransfer() {
  impl_->detach();
  if (impl_->easy) curl_easy_setopt(impl_->easy, CURLOPT_COOKIEFILE, nullptr);
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
  if (impl_->headerList) curl_slist_free_all(impl_->headerList);
}

bool HttpTransfer::start(const HttpTransferRequest& request) {
  Impl& d = *impl_;
  d.detach();
  d.resetExchange();
  if (!d.multi || !d.easy) {
    d.done = true;
    d.error = {HttpTransferFailure::kOther, ENOMEM, "no transfer handle"};
    return false;
  }
  if (d.headerList) {
    curl_slist_free_all(d.headerList);
    d.headerList = nullptr;
  }
  CURL* e = d.easy;
  // Keeps the easy handle (and through the multi handle its connections) but forgets options.
  // The list of cookie files is emptied first: curl_easy_reset would drop it unfreed.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(e);
  d.followRedirects = request.followRedirects;
  d.viaProxy = !request.proxy.empty();

  // A later header of a name replaces an earlier one, like the request message it stands for.
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& h : request.headers) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
      return strcasecmp(m.first.c_str(), h.first.c_str()) == 0;
    });
    if (same != merged.end()) {
      same->second = h.second;
    } else {
      merged.push_back(h);
    }
  }
  for (const auto& h : merged) {
    // Header text from callers must not smuggle in further lines.
    if (h.first.find_first_of("\r\n:") != std::string::npos ||
        h.second.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
    d.headerList = curl_slist_append(d.headerList, line.c_str());
  }

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once the request used it.
  const bool secure = request.url.rfind("https://", 0) == 0;
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (d.headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, d.headerList);
  if (!request.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);

  // Always explicit: an empty proxy keeps libcurl from reading the environment on its own.
  curl_easy_setopt(e, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, request.noProxy.c_str());
  if (!request.proxy.empty() && !request.proxyUserName.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, request.proxyUserName.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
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
  if (!request.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.caFile.c_str());

  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d.errorBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);

  if (curl_multi_add_handle(d.multi, e) != CURLM_OK) {
    d.done = true;
    d.error = {HttpTransferFailure::kOther, 0, "could not schedule the transfer"};
    return false;
  }
  d.attached = true;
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
  if (d.available() == 0 && !d.done) d.drive(waitMs);
  size_t n = std::min(size, d.available());
  if (n > 0) {
    std::memcpy(buffer, d.pending.data() + d.offset, n);
    d.offset += n;
    if (d.offset == d.pending.size()) {
      d.pending.clear();
      d.offset = 0;
    } else if (d.offset > kPauseThreshold) {
      d.pending.erase(0, d.offset);
      d.offset = 0;
    }
  }
  *got = n;
  if (d.paused && d.available() < kPauseThreshold && d.attached && !d.done) {
    d.paused = false;
    curl_easy_pause(d.easy, CURLPAUSE_CONT);
  }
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

const std::vector<std::pair<std::string, std::string>>& HttpTransfer::headers() const {
  return impl_->heads;
}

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
  if (wasRunning) {
    d.done = true;
    d.result = CURLE_ABORTED_BY_CALLBACK;
    d.error = {HttpTransferFailure::kCancelled, 0, "cancelled"};
  }
}

void HttpTransfer::wakeup() {
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

}  // namespace platform
