/*
 * Opens a regular file, or a FIFO when asked, only after judging what stands at the name.
 * openGuarded splits a path and hands the folder's descriptor to openGuardedAt, which makes the
 * file or puts the existing one through refusal before opening it. copyGuardedFile builds on this
 * and on copyRefusal to copy into a new file. GuardedFile carries the result: on success the
 * caller owns `fd`; on failure it is -1, and `error` and `why` tell the cause.
 */
#include "trellutils/guarded_open.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trellutils/fd_io.h"

namespace trell {

namespace {

bool fail(GuardedFile& out, int error, std::string why) {
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  out.error = error;
  out.why = std::move(why);
  return false;
}

// What is at the name, in the words of a refusal; empty when it is what was asked for.
std::string refusal(const struct stat& st, const GuardedOpen& how, uid_t folderUser) {
  const mode_t type = st.st_mode & S_IFMT;
  if (type == S_IFLNK) return "it is a link";
  if (how.fifo ? type != S_IFIFO : type != S_IFREG) {
    switch (type) {
      case S_IFIFO: return "it is a FIFO";
      case S_IFSOCK: return "it is a socket";
      case S_IFCHR:
      case S_IFBLK: return "it is a device";
      case S_IFDIR: return "it is a folder";
      case S_IFREG: return "it is a regular file";
      default: return "it is not a regular file";
    }
  }
  // A second name means the file lives elsewhere too: a file of root's linked in by the user.
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
  // Three owners pass: root, the process's effective user and the folder's user.
  if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != folderUser)
    return "it belongs to uid " + std::to_string(st.st_uid);
  return "";
}

bool createNew(int folder, const std::string& name, const GuardedOpen& how, GuardedFile& out) {
  // Only the access mode and O_APPEND are taken from the caller; a flag such as O_TRUNC is
  // dropped, here and when an existing file is opened.
  const int access = how.access & (O_ACCMODE | O_APPEND);
  out.fd =
      ::openat(folder, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
  // `why` stays empty and errno keeps the cause. That is how openGuardedAt tells this from a
  // failed set-up and, on EEXIST, may go on to the file already there.
  if (out.fd < 0) return false;
  // The umask may have cut the mode given to openat, so fchmod sets it in full; fstat comes last
  // so that `st` shows the final mode and owner.
  out.created = true;
  // Through the descriptor: a name swapped since cannot redirect either change.
  if (fchmod(out.fd, how.mode) != 0 ||
      (how.handTo && fchown(out.fd, how.handTo->first, how.handTo->second) != 0) ||
      fstat(out.fd, &out.st) != 0) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    return fail(out, error, std::string("it could not be set up: ") + std::strerror(error));
  }
  return true;
}

}  // namespace

bool openGuardedAt(int folder, const std::string& name, const GuardedOpen& how, GuardedFile& out) {
  out = GuardedFile();
  // O_NOFOLLOW covers only the last component, so a name with a slash could still pass through a
  // link on its way.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(out, EINVAL, "it is not a plain name");
  uid_t folderUser = 0;
  if (how.folderUser) {
    folderUser = *how.folderUser;
  } else {
    struct stat fst;
    if (fstat(folder, &fst) != 0)
      return fail(out, errno, std::string("its folder is unknown: ") + std::strerror(errno));
    folderUser = fst.st_uid;
  }
  if (how.create || how.createOnly) {
    if (createNew(folder, name, how, out)) return true;
    if (!out.why.empty()) return false;
    if (errno != EEXIST || how.createOnly)
      return fail(out, errno, std::string("it cannot be made: ") + std::strerror(errno));
  }
  // Judged before it is opened: an open alone may wait for a FIFO's writer for ever, or start a
  // device.
  const int judged = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (judged < 0) {
    const int error = errno;
    return fail(out, error, std::string("it cannot be opened: ") + std::strerror(error));
  }
  struct stat st;
  if (fstat(judged, &st) != 0) {
    const int error = errno;
    ::close(judged);
    return fail(out, error, std::string("it cannot be examined: ") + std::strerror(error));
  }
  std::string why = refusal(st, how, folderUser);
  if (!why.empty()) {
    ::close(judged);
    // A link gives ELOOP, a file of the wanted kind with a second name EMLINK, and a wrong kind or
    // owner EPERM.
    const bool kindAsked = (st.st_mode & S_IFMT) == (how.fifo ? S_IFIFO : S_IFREG);
    const int error =
        S_ISLNK(st.st_mode) ? ELOOP : (kindAsked && st.st_nlink != 1 ? EMLINK : EPERM);
    return fail(out, error, why);
  }
  const int access = how.access & (O_ACCMODE | O_APPEND);
  // Going through the judged descriptor reaches the same inode even if the name now belongs to
  // another file. O_NOFOLLOW would break this open, because the /proc entry is itself a link.
  const std::string self = "/proc/self/fd/" + std::to_string(judged);
  // Never waits: a lease the file's owner holds would hold this open for the kernel's whole
  // lease-break time.
  out.fd = ::open(self.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int error = errno;
  ::close(judged);
  if (out.fd < 0 && error == EWOULDBLOCK)
    return fail(out, error, "another process holds a lease on it");
  if (out.fd < 0) return fail(out, error, std::string("it cannot be opened: ") + strerror(error));
  // A peer's FIFO stays non-blocking; reads and writes of a file block as usual.
  const int flags = fcntl(out.fd, F_GETFL);
  if (!how.fifo && (flags == -1 || fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
    return fail(out, errno, std::string("it cannot be set up: ") + strerror(errno));
  struct stat opened;
  if (fstat(out.fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return fail(out, EPERM, "it changed while it was opened");
  out.st = opened;
  return true;
}

bool openGuarded(const std::string& path, const GuardedOpen& how, GuardedFile& out) {
  out = GuardedFile();
  const size_t slash = path.find_last_of('/');
  // "f" gives "." and "f", "/f" gives "/" and "f"; "d/" leaves an empty name, which openGuardedAt
  // refuses.
  const std::string folderPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    const int error = errno;
    return fail(out, error, std::string("its folder cannot be opened: ") + strerror(error));
  }
  const bool ok = openGuardedAt(folder, name, how, out);
  ::close(folder);
  return ok;
}

std::string copyRefusal(const GuardedFile& file, uint64_t maxBytes) {
  const auto size = static_cast<uint64_t>(file.st.st_size);
  if (size > maxBytes)
    return "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
           " it may be";
  if (fdio::looksSparse(file.fd, file.st))
    return "its blocks hold less than its " + std::to_string(size) + " bytes";
  return "";
}

int copyGuardedFile(const std::string& from, const GuardedOpen& how, const std::string& to,
                    mode_t mode, std::string& why, uint64_t maxBytes) {
  GuardedOpen reading = how;
  reading.access = O_RDONLY;
  reading.create = reading.createOnly = false;
  reading.fifo = false;
  GuardedFile in;
  if (!openGuarded(from, reading, in)) {
    why = in.why;
    // 0 means success to the caller, so a failure without a cause becomes EIO.
    return in.error ? in.error : EIO;
  }
  // Judged before a byte is copied: a size costs its maker nothing.
  why = copyRefusal(in, maxBytes);
  if (!why.empty()) {
    ::close(in.fd);
    return EFBIG;
  }
  // O_EXCL leaves an existing destination alone, and so the unlink after a failed copy is for a
  // file this call made.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int error = errno;
    ::close(in.fd);
    why = std::string("the copy cannot be made: ") + std::strerror(error);
    return error;
  }
  // looksSparse left the offset at the start, so the copy begins at byte 0; its limit is the size
  // judged above.
  bool ok = fchmod(out, mode) == 0 && fdio::copyUpTo(in.fd, out, in.st.st_size);
  int error = ok ? 0 : errno;
  ::close(in.fd);
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // it.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(to.c_str());
    why = std::string("the copy failed: ") + std::strerror(error);
    return error ? error : EIO;
  }
  return 0;
}

}  // namespace trell
