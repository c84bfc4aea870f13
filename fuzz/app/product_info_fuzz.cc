// The bundle's product information, as a file anyone who can edit the bundle controls.
#include <cstdint>
#include <string>

#include "app/product_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProductInfo info;
  (void)info.parse(std::string(reinterpret_cast<const char*>(data), size), false);
  return 0;
}
