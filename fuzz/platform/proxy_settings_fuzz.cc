// Proxy variables of any content (the environment is outside input), and the choice of proxy
// for URLs of any content. Input: NUL-separated http_proxy, https_proxy, no_proxy, then URLs.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/proxy_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0')
      parts.emplace_back();
    else
      parts.back() += char(data[i]);
  }
  parts.resize(std::max<size_t>(parts.size(), 4));
  const char* names[] = {"http_proxy", "https_proxy", "no_proxy"};
  platform::ProxySettings settings =
      platform::readProxySettings([&](const char* name) -> const char* {
        for (int i = 0; i < 3; ++i) {
          if (std::strcmp(name, names[i]) == 0) return parts[size_t(i)].c_str();
        }
        return nullptr;
      });
  for (size_t i = 3; i < parts.size(); ++i) (void)platform::proxyForUrl(settings, parts[i]);
  (void)platform::proxyForUrl(settings, "http://127.0.0.1/x");
  (void)platform::proxyForUrl(settings, "https://example.test:8443/a?b");
  return 0;
}
