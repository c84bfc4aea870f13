// Small descriptor loops shared by the utilities and their callers: a short write or an interrupted
// call is resumed rather than taken for the end. Each job has one loop here; callers keep only
// what they do with the bytes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trell::fdio {

// Writes all of `data`; false on the first failure (errno tells why; ENOSPC for a write that
// took nothing and gave no cause, which on a file means the volume).
bool writeAll(int fd, const void* data, size_t size);

// The same at `offset` (pwrite), in calls of at most `slice` bytes. `done` counts what reached
// the file, also when it fails part way.
bool writeAllAt(int fd, const void* data, size_t size, off_t offset, size_t& done,
                size_t slice = SIZE_MAX);

// Reads until `size` bytes are in or the input ends; `got` says how many. False when a read fails
// (errno tells why), `got` then counting what came before.
bool readFull(int fd, void* data, size_t size, size_t& got);

// The same at `offset` (pread); the descriptor's own offset is left alone.
bool readFullAt(int fd, void* data, size_t size, off_t offset, size_t& got);

// Replaces `out` with what `fd` still holds, reading no more than `limit` bytes: a caller that
// must tell a larger input from one of its cap asks for one byte beyond the cap and never reads
// the rest. False when a read fails (errno tells why); `out` keeps what came before.
bool readUpTo(int fd, size_t limit, std::string& out);

// Copies everything `in` still holds to `out`; false when a read or a write fails. `copied`,
// when given, counts the bytes that reached `out`.
bool copyAll(int in, int out, uint64_t* copied = nullptr);

// Copies at most `limit` bytes from `in`'s current offset to `out`: a file that grows while it
// is copied costs no more than it did when it was judged.
bool copyUpTo(int in, int out, long long limit);

// Whether the file's blocks hold less than its size claims: a hole anywhere before its end, or
// far fewer blocks than bytes. Copying such a file costs what the size claims, not what the data
// is; its size cost its maker nothing. The offset of `fd` is left at the start.
bool looksSparse(int fd, const struct stat& st);

}  // namespace trell::fdio
