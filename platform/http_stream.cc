/*
 * Runs one HTTP request at a time per stream over libcurl's multi interface while offering
 * blocking calls. open resets the state, configures the easy handle and pumps the transfer until a
 * final response head is known; read and readAll then pump on for the body. libcurl's callbacks
 * run inside that pumping, on the caller's thread, and fill the head and a bounded buffer that
 * read empties. The cancelled flag is atomic so that another thread can set it, and it stays set
 * until clearCancel.
 */
#include "platform/http_stream.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes held for the reader before the transfer pauses; bounds memory on a fast server.
constexpr size_t kBufferCap = 1 << 20;
// A single wait on the socket is cut into slices this long, so cancel() is seen even if a
// wake-up were lost.
constexpr int kPollSliceMs = 1000;

// OpenSSL verify results: an expired certificate, and the ways a chain ends at no trusted
// root (unknown issuer, self-signed, self-signed in the chain, untrusted).
constexpr long kX509CertHasExpired = 10;
constexpr long kX509UntrustedChain[] = {2, 18, 19, 20, 21, 27};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Translates our scheme bits to libcurl's, so Basic plus NTLM gives CURLAUTH_BASIC |
// CURLAUTH_NTLM. With no known bit set, libcurl may pick whichever scheme the server offers.
long curlAuthMask(unsigned schemes) {
  long mask = 0;
  if (schemes & kHttpAuthBasic) mask |= CURLAUTH_BASIC;
  if (schemes & kHttpAuthDigest) mask |= CURLAUTH_DIGEST;
  if (schemes & kHttpAuthNtlm) mask |= CURLAUTH_NTLM;
  if (schemes & kHttpAuthNegotiate) mask |= CURLAUTH_NEGOTIATE;
  return mask ? mask : CURLAUTH_ANY;
}

// Rounds down to whole milliseconds and never goes below zero: 250.9 ms left gives 250, and a
// deadline already passed gives 0, with which pump does not wait.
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

const char* httpErrorName(HttpError e) {
  switch (e) {
    case HttpError::kNone: return "none";
    case HttpError::kTimedOut: return "timed out";
    case HttpError::kCancelled: return "cancelled";
    case HttpError::kResolve: return "host not found";
    case HttpError::kConnect: return "connection failed";
    case HttpError::kProxy: return "proxy failed";
    case HttpError::kTlsUntrusted: return "certificate not trusted";
    case HttpError::kTlsNoRoot: return "no trust anchors";
    case HttpError::kTlsExpired: return "certificate expired";
    case HttpError::kTls: return "TLS failure";
    case HttpError::kSend: return "send failed";
    case HttpError::kReceive: return "receive failed";
    case HttpError::kTruncated: return "body truncated";
    case HttpError::kProtocol: return "invalid HTTP answer";
    case HttpError::kTooLarge: return "body too large";
    case HttpError::kBadRequest: return "bad request";
    case HttpError::kOther: return "failure";
  }
  return "failure";
}

struct HttpStream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool attached = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  HttpError failure = HttpError::kNone;

  curl_slist* headerList = nullptr;
  std::string requestBody;
  Clock::time_point deadline;
  int timeoutMs = 0;

  HttpResponseHead head;      // handed out once complete
  HttpResponseHead building;  // the response whose header lines are arriving
  bool headComplete = false;
  bool mayRetryAuth = false;  // a 401/407 that libcurl will answer itself

  std::string pending;
  size_t pendingOffset = 0;
  bool paused = false;
  // Counts the body bytes accepted since open, including those already read, so it serves both the
  // size limit and pump's check for progress.
  size_t bodyBytes = 0;
  size_t maxBody = 0;
  bool tooLarge = false;

  std::atomic<bool> cancelled{false};
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  long connects = 0;

  bool proxyCredentials = false;
  bool serverCredentials = false;
  bool followRedirects = false;

  size_t available() const { return pending.size() - pendingOffset; }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
      // Each status line starts a fresh head, so the fields of an interim answer, a redirect or an
      // auth challenge do not leak into the next one.
      impl->building = HttpResponseHead{};
      impl->building.statusLine = line;
      size_t sp = line.find(' ');
      if (sp != std::string::npos) impl->building.status = atoi(line.c_str() + sp + 1);
    } else if (line.empty()) {
      int status = impl->building.status;
      if (status >= 100 && status < 200) return len;  // an interim answer: the real one follows
      bool redirect = impl->followRedirects && (status == 301 || status == 302 || status == 303 ||
                                                status == 307 || status == 308);
      // libcurl follows a redirect only when it names a Location; without one this response is the
      // final one and its head has to be handed out.
      if (redirect) {
        bool hasLocation = false;
        for (const auto& h : impl->building.headers)
          hasLocation |= strcasecmp(h.first.c_str(), "Location") == 0;
        redirect = hasLocation;
      }
      // libcurl answers these itself; the head to hand out is the one after.
      impl->mayRetryAuth = (status == 407 && impl->proxyCredentials) ||
                           (status == 401 && impl->serverCredentials) || redirect;
      // With credentials set, a 401 is held back here: if a 200 follows, its status line replaces
      // building and its blank line completes the head. If libcurl gives up instead, onBody or
      // collect completes the head with the 401.
      if (!impl->mayRetryAuth) impl->completeHead();
    } else if (line[0] == ' ' || line[0] == '\t') {
      // An obsolete folded continuation: part of the previous field.
      if (!impl->building.headers.empty()) impl->building.headers.back().second += " " + line;
    } else {
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      size_t a = value.find_first_not_of(" \t");
      value = a == std::string::npos ? "" : value.substr(a);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      impl->building.headers.emplace_back(std::move(name), std::move(value));
    }
    return len;
  }

  // The first call wins. head is a copy, so trailer fields that arrive after the body change
  // building but not what the caller sees.
  void completeHead() {
    if (headComplete) return;
    head = building;
    headComplete = true;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t len = size * n;
    // Body bytes only reach us for a response libcurl will not answer itself, so a head held back
    // by mayRetryAuth is final after all.
    impl->completeHead();
    // A maxBody of 0 means no limit. With a limit of 100 and 90 bytes taken, a chunk of 20 is
    // refused whole; tooLarge lets classify tell this from other write errors.
    if (impl->maxBody && impl->bodyBytes + len > impl->maxBody) {
      impl->tooLarge = true;
      return 0;  // fails the transfer with a write error
    }
    // Checked before appending, so the unread part can pass the cap by less than one chunk.
    if (impl->available() >= kBufferCap) {
      impl->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once unpaused
    }
    if (impl->pendingOffset > 0 && impl->pendingOffset == impl->pending.size()) {
      impl->pending.clear();
      impl->pendingOffset = 0;
    }
    impl->pending.append(data, len);
    impl->bodyBytes += len;
    return len;
  }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  // Runs the transfer for at most waitMs; returns early when something happened.
  void pump(int waitMs) {
    int running = 0;
    size_t before = bodyBytes;
    bool hadHead = headComplete;
    curl_multi_perform(multi, &running);
    collect();
    // Whatever arrived is handed out before waiting for more.
    if (done || cancelled || bodyBytes != before || headComplete != hadHead) return;
    if (waitMs > 0) {
      // With 2500 ms to wait this polls for at most 1000 and returns; open and read loop, recheck
      // cancellation and their deadline, and call again.
      curl_multi_poll(multi, nullptr, 0, std::min(waitMs, kPollSliceMs), nullptr);
      curl_multi_perform(multi, &running);
      collect();
    }
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        failure = classify(result);
        // Covers a held-back 401, 407 or redirect that ended without a body. A failed transfer
        // gets no head here, so open can report the failure.
        if (result == CURLE_OK) completeHead();
      }
    }
  }

  HttpError classify(CURLcode code) {
    switch (code) {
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
      default: return HttpError::kOther;
    }
  }

  bool configure(const HttpRequest& req) {
    // Clears the options of the last request but keeps live connections, which lets a later open
    // on the same stream reuse one.
    curl_easy_reset(easy);
    auto set = [this](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value); };
    errorBuffer[0] = 0;
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    if (set(CURLOPT_URL, req.url.c_str()) != CURLE_OK) return false;
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    followRedirects = req.followRedirects;
    set(CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    if (followRedirects) {
      set(CURLOPT_MAXREDIRS, kMaxRedirects);
      set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    set(CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Impl::onBody);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(req.timeoutMs, 1)));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!req.caFile.empty()) set(CURLOPT_CAINFO, req.caFile.c_str());
    // Only the proxy we are given: an empty string also keeps libcurl off the environment.
    set(CURLOPT_PROXY, req.proxyUrl.c_str());
    set(CURLOPT_NOPROXY, "");
    // These flags tell onHeader when a 407 or 401 may be answered by libcurl; proxy credentials
    // without a proxy count as none.
    proxyCredentials = req.proxyCredentials.use && !req.proxyUrl.empty();
    if (proxyCredentials) {
      set(CURLOPT_PROXYUSERNAME, req.proxyCredentials.user.c_str());
      set(CURLOPT_PROXYPASSWORD, req.proxyCredentials.password.c_str());
      set(CURLOPT_PROXYAUTH, curlAuthMask(req.proxyCredentials.schemes));
    }
    serverCredentials = req.serverCredentials.use;
    if (serverCredentials) {
      set(CURLOPT_USERNAME, req.serverCredentials.user.c_str());
      set(CURLOPT_PASSWORD, req.serverCredentials.password.c_str());
      set(CURLOPT_HTTPAUTH, curlAuthMask(req.serverCredentials.schemes));
    }

    // libcurl does not copy CURLOPT_POSTFIELDS, so the body lives in this member until the
    // transfer is over; the caller's request may go away earlier.
    requestBody = req.sendBody ? req.body : std::string();
    const std::string& m = req.method;
    if (m == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (req.sendBody) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
      set(CURLOPT_POSTFIELDS, requestBody.data());
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      if (hasLineBreak(m) || m.find(' ') != std::string::npos) return false;
      set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // The list is not copied by libcurl either. Freeing the old one is possible only because open
    // has detached the handle and the reset has dropped its pointer.
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    for (const auto& [name, value] : req.headers) {
      // A field that could break into further header lines, or has no usable name, is skipped and
      // the request goes on without it.
      if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
          name.find(':') != std::string::npos)
        continue;
      // libcurl takes "Name:" with nothing after it as an order to remove that header; "Name;"
      // sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    headerList = curl_slist_append(headerList, "Expect:");
    set(CURLOPT_HTTPHEADER, headerList);
    return true;
  }
};

HttpStream::HttpStream() : impl(std::make_unique<Impl>()) {
  globalInit();
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
}

HttpStream::~HttpStream() {
  // The easy handle has to leave the multi before either is cleaned up, and the header list goes
  // last because the easy handle points to it.
  impl->detach();
  if (impl->multi) curl_multi_cleanup(impl->multi);
  if (impl->easy) curl_easy_cleanup(impl->easy);
  if (impl->headerList) curl_slist_free_all(impl->headerList);
}

HttpError HttpStream::open(const HttpRequest& request) {
  Impl& s = *impl;
  // An earlier request may still be attached, and it must be stopped before its buffers, options
  // and header list are replaced.
  s.detach();
  s.done = false;
  s.result = CURLE_OK;
  s.failure = HttpError::kNone;
  s.head = HttpResponseHead{};
  s.building = HttpResponseHead{};
  s.headComplete = false;
  s.mayRetryAuth = false;
  s.pending.clear();
  s.pendingOffset = 0;
  s.paused = false;
  s.bodyBytes = 0;
  s.maxBody = request.maxBodyBytes;
  s.tooLarge = false;
  s.connects = 0;
  s.timeoutMs = request.timeoutMs;
  // This deadline also bounds readAll; read takes a timeout of its own.
  s.deadline = Clock::now() + std::chrono::milliseconds(std::max(request.timeoutMs, 0));
  if (!s.easy || !s.multi) return HttpError::kOther;
  if (s.cancelled) return HttpError::kCancelled;
  if (!s.configure(request)) return HttpError::kBadRequest;
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return HttpError::kOther;
  s.attached = true;
  for (;;) {
    s.pump(remainingMs(s.deadline));
    if (s.cancelled) {
      s.detach();
      return HttpError::kCancelled;
    }
    // A head that arrived is handed out even when the body already failed: read reports that.
    if (s.headComplete) return HttpError::kNone;
    if (s.done) {
      s.detach();
      return s.failure;
    }
    if (Clock::now() >= s.deadline) {
      s.detach();
      return HttpError::kTimedOut;
    }
  }
}

const HttpResponseHead& HttpStream::head() const { return impl->head; }

// The end of the body is kNone with got at 0. Bytes already buffered are delivered before a
// failure, so a truncated body yields what arrived and then kTruncated. A timeout leaves the
// transfer attached, so the caller may call again.
HttpError HttpStream::read(char* buffer, size_t size, size_t& got, int timeoutMs) {
  Impl& s = *impl;
  got = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (s.cancelled) {
      s.detach();
      return HttpError::kCancelled;
    }
    if (s.available() > 0) {
      got = std::min(size, s.available());
      memcpy(buffer, s.pending.data() + s.pendingOffset, got);
      s.pendingOffset += got;
      if (s.pendingOffset >= kBufferCap) {
        s.pending.erase(0, s.pendingOffset);
        s.pendingOffset = 0;
      }
      // Resuming below 512 KiB rather than just under the 1 MiB cap avoids pausing and resuming
      // for each small read.
      if (s.paused && s.available() < kBufferCap / 2) {
        // Cleared first, because curl_easy_pause may call onBody at once and set it again.
        s.paused = false;
        if (s.attached) curl_easy_pause(s.easy, CURLPAUSE_CONT);
      }
      return HttpError::kNone;
    }
    if (s.done) return s.failure;
    if (!s.attached) return HttpError::kOther;  // abandoned, timed out or failed before
    if (Clock::now() >= deadline) return HttpError::kTimedOut;
    s.pump(remainingMs(deadline));
  }
}

// Appends to body without clearing it, and on failure leaves there what had arrived. A timeout
// ends the transfer, unlike in read.
HttpError HttpStream::readAll(std::string& body) {
  char buf[16384];
  for (;;) {
    size_t got = 0;
    HttpError e = read(buf, sizeof(buf), got, remainingMs(impl->deadline));
    if (e != HttpError::kNone) {
      if (e == HttpError::kTimedOut) impl->detach();
      return e;
    }
    if (got == 0) return HttpError::kNone;
    body.append(buf, got);
  }
}

void HttpStream::cancel() {
  // The flag is set before the wake-up, so a thread leaving curl_multi_poll finds it. The thread
  // inside open or read does the detaching; the easy handle is not touched from here.
  impl->cancelled = true;
  if (impl->multi) curl_multi_wakeup(impl->multi);
}

void HttpStream::clearCancel() { impl->cancelled = false; }

// Bytes already buffered can still be read; after them read returns the transfer's result, or
// kOther when it had not finished.
void HttpStream::abandon() { impl->detach(); }

std::string HttpStream::errorText() const {
  if (impl->errorBuffer[0]) return impl->errorBuffer;
  return curl_easy_strerror(impl->result);
}

// Filled in by collect when the transfer ends: 0 before that, and also when an existing connection
// was reused.
long HttpStream::connectionsOpened() const { return impl->connects; }

std::string HttpStream::effectiveUrl() const {
  char* url = nullptr;
  if (curl_easy_getinfo(impl->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
  return "";
}

}  // namespace platform
