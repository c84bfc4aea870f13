// The synchronous web client of the shared utilities: one call sends one request, answers
// proxy and server authentication challenges with the credentials it holds, and hands back
// the response headers, the body (inflated when the server sent it gzip-encoded) and a result
// code.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy_settings.h"
#include "trellutils/gunzip.h"
#include "trellutils/logger.h"

namespace platform {
struct HttpResponseHead;
}

namespace trell {

struct HTTPConnectorRequest {
  std::string urlBase;  // scheme and host; must not be empty
  std::string path;     // everything after host and port, query included
  std::string method;   // sent unchanged; must not be empty; only PUT and POST carry a body
  std::map<std::string, std::string> headers;
  std::string body;
  int timeout = 0;  // seconds for one exchange
  int port = 0;     // 0: none
  bool acceptGzip = false;
};

// Result codes of SendHTTPRequest.
enum HTTPConnectorResponse : int {
  HTTP_CONNECTOR_SUCCESS = 0,  // final status below 400 or above 599
  HTTP_CONNECTOR_TIMEOUT = 2,
  HTTP_CONNECTOR_INVALID_ARGUMENTS = 4,
  HTTP_CONNECTOR_FAILED = 5,  // request unusable, credentials not applicable, or cancelled
  HTTP_CONNECTOR_POSIX_ERROR = 65,
  HTTP_CONNECTOR_NETDB_ERROR = 66,
  HTTP_CONNECTOR_NETSERVICES_ERROR = 67,
  HTTP_CONNECTOR_HTTP_ERROR = 68,  // invalid, short or oversized answer
  HTTP_CONNECTOR_SYSTEM_CONFIGURATION_ERROR = 69,
  HTTP_CONNECTOR_SSL_ERROR = 70,
  HTTP_CONNECTOR_SSL_UNTRUSTED_ROOT = 97,
  HTTP_CONNECTOR_SSL_NO_ROOT = 98,
  HTTP_CONNECTOR_SSL_CERTIFICATE_EXPIRED = 99,
  HTTP_CONNECTOR_PROXY_AUTHENTICATION_REQUIRED = 190,
  HTTP_CONNECTOR_PROXY_AUTHENTICATION_FAILED = 191,
};

// The authentication schemes (platform::HttpAuthScheme flags) that a response head's
// WWW-Authenticate (or, for a proxy, Proxy-Authenticate) challenges offer; `challenged` tells
// whether there was any challenge at all.
unsigned challengedAuthSchemes(const std::vector<std::pair<std::string, std::string>>& headers,
                               bool forProxy, bool& challenged);

class HTTPConnector {
 public:
  // Bounds on what one exchange may hand back, before and after inflation.
  static constexpr size_t kMaxBodyBytes = 16u * 1024 * 1024;
  static constexpr size_t kMaxInflatedBytes = 64u * 1024 * 1024;
  // Attempts of one call, authentication passes included.
  static constexpr int kMaxAttempts = 6;

  HTTPConnector();
  ~HTTPConnector();
  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  void setLogger(AbstractLogger* newLogger) { logger = newLogger; }
  bool setProxyCredentials(const std::string& userName, const std::string& password);
  // responseHeaders may be null: then no headers are copied and nothing is inflated.
  int SendHTTPRequest(const HTTPConnectorRequest& request,
                      std::map<std::string, std::string>* responseHeaders,
                      std::string& responseBody);

  // Where proxy settings come from; the environment snapshot unless a test says otherwise.
  void setProxySource(std::function<platform::ProxySettings()> source);

  // The id of the attempt under way ("" when none); another thread that knows it can end the
  // attempt at once with cancelRequest, which then returns 5.
  std::string getRequestId() const;
  static bool cancelRequest(const std::string& requestId);

 private:
  struct CallState;
  int performRequest(const HTTPConnectorRequest& request,
                     std::map<std::string, std::string>* responseHeaders, std::string& body,
                     CallState& state);
  bool applyAuthenticationCredentials(CallState& state, bool forProxy, const std::string& user,
                                      const std::string& password);
  void newRequestId();

  std::string proxyUserName;
  std::string proxyPassword;
  AbstractLogger* logger = nullptr;
  std::string requestId;
  // Never set by the installer, so a server pass applies empty credentials.
  std::string serverUserName;
  std::string serverPassword;
  std::function<platform::ProxySettings()> proxySource;
  mutable std::mutex idMutex;
};

// Replaces every occurrence of `from` (not empty), scanning on after each inserted `to`.
void replaceAllInString(std::string& text, const std::string& from, const std::string& to);

}  // namespace trell
