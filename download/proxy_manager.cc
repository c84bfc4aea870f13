/*
 * Holds the current proxy settings as a constant snapshot behind a mutex; a refresh builds a new
 * one and swaps the pointer, so holders of the old one see no change.
 */
#include "download/proxy_manager.h"

#include <utility>

namespace dle {

ProxyManager::ProxyManager() : ProxyManager(&ProxyManager::readEnvironment) {}

ProxyManager::ProxyManager(Source s)
    : source(std::move(s)), dict(std::make_shared<const ProxyDictionary>()) {
  obtainProxySettings();
}

ProxyDictionary ProxyManager::readEnvironment() { return platform::readProxySettings(); }

void ProxyManager::obtainProxySettings() {
  // The source runs before the lock is taken, so a slow read does not block gProxyDict.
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
