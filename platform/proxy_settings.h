// Proxy settings from the environment, taken as a snapshot: a change is seen by the next
// snapshot, never half-way through a request.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct ProxySettings {
  std::string httpProxy;   // proxy URL for http:// requests; empty: direct
  std::string httpsProxy;  // proxy URL for https:// requests; empty: direct
  std::string noProxy;     // comma-separated hosts or domains reached directly; "*" for all
};

// Looks an environment variable up; null when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// http_proxy, https_proxy and no_proxy, each falling back to its upper-case form. Without a
// lookup the process environment is read.
ProxySettings readProxySettings(const EnvironmentLookup& lookup = {});

// The proxy URL to use for `url` ("http://host:port" form; a proxy given without scheme gets
// "http://"), or "" to go direct.
std::string proxyForUrl(const ProxySettings& settings, const std::string& url);

}  // namespace platform
