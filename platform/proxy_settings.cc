/*
 * Takes the proxy variables into a snapshot and decides from it, for one URL, which proxy to use
 * or whether to go direct. The environment is read only while the snapshot is filled; the decision
 * splits the URL, picks a proxy by scheme and then lets the no-proxy list overrule it. Nothing is
 * kept between calls.
 */
#include "platform/proxy_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace platform {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string firstSet(const EnvironmentLookup& lookup, const char* lowerName,
                     const char* upperName) {
  for (const char* name : {lowerName, upperName}) {
    const char* v = lookup ? lookup(name) : std::getenv(name);
    // A variable set to an empty string counts as unset, so the upper-case name is still tried.
    if (v && *v) return trim(v);
  }
  return "";
}

// Scheme and host of a URL, lower-cased; the host without brackets, port or credentials.
void splitUrl(const std::string& url, std::string& scheme, std::string& host) {
  size_t sep = url.find("://");
  scheme = sep == std::string::npos ? "" : lower(url.substr(0, sep));
  std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  // Cutting the path first keeps an '@' in it from passing for credentials: "u:p@Host:80/a@b"
  // becomes "u:p@Host:80", and in the end "host".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = lower(host);
}

bool bypassed(const std::string& noProxy, const std::string& host) {
  std::stringstream ss(noProxy);
  std::string entry;
  while (std::getline(ss, entry, ',')) {
    entry = lower(trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry[0] == '[') {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Two or more colons mean a bare IPv6 address, which stays whole.
      entry = entry.substr(0, entry.find(':'));  // "host:port": the host decides
    }
    if (entry[0] == '.') entry = entry.substr(1);
    if (host == entry) return true;
    if (host.size() > entry.size() &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

ProxySettings readProxySettings(const EnvironmentLookup& lookup) {
  ProxySettings s;
  s.httpProxy = firstSet(lookup, "http_proxy", "HTTP_PROXY");
  s.httpsProxy = firstSet(lookup, "https_proxy", "HTTPS_PROXY");
  s.noProxy = firstSet(lookup, "no_proxy", "NO_PROXY");
  return s;
}

std::string proxyForUrl(const ProxySettings& settings, const std::string& url) {
  std::string scheme, host;
  splitUrl(url, scheme, host);
  // Schemes other than http and https go direct.
  std::string proxy = scheme == "https"  ? settings.httpsProxy
                      : scheme == "http" ? settings.httpProxy
                                         : "";
  if (proxy.empty() || bypassed(settings.noProxy, host)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace platform
