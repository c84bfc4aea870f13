// AppleDouble companions come out of downloaded archives.
#include <cstddef>
#include <cstdint>

#include "trellutils/apple_double.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trell::apple_double::Contents contents;
  (void)trell::apple_double::parse(data, size, contents);
  return 0;
}
