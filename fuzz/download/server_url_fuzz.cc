// Server URLs as the settings and the package service name them: the split parts always come
// from the URL itself, and only what splits is ever called supported.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/download_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  dle::UrlParts parts;
  bool split = dle::splitServerUrl(url, parts);
  if (split) {
    if (url.empty()) std::abort();
    if (!parts.host.empty() && url.find(parts.host) == std::string::npos) std::abort();
    if (!parts.portText.empty() && url.find(parts.portText) == std::string::npos) std::abort();
  }
  if (split && (parts.port == 0 || parts.port > 65535)) std::abort();
  if (dle::isSupportedServerUrl(url) && (!split || parts.host.empty())) std::abort();
  return 0;
}
