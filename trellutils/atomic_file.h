// A file replaced whole or not at all: written under a temporary name beside its target and
// renamed over it only once it is complete and on disk, so that a reader never sees part of it,
// a crash leaves the old file, and a link at the target's name is replaced, never written
// through. The temporary is made new (never through a link, at an unguessable name) inside a
// folder held by descriptor, and removed whenever the file is not committed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace trell {

class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter() { discard(); }
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Beside `path`, in the folder its path names; the file gets mode 0644.
  bool open(const std::string& path);
  // Beside the plain `name` inside `folder` (the caller keeps its descriptor), with `mode`, and
  // handed to `owner` (user, group) when one is given.
  bool openAt(int folder, const std::string& name, mode_t mode,
              std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);
  bool write(const void* data, size_t size);
  // Flushed to disk and renamed into place.
  bool commit();
  void discard();
  // errno of the last failure.
  int error() const { return lastError; }

 private:
  bool fail();

  int folderFd = -1;
  int fd = -1;
  std::string target;
  std::string temp;
  int lastError = 0;
};

// `bytes` as the whole file at `path`, through the writer above. False with errno set.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace trell
