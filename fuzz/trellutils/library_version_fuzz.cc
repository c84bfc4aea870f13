// Mach-O, universal and ELF images: every offset, count and size comes from the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "trellutils/library_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trell::library_version;
  std::string text;
  (void)versionTextOfThin32(data, size, text);
  (void)versionTextOfElf(data, size, text);
  (void)versionTextOfUniversal(data, size, text, nullptr);
  return 0;
}
