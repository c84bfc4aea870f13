#include "kvs/native_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvs/kvs_logger.h"
#include "platform/console_user.h"
#include "platform/root_prefix.h"
#include "platform/special_folders.h"

namespace kvs {
namespace {

constexpr const char* kUtilsTag = "Native-Utils";

// A symbolic link is trusted only when root or we ourselves own it; anything else in the path
// may have been planted by another user to redirect what we create.
bool pathHasForeignLink(const std::string& path) {
  uid_t self = geteuid();
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) return false;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != self) return true;
  }
  return false;
}

bool adopt(int fd, uid_t owner, gid_t group, mode_t mode) {
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      fchown(fd, owner, group) != 0) {
    return false;
  }
  return fchmod(fd, mode) == 0;
}

}  // namespace

bool utilNativeStringToString(const NativeString& native, std::string& out) {
  out = native;
  return true;
}

bool utilStringToNativeString(const char* text, NativeString& out) {
  if (!text) return false;
  out = text;
  return true;
}

bool utilIntToString(int value, std::string& out) {
  out = std::to_string(value);
  return true;
}

bool utilCreateDirectoryPath(const char* path, uid_t owner, gid_t group, mode_t mode) {
  if (!path || !*path) return false;
  mode &= 0775;  // never world-writable, never special bits
  std::string full(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (pathHasForeignLink(full)) return false;

  // Deepest existing ancestor, then the components still to create.
  std::string base = full;
  std::vector<std::string> missing;
  struct stat st;
  while (lstat(base.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    size_t slash = base.find_last_of('/');
    if (slash == std::string::npos) {
      missing.insert(missing.begin(), base);
      base = ".";
      break;
    }
    missing.insert(missing.begin(), base.substr(slash + 1));
    base = slash == 0 ? "/" : base.substr(0, slash);
  }
  bool givesAway = owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1);
  // Handing folders to another user means we run privileged in that user's tree: from here on
  // nothing may be followed unless it is a link that root owns.
  int noFollow = 0;
  if (givesAway && !(lstat(base.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == 0)) {
    noFollow = O_NOFOLLOW;
  }
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
  if (fd < 0) return false;
  if (missing.empty()) {
    // The path existed: hand it over only when asked, as a real folder.
    bool ok = !givesAway || adopt(fd, owner, group, mode);
    ::close(fd);
    return ok;
  }
  for (const std::string& name : missing) {
    if (name.empty() || name == "." || name == "..") {
      ::close(fd);
      return false;
    }
    if (mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) {
      ::close(fd);
      return false;
    }
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (child < 0) return false;
    if (!adopt(child, owner, group, mode)) {
      ::close(child);
      return false;
    }
    fd = child;
  }
  ::close(fd);
  return true;
}

bool utilIsRegularFileAtPath(const char* path) {
  if (!path) return false;
  struct stat st;
  return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool utilDeleteFileIfExitsAtPath(const char* path) {
  if (!utilIsRegularFileAtPath(path)) return true;
  if (unlink(path) != 0 && errno != ENOENT) {
    Logger::instance().log60(kUtilsTag, "Error in utilDeleteFileIfExitsAtPath %s. error %s", path,
                             std::strerror(errno));
    return false;
  }
  return true;
}

bool utilEncodeDataInBase64(const unsigned char* data, size_t length, std::string& out) {
  if (!data || length == 0) {
    Logger::instance().log30(kUtilsTag, "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < length) {
    unsigned v = data[i] << 16;
    if (i + 1 < length) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return true;
}

bool utilGetUserHomeFolder(std::string& out) {
  platform::ConsoleUser self;
  if (!platform::lookUpUser(geteuid(), self)) return false;
  out = self.home;
  return true;
}

bool utilGetUserAppDataFolder(std::string& out) {
  // The process's own user: the same user whose name enters the store keys.
  platform::ConsoleUser self;
  if (!platform::lookUpUser(geteuid(), self)) {
    Logger::instance().log40(kUtilsTag,
                             "Failed in finding location information  in "
                             "utilGetUserAppDataFolder error:%d",
                             ENOENT);
    return false;
  }
  std::string folder;
  if (!platform::findFolder(platform::FolderDomain::User, platform::FolderKind::ApplicationSupport,
                            self, true, folder)) {
    Logger::instance().log40(kUtilsTag,
                             "Failed in finding location information  in "
                             "utilGetUserAppDataFolder error:%d",
                             errno);
    return false;
  }
  if (folder.size() >= 1024) {
    Logger::instance().log40(
        kUtilsTag, "Failed in path conversion in utilGetUserAppDataFolder error:%d", ENAMETOOLONG);
    return false;
  }
  out = folder;
  return true;
}

bool utilGetConsoleUserIds(uid_t& uid, gid_t& gid) {
  platform::ConsoleUser user;
  if (!platform::consoleUser(user)) return false;
  uid = user.uid;
  gid = user.gid;
  return true;
}

bool utilGetConsoleUserHomeFolder(std::string& out) {
  platform::ConsoleUser user;
  if (!platform::consoleUser(user)) return false;
  out = user.home;
  return true;
}

bool utilCreateConsoleUserLogsFolder() {
  // The folder the log file target picks for an empty folder, made as the console user, never
  // through a link planted in that user's home.
  platform::ConsoleUser user;
  std::string folder;
  return platform::consoleUser(user) &&
         platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Logs, user, true,
                              folder);
}

bool utilGetTovinAppDataFolder(std::string& out) {
  std::string folder;
  if (!platform::findFolder(platform::FolderDomain::Local, platform::FolderKind::ApplicationSupport,
                            platform::ConsoleUser(), false, folder)) {
    return false;
  }
  out = folder + "/Tovin";
  return true;
}

bool utilRemoveLastPathComponent(std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  if (slash == 0) {
    if (path.size() == 1) return false;
    path = "/";
    return true;
  }
  path.resize(slash);
  return true;
}

int setFileAttributesToDefault(const char* path) {
  if (!path || !*path) {
    Logger::instance().log30("KVS", "Invalid arguments to setFileAttributesToDefault");
    return -1;
  }
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    Logger::instance().log30("KVS", "File Path :%s does not exist", path);
    return 0;
  }
  // Through a descriptor opened without following links: a link swapped in after the check
  // must not make us change the mode of its target.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = EINVAL;
    } else if (fchmod(fd, 0600) != 0) {
      err = errno;
    }
    ::close(fd);
  }
  if (err != 0) {
    Logger::instance().log30("KVS", "Failed to set default attributes for File :%s error:%d ", path,
                             err);
    return -1;
  }
  return 0;
}

}  // namespace kvs
