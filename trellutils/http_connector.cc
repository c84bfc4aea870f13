/*
 * Sends one web request synchronously and repeats it with credentials when a proxy, and after it
 * possibly the server, asks for them. SendHTTPRequest drives the attempts by result code;
 * performRequest makes one exchange and leaves the response head in the CallState, from which
 * applyAuthenticationCredentials works out what the next attempt offers. A running transfer stands
 * in a process-wide registry under its request id, so that another thread can cancel it. The id
 * has a lock per connector and the registry a shared one; the code here takes neither while it
 * holds the other.
 */
#include "trellutils/http_connector.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "platform/http_transfer.h"
#include "trellutils/string_utils.h"

namespace trell {

namespace {

constexpr const char* kConnectorComponent = "HTTPConnector";
// The body is logged for diagnosis, but not without bound.
constexpr size_t kMaxLoggedBody = 2048;

// Running attempts by request id, so that another thread can cancel one. Never destroyed: a
// sender thread may still be finishing a request while the process exits.
std::mutex& registryMutex() {
  // Initialising a function-local static is thread-safe, so two senders that arrive here first at
  // the same moment still share one mutex.
  static auto* m = new std::mutex;
  return *m;
}
// Call it with registryMutex held, for as long as the map or an iterator into it is in use. The
// map borrows its pointers: a transfer belongs to the performRequest call that runs it.
std::map<std::string, platform::HttpTransfer*>& registry() {
  static auto* r = new std::map<std::string, platform::HttpTransfer*>;
  return *r;
}

// Keeps a transfer in the registry for the lifetime of this object. The destructor needs the lock
// that cancelRequest holds during cancel(), so a cancellation under way finishes before the entry
// goes and the transfer may be destroyed.
class Registration {
 public:
  Registration(const std::string& id, platform::HttpTransfer* stream) : key(id) {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[key] = stream;
  }
  ~Registration() {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(key);
  }

 private:
  std::string key;
};

std::string guidText() {
  std::string id;
  StringUtils::CreateUUIDString(id);
  return id;
}

// Folds transfer errors into the coarser public codes. The switch has no default, so a compiler
// that checks enum switches can point out an enumerator left unlisted; the return after it serves
// values outside the enum.
int codeFor(platform::HttpError e) {
  using platform::HttpError;
  switch (e) {
    case HttpError::kNone: return HTTP_CONNECTOR_SUCCESS;
    case HttpError::kTimedOut: return HTTP_CONNECTOR_TIMEOUT;
    case HttpError::kCancelled:
    case HttpError::kBadRequest: return HTTP_CONNECTOR_FAILED;
    case HttpError::kResolve: return HTTP_CONNECTOR_NETDB_ERROR;
    case HttpError::kConnect:
    case HttpError::kProxy:
    case HttpError::kSend:
    case HttpError::kReceive: return HTTP_CONNECTOR_POSIX_ERROR;
    case HttpError::kTlsUntrusted: return HTTP_CONNECTOR_SSL_UNTRUSTED_ROOT;
    case HttpError::kTlsNoRoot: return HTTP_CONNECTOR_SSL_NO_ROOT;
    case HttpError::kTlsExpired: return HTTP_CONNECTOR_SSL_CERTIFICATE_EXPIRED;
    case HttpError::kTruncated:
    case HttpError::kProtocol:
    case HttpError::kTooLarge: return HTTP_CONNECTOR_HTTP_ERROR;
    case HttpError::kTls:
    case HttpError::kOther: return HTTP_CONNECTOR_SSL_ERROR;
  }
  return HTTP_CONNECTOR_SSL_ERROR;
}

// Reads the scheme word up to the first blank, tab or comma, ignoring case: "Digest realm=x" gives
// the Digest flag, and a bare "Negotiate" is taken whole. Several schemes are seen when each has a
// header field of its own. An unknown scheme gives 0.
unsigned schemeFlag(const std::string& challenge) {
  std::string token = challenge.substr(0, challenge.find_first_of(" \t,"));
  if (strcasecmp(token.c_str(), "Basic") == 0) return platform::kHttpAuthBasic;
  if (strcasecmp(token.c_str(), "Digest") == 0) return platform::kHttpAuthDigest;
  if (strcasecmp(token.c_str(), "NTLM") == 0) return platform::kHttpAuthNtlm;
  if (strcasecmp(token.c_str(), "Negotiate") == 0) return platform::kHttpAuthNegotiate;
  return 0;
}

}  // namespace

// What one SendHTTPRequest carries from attempt to attempt: the last response head (for the
// next authentication pass) and the credentials applied so far, which stay for later attempts.
struct HTTPConnector::CallState {
  struct Credentials {
    std::string user;  // empty: none to offer
    std::string password;
    unsigned schemes = platform::kHttpAuthAny;
  };
  platform::HttpResponseHead lastHead;
  // False until an attempt has received a head; lastHead means nothing before that.
  bool haveHead = false;
  Credentials proxyCredentials;
  Credentials serverCredentials;
};

// Collects the flags of all matching fields, so one Negotiate and one NTLM field give both bits. A
// challenge with an unknown scheme sets `challenged` but adds no bit, which lets the caller tell
// "not asked" from "asked for something we cannot do".
unsigned challengedAuthSchemes(const platform::HttpHeaders& headers, bool forProxy,
                               bool& challenged) {
  const char* challengeName = forProxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  unsigned schemes = 0;
  challenged = false;
  for (const auto& [name, value] : headers) {
    if (strcasecmp(name.c_str(), challengeName) != 0) continue;
    challenged = true;
    schemes |= schemeFlag(value);
  }
  return schemes;
}

HTTPConnector::HTTPConnector() = default;
HTTPConnector::~HTTPConnector() = default;

// An empty name is refused and the pair stored earlier stays in force. The name is kept as given;
// a domain prefix is dealt with once the offered schemes are known.
bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) {
    utilsLog(logger, kLogTrace, kConnectorComponent,
             "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUserName = userName;
  proxyPassword = password;
  return true;
}

// The source is asked again for each attempt. An empty function brings back
// platform::readProxySettings.
void HTTPConnector::setProxySource(std::function<platform::ProxySettings()> source) {
  proxySource = std::move(source);
}

std::string HTTPConnector::getRequestId() const {
  std::lock_guard<std::mutex> lock(idMutex);
  return requestId;
}

// Runs before each attempt, so an id read during an earlier attempt no longer cancels anything.
void HTTPConnector::newRequestId() {
  std::lock_guard<std::mutex> lock(idMutex);
  requestId = guidText();
}

// The lock is held across cancel(): the transfer cannot leave the registry, and so cannot be
// destroyed, while it is being used here. False means that no attempt with this id is registered
// at the moment.
bool HTTPConnector::cancelRequest(const std::string& id) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(id);
  if (it == registry().end()) return false;
  it->second->cancel();
  return true;
}

int HTTPConnector::SendHTTPRequest(const HTTPConnectorRequest& request,
                                   std::map<std::string, std::string>* responseHeaders,
                                   std::string& responseBody) {
  if (request.urlBase.empty() || request.method.empty()) {
    utilsLog(logger, kLogError, kConnectorComponent, "Invalid arguments to SendHTTPRequest");
    return HTTP_CONNECTOR_INVALID_ARGUMENTS;
  }
  CallState state;
  newRequestId();
  int r = performRequest(request, responseHeaders, responseBody, state);
  int attempts = 1;
  bool secondProxyPass = false;
  // Only a 407 enters the loop; a 401 to the first attempt goes back to the caller as the result.
  while (r == HTTP_CONNECTOR_PROXY_AUTHENTICATION_REQUIRED) {
    // A proxy and a server that keep asking in turn must not hold the caller for ever.
    if (attempts >= kMaxAttempts) {
      r = HTTP_CONNECTOR_PROXY_AUTHENTICATION_FAILED;
      break;
    }
    // performRequest assigns the body only when bytes came and merges headers into the map, so
    // without this the proxy's 407 page could pass for part of the next answer.
    responseBody.clear();
    if (responseHeaders) responseHeaders->clear();
    if (!applyAuthenticationCredentials(state, true, proxyUserName, proxyPassword)) {
      r = HTTP_CONNECTOR_FAILED;
      break;
    }
    newRequestId();
    r = performRequest(request, responseHeaders, responseBody, state);
    ++attempts;
    // The proxy let the request through and now the server asks. The proxy credentials stay in
    // `state`, so the next attempt carries both pairs.
    if (r == 401) {
      responseBody.clear();
      if (!applyAuthenticationCredentials(state, false, serverUserName, serverPassword)) {
        r = HTTP_CONNECTOR_FAILED;
      } else if (attempts < kMaxAttempts) {
        newRequestId();
        r = performRequest(request, responseHeaders, responseBody, state);
        ++attempts;
      }
      // After a second proxy pass the loop condition decides instead, and a new 407 starts another
      // round. With answers 407, 407, 401, 407, 401, 407 the sixth attempt reaches kMaxAttempts
      // and the call ends with 191.
      if (!secondProxyPass) break;
    } else if (r == HTTP_CONNECTOR_PROXY_AUTHENTICATION_REQUIRED) {
      // With a user name set, one more pass is made after a refused one: three 407 answers in a
      // row end in 191 on the third attempt. Without a name the second 407 is final.
      if (proxyUserName.empty() || secondProxyPass) {
        r = HTTP_CONNECTOR_PROXY_AUTHENTICATION_FAILED;
        break;
      }
      secondProxyPass = true;
    } else {
      break;
    }
  }
  {
    // Every exit from the loop comes through here, so getRequestId answers "" between calls. The
    // argument check above returns before an id is made.
    std::lock_guard<std::mutex> lock(idMutex);
    requestId.clear();
  }
  return r;
}

// Turns the challenge in the last head into credentials for later attempts; it sends nothing
// itself. False when there is no matching challenge or none of its schemes is known, and then the
// credentials already in `state` stay as they were.
bool HTTPConnector::applyAuthenticationCredentials(CallState& state, bool forProxy,
                                                   const std::string& user,
                                                   const std::string& password) {
  bool challenged = false;
  unsigned schemes =
      state.haveHead ? challengedAuthSchemes(state.lastHead.headers, forProxy, challenged) : 0;
  if (!challenged) {
    utilsLog(logger, kLogError, kConnectorComponent,
             "Failed to create authentication object from response in "
             "applyAuthenticationCredentials");
    return false;
  }
  if (schemes == 0) {
    utilsLog(logger, kLogError, kConnectorComponent,
             "Failed to create proxy authentication object. Stream error: %d, %d in "
             "applyAuthenticationCredentials",
             0, 0);
    return false;
  }
  CallState::Credentials creds;
  // An empty user name has nothing to offer; sending ":" would only draw a different refusal.
  creds.schemes = schemes;
  creds.password = password;
  // With only Basic offered, "CORP\ann" becomes "ann"; when NTLM is among the schemes the whole
  // name is kept.
  size_t backslash = user.find('\\');
  // Only a scheme with account domains keeps "DOMAIN\user"; the others get the bare name.
  if (backslash != std::string::npos && !(schemes & platform::kHttpAuthNtlm))
    creds.user = user.substr(backslash + 1);
  else
    creds.user = user;
  (forProxy ? state.proxyCredentials : state.serverCredentials) = creds;
  return true;
}

// Runs one exchange and returns 0, a connector code, or the HTTP status itself for 400 to 599. The
// connector codes end at 191, so the two ranges cannot be confused.
int HTTPConnector::performRequest(const HTTPConnectorRequest& request,
                                  std::map<std::string, std::string>* responseHeaders,
                                  std::string& body, CallState& state) {
  std::string url = request.urlBase;
  if (request.port != 0) url += ":" + std::to_string(request.port);
  url += request.path;
  utilsLog(logger, kLogDebug, kConnectorComponent, "URL: %s", StringUtils::RedactUrl(url).c_str());

  platform::HttpTransferRequest hr;
  hr.method = request.method;
  hr.url = url;
  // Header fields go out as the caller named them, repeats included.
  hr.replaceRepeatedHeaders = false;
  hr.followRedirects = false;
  hr.http11Only = false;
  auto setHeaderField = [&hr](const std::string& name, const std::string& value) {
    if (!name.empty() && !value.empty()) hr.headers.emplace_back(name, value);
  };
  // A default gives way to a field the caller names, even one with an empty value. As empty values
  // are not sent, passing "User-Agent" with "" leaves that field out altogether.
  auto setDefault = [&](const char* name, const char* value) {
    if (!request.headers.count(name)) setHeaderField(name, value);
  };
  setDefault("User-Agent", "Nimbrel");
  setDefault("Content-Type", "text/xml; charset=utf-8");
  setDefault("Connection", "close");
  if (request.acceptGzip) setDefault("Accept-Encoding", "compress, gzip");
  for (const auto& [name, value] : request.headers) setHeaderField(name, value);
  if ((request.method == "PUT" || request.method == "POST") && !request.body.empty()) {
    char length[32];
    // The width of 5 pads on the left: 42 bytes give three blanks and "42". Blanks before a field
    // value are not part of it in HTTP.
    snprintf(length, sizeof(length), "%5d", static_cast<int>(request.body.size()));
    setHeaderField("Content-Length", length);
    hr.body = request.body;
    hr.sendBody = true;
  }
  platform::ProxySettings proxies = proxySource ? proxySource() : platform::readProxySettings();
  hr.proxy = platform::proxyForUrl(proxies, url);
  // Both user names are empty on the first attempt; they are filled in only after a challenge has
  // named its schemes.
  hr.proxyUserName = state.proxyCredentials.user;
  hr.proxyPassword = state.proxyCredentials.password;
  hr.proxyAuthSchemes = state.proxyCredentials.schemes;
  hr.serverUserName = state.serverCredentials.user;
  hr.serverPassword = state.serverCredentials.password;
  hr.serverAuthSchemes = state.serverCredentials.schemes;
  // A timeout of 30 gives 30000 for both limits; zero or less gives 0 for the exchange and 1 for
  // the connect limit, which is never 0.
  const int timeoutMs = request.timeout > 0 ? request.timeout * 1000 : 0;
  hr.connectTimeoutMs = std::max(timeoutMs, 1);
  hr.maxBodyBytes = kMaxBodyBytes;

  platform::HttpTransfer stream;
  // Must be declared after `stream`: locals are destroyed in reverse order, so the registry entry
  // goes before the object it points to.
  Registration registration(getRequestId(), &stream);
  platform::HttpError error = stream.open(hr, timeoutMs);
  // Remembers that open() succeeded, because `error` may be overwritten by readAll: a head can be
  // there although the body failed.
  bool haveHead = error == platform::HttpError::kNone;
  std::string received;
  if (haveHead) error = stream.readAll(received);

  int result = HTTP_CONNECTOR_SUCCESS;
  if (error != platform::HttpError::kNone) {
    result = codeFor(error);
    if (error != platform::HttpError::kTimedOut && error != platform::HttpError::kCancelled)
      utilsLog(logger, kLogError, kConnectorComponent, "Stream error: %d, %d",
               static_cast<int>(error), result);
  }
  if (haveHead) {
    const platform::HttpResponseHead& head = stream.head();
    state.lastHead = head;
    state.haveHead = true;
    utilsLog(logger, kLogDebug, kConnectorComponent, "HTTP status code received: %d.", head.status);
    // A proxy that refuses a request with a body answers 407 and drops the connection with
    // the body unread: the reset after the head must not hide the challenge.
    if (head.status == 407 && error != platform::HttpError::kCancelled) {
      result = HTTP_CONNECTOR_PROXY_AUTHENTICATION_REQUIRED;
      utilsLog(logger, kLogError, kConnectorComponent,
               "HTTP Request Status code received: 407. The proxy requires authentication.");
    } else if (error == platform::HttpError::kNone) {
      // A redirect is not followed, so a 302 ends as success and the caller finds the target in
      // the headers.
      if (head.status >= 400 && head.status <= 599) {
        result = head.status;
        utilsLog(logger, kLogError, kConnectorComponent, "received response code %d", head.status);
      }
    }
    if (responseHeaders) {
      utilsLog(logger, kLogDebug, kConnectorComponent, "Reading HTTP response header...");
      if (head.headers.empty()) {
        utilsLog(logger, kLogError, kConnectorComponent, "Response Header count is 0.");
      } else {
        // Every field, however many: a later one of the same name replaces an earlier one.
        for (const auto& [name, value] : head.headers) (*responseHeaders)[name] = value;
      }
    }
  } else if (error != platform::HttpError::kTimedOut && error != platform::HttpError::kCancelled) {
    // No head came from this attempt, so one kept from an earlier attempt must not answer for it.
    state.haveHead = false;
  }

  utilsLog(logger, kLogDebug, kConnectorComponent, "Reading HTTP response message...");
  if (received.empty()) {
    utilsLog(logger, kLogError, kConnectorComponent, "Response message is empty");
  } else {
    body = received;
    utilsLog(logger, kLogDebug, kConnectorComponent, "RESPONSE Message- \n %.*s",
             static_cast<int>(std::min(body.size(), kMaxLoggedBody)), body.c_str());
  }

  // Only a complete body can be inflated; the field name is matched exactly, as sent.
  if (responseHeaders && haveHead && error == platform::HttpError::kNone) {
    bool gzipped = false;
    for (const auto& [name, value] : stream.head().headers)
      if (name == "Content-Encoding" && value.find("gzip") != std::string::npos) gzipped = true;
    if (gzipped && !body.empty()) {
      std::string inflated;
      // Error answers are inflated too. When inflation fails, `body` keeps the compressed bytes,
      // and a result such as 500 is kept rather than replaced.
      if (gunzipString(body, inflated, kMaxInflatedBytes)) {
        body.swap(inflated);
      } else {
        utilsLog(logger, kLogWarn, kConnectorComponent, "Some error occured in unzip");
        // Bytes that cannot be decoded are not a delivered answer.
        if (result == HTTP_CONNECTOR_SUCCESS) result = HTTP_CONNECTOR_HTTP_ERROR;
      }
    }
  }
  return result;
}

// An empty `from` would match at every position and never let the loop end.
void replaceAllInString(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps it from being matched again: replacing "a" by "aa" in
    // "aba" gives "aabaa" and stops, where a search from the old position would go on for ever.
    pos += to.size();
  }
}

}  // namespace trell
