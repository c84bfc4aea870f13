#include "download/proxy_manager.h"

#include <cstdlib>
#include <utility>

namespace dle {

namespace {

std::string firstSet(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v ? std::string(v) : std::string();
}

}  // namespace

ProxyManager::ProxyManager() : ProxyManager(&ProxyManager::readEnvironment) {}

ProxyManager::ProxyManager(Source s)
    : source(std::move(s)), dict(std::make_shared<const ProxyDictionary>()) {
  obtainProxySettings();
}

ProxyDictionary ProxyManager::readEnvironment() {
  ProxyDictionary d;
  d.httpProxy = firstSet("http_proxy", "HTTP_PROXY");
  d.httpsProxy = firstSet("https_proxy", "HTTPS_PROXY");
  d.noProxy = firstSet("no_proxy", "NO_PROXY");
  return d;
}

void ProxyManager::obtainProxySettings() {
  setGProxyDict(std::make_shared<const ProxyDictionary>(source ? source() : ProxyDictionary()));
}

void ProxyManager::proxyHasChanged() { obtainProxySettings(); }

std::shared_ptr<const ProxyDictionary> ProxyManager::gProxyDict() const {
  std::lock_guard<std::mutex> lock(mutex);
  return dict;
}

void ProxyManager::setGProxyDict(std::shared_ptr<const ProxyDictionary> d) {
  if (!d) d = std::make_shared<const ProxyDictionary>();
  std::lock_guard<std::mutex> lock(mutex);
  dict = std::move(d);
}

}  // namespace dle
