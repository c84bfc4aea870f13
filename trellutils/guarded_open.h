// Every file root opens in a place another user can write (the console user's logs and settings
// folders, a list path a user named, the shared-memory folder of the launcher's names, a library
// folder that is not root's alone) is opened here, and only here. Whatever sits at the name:
// - it never blocks: the name is first opened as a path only (O_PATH) and judged from that
//   descriptor, so a FIFO, a socket or a device is looked at, never opened; the file itself is
//   opened without waiting, so a lease another process holds on it refuses it at once;
// - it never follows a link at the file's own name (the folder is the caller's: a descriptor it
//   holds, or a folder path it names);
// - it takes only a regular file with exactly one link (a file linked in from elsewhere has two),
//   owned by root, by this process's user or by the user whose folder it is; anything else is
//   refused at once, and `why` says what was found there;
// - the descriptor it answers is the very file it judged, reopened through the judged one.
// A file it makes is new (O_EXCL), gets the mode asked whatever the umask, and is handed to the
// user asked through its own descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace trell {

struct GuardedOpen {
  // O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND when wanted.
  int access = O_RDONLY;
  // Nothing at the name: make the file (mode below). An existing one is judged and opened.
  bool create = false;
  // Only a new file: an existing one fails with EEXIST.
  bool createOnly = false;
  mode_t mode = 0600;
  // The user whose folder it is; unset: the folder's owner.
  std::optional<uid_t> folderUser;
  // A file made here goes to this user and group.
  std::optional<std::pair<uid_t, gid_t>> handTo;
  // A FIFO of the folder's user instead of a regular file (a peer's event), opened without
  // waiting for its other end.
  bool fifo = false;
};

struct GuardedFile {
  int fd = -1;  // the caller's to close
  struct stat st {};
  bool created = false;
  // errno of the failure: ENOENT nothing there, ELOOP a link, EMLINK a second name,
  // EWOULDBLOCK a lease another process holds, EPERM anything else refused.
  int error = 0;
  std::string why;  // what was found, for the caller's log line
};

// Opens the bare `name` inside the folder `folder`; false with `out.why` and `out.error` set.
bool openGuardedAt(int folder, const std::string& name, const GuardedOpen& how, GuardedFile& out);

// The same for a path: its folder part opened as named (a folder a caller names may be reached
// through a link), the file itself never.
bool openGuarded(const std::string& path, const GuardedOpen& how, GuardedFile& out);

// What a copy of the file opened here would cost more than it may, in the words of a refusal:
// more than `maxBytes`, or a size its blocks do not hold (a sparse file). Empty when it may be
// copied.
std::string copyRefusal(const GuardedFile& file, uint64_t maxBytes);

inline constexpr uint64_t kNoCeiling = UINT64_MAX;

// Copies the file at `from` (opened as above, read-only) into a new file `to` of mode `mode`,
// never through a link; a partial copy is removed. A file copyRefusal refuses is not copied
// (EFBIG). 0, or the errno of the failed step, `why` telling what was refused.
int copyGuardedFile(const std::string& from, const GuardedOpen& how, const std::string& to,
                    mode_t mode, std::string& why, uint64_t maxBytes = kNoCeiling);

}  // namespace trell
