// The proxy settings a download's connections use: one snapshot of http_proxy, https_proxy and
// no_proxy (and their upper-case forms), replaced whole when told the settings have changed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/proxy_settings.h"

namespace dle {

// The platform's own proxy description, handed to each request as it stands.
using ProxyDictionary = platform::ProxySettings;

class ProxyManager {
 public:
  using Source = std::function<ProxyDictionary()>;

  // Reads the process environment.
  ProxyManager();
  // Reads through source (tests, or another platform source of the settings).
  explicit ProxyManager(Source source);
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  void obtainProxySettings();
  void proxyHasChanged();

  // The current snapshot; never null. Connections keep the one they were given.
  std::shared_ptr<const ProxyDictionary> gProxyDict() const;
  void setGProxyDict(std::shared_ptr<const ProxyDictionary> dict);

  static ProxyDictionary readEnvironment();

 private:
  Source source;
  mutable std::mutex mutex;
  std::shared_ptr<const ProxyDictionary> dict;
};

}  // namespace dle
