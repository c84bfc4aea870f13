// validationInfo documents as they arrive from the network: read through the factory, then
// asked about segments as the package download would ask.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "download/segment_validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/validation_fuzz.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    dle::ValidatorFactory factory;
    std::unique_ptr<dle::ValidatorBase> validator(factory.createValidatorFromXml(path));
    if (validator) {
      (void)validator->getTotalSize();
      for (uint32_t i = 0; i < 4; ++i) (void)validator->validateSegment("abc", 3, i);
    }
  }
  unlink(path);
  return 0;
}
