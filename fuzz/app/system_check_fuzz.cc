// The system requirements file: any document is refused or yields a requirement whose numbers
// are those its text shows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/system_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(reinterpret_cast<const char*>(data), size);
  SystemCheck check([](platform::OsVersion& out) {
    out.name = "Linux";
    out.major = 6;
    out.minor = 1;
    out.patch = 0;
    return true;
  });
  if (check.readRequirement(xml, false, false)) {
    if (check.requiredVersion < 0 || check.getRequiredVersionText().empty()) std::abort();
    (void)check.isOSVersionSupported();
  }
  (void)check.readHxaqRequirement(xml, false, false);
  return 0;
}
