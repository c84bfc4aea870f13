/*
 * Copies files, links and folder trees through directory descriptors and names relative to them.
 * copyItem opens the parent folders of both paths and hands the last components to copyEntryAt,
 * which picks the copier by kind; a folder goes on to copyTreeAt, which calls copyEntryAt again
 * for the names it does not skip. A failure travels up as false with its cause in errno and stops
 * the copy. A failed file copy removes its partial output, but folders and entries finished before
 * it stay.
 */
#include "trellutils/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "trellutils/fd_io.h"

namespace trell {

namespace {

// Closes `fd` without touching errno, which still tells why the copy failed.
void closeQuietly(int fd) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  errno = error;
}

bool copyFileAt(int fromDir, const char* fromName, int toDir, const char* toName,
                const struct stat& st, const TreeCopy& how) {
  // Non-blocking so that a FIFO put in the file's place is refused rather than waited on.
  const int in = ::openat(fromDir, fromName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat opened;
  const bool known = fstat(in, &opened) == 0;
  // The name may stand for something else since it was listed, so the opened descriptor itself
  // must prove to be a regular file.
  if (!known || !S_ISREG(opened.st_mode)) {
    if (known) errno = EINVAL;
    closeQuietly(in);
    return false;
  }
  const mode_t mode = st.st_mode & 0777;
  // O_EXCL refuses an existing destination, and the return below comes before any unlinkat, so a
  // file that was already there is not removed. With exactModes the file starts as 0600 and gets
  // its mode by fchmod, which the umask does not cut.
  const int out = ::openat(toDir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           how.exactModes ? 0600 : mode);
  if (out < 0) {
    closeQuietly(in);
    return false;
  }
  uint64_t copied = 0;
  bool ok = fdio::copyAll(in, out, &copied);
  // A source that grew or shrank since its listing fails: 100 bytes listed but 80 copied gives
  // EIO.
  if (ok && copied != static_cast<uint64_t>(st.st_size)) {
    errno = EIO;
    ok = false;
  }
  ok = ok && (!how.exactModes || fchmod(out, mode) == 0);
  // The first cause is kept here because the calls below may overwrite errno.
  int error = ok ? 0 : errno;
  // A delayed write error may show only at close, so a failing close fails the copy.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  ::close(in);
  if (!ok) {
    ::unlinkat(toDir, toName, 0);
    errno = error;
  }
  return ok;
}

bool copyLinkAt(int fromDir, const char* fromName, int toDir, const char* toName,
                const struct stat& st) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  const ssize_t n = ::readlinkat(fromDir, fromName, target.data(), target.size() - 1);
  if (n < 0) return false;
  // readlinkat adds no terminator, so its count sets the length. The text is copied unchanged: a
  // relative target is then resolved from the link's new place.
  target.resize(static_cast<size_t>(n));
  return ::symlinkat(target.c_str(), toDir, toName) == 0;
}

bool copyFolderAt(int fromDir, const char* fromName, int toDir, const char* toName,
                  const struct stat& st, const TreeCopy& how) {
  const mode_t mode = st.st_mode & 0777;
  // With exactModes the folder stays 0700 until its contents are in; a mode such as 0555 set at
  // once would keep an ordinary owner from creating entries in it.
  if (::mkdirat(toDir, toName, how.exactModes ? 0700 : mode) != 0) return false;
  const int from = ::openat(fromDir, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int to = ::openat(toDir, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool ok = from >= 0 && to >= 0 && copyTreeAt(from, to, how) &&
                  (!how.exactModes || fchmod(to, mode) == 0);
  closeQuietly(from);
  closeQuietly(to);
  return ok;
}

// One entry of any kind; `st` is what the source's listing found at its name.
bool copyEntryAt(int fromDir, const char* fromName, int toDir, const char* toName,
                 const struct stat& st, const TreeCopy& how) {
  if (S_ISDIR(st.st_mode)) return copyFolderAt(fromDir, fromName, toDir, toName, st, how);
  if (S_ISREG(st.st_mode)) return copyFileAt(fromDir, fromName, toDir, toName, st, how);
  if (S_ISLNK(st.st_mode)) return copyLinkAt(fromDir, fromName, toDir, toName, st);
  if (how.skipSpecialFiles) {
    if (how.skipped) how.skipped(fromName);
    return true;
  }
  errno = EINVAL;
  return false;
}

// The folder and last component of `path`, trailing slashes aside.
bool splitPath(std::string path, std::string& folder, std::string& name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "a/b" gives "a" and "b", "b" gives "." and "b", "/b" gives "/" and "b"; "/" leaves the name
  // empty and is refused.
  const size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name.empty();
}

}  // namespace

bool copyTreeAt(int from, int to, const TreeCopy& how) {
  // closedir also closes the descriptor under the listing, so it gets a duplicate and `from` stays
  // open for fstatat and the caller.
  DIR* listing = ::fdopendir(fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (!listing) return false;
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    // The same `how` goes down the tree, so these names are skipped at every depth; the item given
    // to copyItem is not tested against them.
    if (std::find(how.skipNames.begin(), how.skipNames.end(), name) != how.skipNames.end())
      continue;
    struct stat st;
    ok = ::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         copyEntryAt(from, name, to, name, st, how);
    // A failure deep in the tree is reported at each level on the way up: first the entry, then
    // the folders around it, each by its last component.
    if (!ok && how.failed) how.failed(name, errno);
  }
  const int error = errno;
  ::closedir(listing);
  if (!ok) errno = error;
  return ok;
}

bool copyItem(const std::string& from, const std::string& to, const TreeCopy& how) {
  std::string fromFolder, fromName, toFolder, toName;
  if (!splitPath(from, fromFolder, fromName) || !splitPath(to, toFolder, toName)) {
    errno = EINVAL;
    return false;
  }
  const int source = ::open(fromFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int destination =
      source < 0 ? -1 : ::open(toFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  // Links within the parent paths are followed, but a link as the last component is copied as a
  // link.
  const bool ok = destination >= 0 &&
                  ::fstatat(source, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  copyEntryAt(source, fromName.c_str(), destination, toName.c_str(), st, how);
  closeQuietly(source);
  closeQuietly(destination);
  return ok;
}

}  // namespace trell
