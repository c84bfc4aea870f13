// The event service's reply to a post: any body yields the acknowledged guid or nothing.
#include <cstdint>
#include <string>

#include "telemetry/evs_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)evsAcknowledgedGuid(body);
  return 0;
}
