// Version texts from manifests and library plists, parsed and compared: comparison must stay a
// consistent order whatever the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trellutils/system_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('\n');
  std::string a = text.substr(0, split);
  std::string b = split == std::string::npos ? std::string() : text.substr(split + 1);
  trell::VersionParts va{}, vb{};
  (void)trell::parseVersionString(a, va);
  (void)trell::parseVersionString(b, vb);
  int ab = trell::compareVersions(va, vb);
  int ba = trell::compareVersions(vb, va);
  // A plain number never reads as a negative one.
  if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && va[0] < 0)
    std::abort();
  if (ab != -ba || trell::compareVersions(va, va) != 0) std::abort();
  return 0;
}
