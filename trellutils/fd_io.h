// Small descriptor loops shared by the utilities and their callers: a short write or an interrupted
// call is resumed rather than taken for the end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace trell::fdio {

// Writes all of `data`; false on the first failure (errno tells why).
bool writeAll(int fd, const void* data, size_t size);

// Copies everything `in` still holds to `out`; false when a read or a write fails.
bool copyAll(int in, int out);

// Copies at most `limit` bytes from `in`'s current offset to `out`: a file that grows while it
// is copied costs no more than it did when it was judged.
bool copyUpTo(int in, int out, long long limit);

// Whether the file's blocks hold less than its size claims: a hole anywhere before its end, or
// far fewer blocks than bytes. Copying such a file costs what the size claims, not what the data
// is; its size cost its maker nothing. The offset of `fd` is left at the start.
bool looksSparse(int fd, const struct stat& st);

// Copies the regular file `src`, never opened through a link, into the descriptor `create`
// returns (-1: failed, errno set). `create` gets the source's mode and names in `created` the
// file it made, which is removed again when the copy fails part way. False leaves errno at the
// failed step's error (EINVAL: not a regular file).
bool copyRegularFile(const std::string& src,
                     const std::function<int(mode_t mode, std::string& created)>& create);

}  // namespace trell::fdio
