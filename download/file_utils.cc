/*
 * Wraps POSIX and std::filesystem calls for files, folders, free space and home folders, and adds
 * small number and text helpers. The functions keep no state between calls. extendFile relies on
 * deleteFile for its cleanup and on the retry policy to name an unclear cause, while
 * hasEnoughDiskSpace consults getQuotaSize before it measures the volume. The home lookups fall
 * back in steps, from the console user to the effective user's password entry and then to the HOME
 * variable.
 */
#include "download/file_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "download/dle_records.h"
#include "download/engine_logger.h"
#include "download/retry_policy.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "trellutils/atomic_file.h"

namespace dle {

namespace fs = std::filesystem;

namespace {

// The strings of the entry live in buffer, so the folder is copied into home before buffer goes
// away. sysconf gives -1 when it knows no limit, and 16384 bytes are used then. A missing entry or
// an empty folder returns false and leaves home as it was.
bool homeOf(uid_t uid, std::string& home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    home = found->pw_dir;
    return true;
  }
  return false;
}

}  // namespace

bool createLocalFile(const std::string& path, int& error) {
  // O_TRUNC empties a file that already exists. O_NOFOLLOW makes the open fail if the last path
  // component is a symbolic link, so the link's target is not emptied.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    getEngineLogger()->error("", "Error creating local file. Error code: %d - message: %s", errno,
                             strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

bool extendFile(const std::string& path, int& error, uint64_t size) {
  // Without O_CREAT the file must already exist.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved first, because close and the cleanup below may overwrite errno.
    int saved = errno;
    ::close(fd);
    // A named cause is passed on; anything else is judged by the room left on the volume.
    if (saved == ENOSPC || saved == EDQUOT || saved == EACCES || saved == EPERM || saved == EROFS) {
      error = saved;
    } else {
      error = RetryPolicy::classifyDiskError(path, size);
    }
    // The cleanup's own error goes into a throwaway variable, so the caller still learns why the
    // resize failed.
    int ignored = 0;
    deleteFile(path, ignored);
    return false;
  }
  ::close(fd);
  return true;
}

bool deleteFile(const std::string& path, int& error) {
  if (path.empty()) {
    getEngineLogger()->warn("", "deleteFile : invalid filePath to delete");
    error = ERROR_BAD_PATH_NAME;
    return false;
  }
  getEngineLogger()->trace("deleteFile : going to delete filePath - %s", path.c_str());
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link is still found and removed. A path
  // that does not exist counts as deleted.
  if (lstat(path.c_str(), &st) != 0) {
    getEngineLogger()->trace("File does not exist!");
    return true;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    error = ec.value();
    getEngineLogger()->error("", "deleteFile : failed to delete %s - %s", path.c_str(),
                             ec.message().c_str());
    return false;
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0) return true;
  getEngineLogger()->trace("File does not exist at %s", path.c_str());
  return false;
}

bool directoryExists(const std::string& path) {
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0) return true;
  getEngineLogger()->trace("Unable to detect directory existence for %s", path.c_str());
  return false;
}

bool createDirectory(const std::string& path, int& error) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // Judged by ec and not by the return value, since create_directories also returns false when the
  // folder was already there.
  if (ec) {
    error = ec.value();
    return false;
  }
  return true;
}

bool removeDirectory(const std::string& path, int& error) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    error = ec.value();
    getEngineLogger()->error("", "removeDirectory : failed to remove %s. Error %d (%s) - %s",
                             path.c_str(), ec.value(), ec.category().name(), ec.message().c_str());
    return false;
  }
  return true;
}

bool renameFile(const std::string& to, const std::string& from, int& error) {
  if (to.empty() || from.empty()) {
    getEngineLogger()->warn("", "invalid params for renameFile");
    return false;
  }
  // Moving never replaces an existing file, as the move this stands for.
  struct stat st {};
  // lstat also finds a dangling link at the destination, which rename would silently replace.
  if (lstat(to.c_str(), &st) == 0) {
    error = EEXIST;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    error = errno;
  } else {
    return true;
  }
  getEngineLogger()->error(
      "", "Failed to rename the file from %s to %s. Error is %d and error domain is %s",
      from.c_str(), to.c_str(), error, "POSIX");
  return false;
  return true;
}

bool writeDataToFile(const std::string& path, const std::string& bytes) {
  return trell::writeFileAtomically(path, bytes);
}

int getQuotaSize(const std::string& path, uint64_t& available) {
  (void)path;
  if (geteuid() == 0 || getuid() == 0) return 0;
  available = 0;
  // Linux quotas are queried per block device, which a download folder does not name; the
  // volume's free space (statvfs) already reflects what a quota-limited user may use.
  return 0;
}

bool hasEnoughDiskSpace(const std::string& path, uint64_t needed, bool& flag) {
  flag = false;
  uint64_t available = 0;
  int quota = getQuotaSize(path, available);
  if (quota == 1) {
    getEngineLogger()->trace("availableQuotaSize ... %" PRIu64, available);
    if (needed >= available) return false;
  } else if (quota == -1) {
    getEngineLogger()->error("", "Error util_GetQuotaSize got error.");
    return false;
  }
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  // Blocks open to unprivileged users times the fragment size, widened to 64 bits before
  // multiplying. 1000 blocks of 4096 bytes give 4096000: needing 4095999 bytes passes, needing
  // 4096000 does not, as the test below is strict.
  uint64_t freeSpace = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  getEngineLogger()->trace("freeDiskSpace ... %" PRIu64, freeSpace);
  flag = needed < freeSpace;
  return flag;
}

// Accepts decimal digits only; a sign or a blank fails and leaves value at 0. Length 0 succeeds
// with 0. The overflow test runs before the multiplication: after 1844674407370955161 a digit 5
// gives the largest 64-bit number and passes, a digit 6 fails.
bool parseUnsigned64(const char* text, size_t length, uint64_t& value) {
  value = 0;
  if (!text) return length == 0;
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      value = 0;
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // An overflowing number is no number: it would wrap into a plausible small value.
    if (result > (UINT64_MAX - digit) / 10) {
      value = 0;
      return false;
    }
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

void formatUnsigned64(uint64_t value, std::string& text) {
  // The largest value has 20 digits, so the text and its terminator fit.
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  text = buffer;
}

// atoi stops at the first character that is no digit, so 12ab gives 12; text without a leading
// number gives 0, as null does.
void parseInt(const char* text, int& value) { value = text ? atoi(text) : 0; }

size_t textLength(const char* text) { return text ? strlen(text) : 0; }

bool copyText(const std::string& source, std::string& destination) {
  destination = source;
  return true;
}

// The const argument is the source in both overloads, whatever its place. A call with two
// non-const strings is ambiguous and does not compile.
bool copyText(std::string& destination, const std::string& source) {
  destination = source;
  return true;
}

void currentUserHomeFolder(std::string& path) {
  std::string home;
  if (!homeOf(geteuid(), home)) {
    const char* env = getenv("HOME");
    home = env ? env : "";
  }
  // An unknown home stays an empty path instead of turning into the root prefix itself.
  path = home.empty() ? std::string() : platform::underRoot(home);
}

bool consoleUserHomeFolder(std::string& path) {
  platform::ConsoleUser user;
  // When the console user is the effective user, or none is found, the lookup for the current user
  // answers instead.
  if (platform::consoleUser(user) && user.uid != geteuid()) {
    path = user.home;
    return true;
  }
  currentUserHomeFolder(path);
  return true;
}

}  // namespace dle
