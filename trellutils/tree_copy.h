// Copies a file, a link or a folder tree. Nothing is reached through a link (a link is copied as
// a link), every file, folder and link at the destination is made new, and no setuid or setgid
// bit survives. The callers differ only in what the options below say.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trell {

struct TreeCopy {
  // Names left out wherever they stand.
  std::vector<std::string> skipNames;
  // Sockets, FIFOs and devices are left out (and told to `skipped`); otherwise they fail the
  // copy with EINVAL.
  bool skipSpecialFiles = false;
  // Each copy gets the source's mode exactly, set once the copy is whole; otherwise the mode is
  // asked for when the copy is made, and the umask applies.
  bool exactModes = true;
  std::function<void(const char* name)> skipped;
  // Each entry of a folder whose copy failed, with errno; a failure inside a folder fails the
  // folder too.
  std::function<void(const char* name, int error)> failed;
};

// Copies what the folder `from` holds into the folder `to`. Stops at the first failure, with
// errno set, leaving what it copied before; a file copied in part is removed. A file whose size
// moved while it was copied fails (EIO): the copy is not what the source holds.
bool copyTreeAt(int from, int to, const TreeCopy& how);

// The same for the one item at the path `from` (a link there is copied as a link) to `to`,
// which must not exist.
bool copyItem(const std::string& from, const std::string& to, const TreeCopy& how);

}  // namespace trell
