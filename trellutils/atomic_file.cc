/*
 * Fills a temporary file next to the target and renames it into place. The order is open or
 * openAt, then write, then commit; discard returns the writer to its idle state from any point,
 * and opening again starts with it. A non-empty temp means a file is still there to remove, and
 * folderFd is the folder in which it is created, renamed and unlinked, so the folder's path is not
 * looked up again.
 */
#include "trellutils/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "trellutils/fd_io.h"
#include "trellutils/guarded_open.h"

namespace trell {

namespace {

// Six letters or digits, as mkstemp makes them: a name nobody can make first on purpose.
std::string randomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, hence the loop.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  std::string suffix = ".";
  // The - 1 leaves out the terminating NUL, giving 62 characters: byte 200 picks index 14, 'O'.
  for (unsigned char b : bytes) suffix += kLetters[b % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

bool AtomicFileWriter::fail() {
  // Saved first, because the close and unlinkat calls in discard can change errno.
  lastError = errno;
  discard();
  return false;
}

bool AtomicFileWriter::open(const std::string& path) {
  discard();
  if (path.empty()) {
    lastError = ENOENT;
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folderPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    lastError = errno;
    return false;
  }
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const bool ok = openAt(folder, path.substr(slash + 1), 0644);
  ::close(folder);
  return ok;
}

bool AtomicFileWriter::openAt(int folder, const std::string& name, mode_t mode,
                              std::optional<std::pair<uid_t, gid_t>> owner) {
  discard();
  // A duplicate of its own, so the caller may close folder as soon as this returns.
  folderFd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (folderFd < 0) return fail();
  GuardedOpen how;
  how.access = O_WRONLY;
  how.createOnly = true;
  how.mode = mode;
  how.handTo = owner;
  // A name taken (by chance, or by whoever can write the folder) only costs another try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = name + randomSuffix();
    GuardedFile file;
    if (openGuardedAt(folderFd, candidate, how, file)) {
      fd = file.fd;
      temp = candidate;
      target = name;
      return true;
    }
    // fail() reads errno, so the opener's error is put there.
    errno = file.error;
    if (file.error != EEXIST) break;
  }
  return fail();
}

bool AtomicFileWriter::write(const void* data, size_t size) {
  if (fd < 0) return false;
  if (fdio::writeAll(fd, data, size)) return true;
  lastError = errno;
  return false;
}

bool AtomicFileWriter::commit() {
  if (fd < 0) return false;
  const int file = fd;
  // Given up before the close below, so that discard cannot close the same number twice.
  fd = -1;
  // Data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  bool ok = fsync(file) == 0;
  if (!ok) lastError = errno;
  if (::close(file) != 0 && ok) {
    lastError = errno;
    ok = false;
  }
  if (ok && renameat(folderFd, temp.c_str(), folderFd, target.c_str()) != 0) {
    lastError = errno;
    ok = false;
  }
  // After the rename the temporary name is gone; clearing it keeps discard from unlinking. After a
  // failure it stays set and discard removes the file.
  if (ok) temp.clear();
  discard();
  return ok;
}

void AtomicFileWriter::discard() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!temp.empty() && folderFd >= 0) unlinkat(folderFd, temp.c_str(), 0);
  temp.clear();
  if (folderFd >= 0) ::close(folderFd);
  folderFd = -1;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
  AtomicFileWriter writer;
  if (writer.open(path) && writer.write(bytes.data(), bytes.size()) && writer.commit()) return true;
  writer.discard();
  // Set after discard, whose own calls may overwrite errno.
  errno = writer.error();
  return false;
}

}  // namespace trell
