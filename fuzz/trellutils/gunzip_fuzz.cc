// Gzip bodies come from the network: whatever the bytes, the inflater must end, stay within its
// cap and never report a partial result as success.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trellutils/gunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 1 << 20;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = "stale";
  bool ok = trell::gunzipString(in, out, kCap);
  if (out.size() > kCap) std::abort();
  if (!ok && !out.empty()) std::abort();
  if (ok && size > 0) {
    // Decoding is a function of the input alone.
    std::string again;
    if (!trell::gunzipString(in, again, kCap) || again != out) std::abort();
  }
  return 0;
}
