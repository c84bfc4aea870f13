// Small descriptor loops shared inside the utilities: a short write or an interrupted call is
// resumed rather than taken for the end.
#pragma once

#include <cstddef>

namespace trell::fdio {

// Writes all of `data`; false on the first failure (errno tells why).
bool writeAll(int fd, const void* data, size_t size);

// Copies everything `in` still holds to `out`; false when a read or a write fails.
bool copyAll(int in, int out);

}  // namespace trell::fdio
