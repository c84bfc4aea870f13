#include "platform/special_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/root_prefix.h"

namespace platform {

namespace {

struct Place {
  FolderDomain domain;
  FolderKind kind;
  const char* path;  // absolute for local, relative to the home for user
};

constexpr Place kPlaces[] = {
    {FolderDomain::Local, FolderKind::Applications, "/opt"},
    {FolderDomain::Local, FolderKind::ApplicationSupport, "/var/lib"},
    {FolderDomain::Local, FolderKind::SharedData, "/var/local"},
    {FolderDomain::Local, FolderKind::Preferences, "/etc"},
    {FolderDomain::Local, FolderKind::Utilities, "/opt/Utilities"},
    {FolderDomain::User, FolderKind::Home, ""},
    {FolderDomain::User, FolderKind::Documents, "Documents"},
    {FolderDomain::User, FolderKind::ApplicationSupport, ".local/share"},
    {FolderDomain::User, FolderKind::Preferences, ".config"},
    {FolderDomain::User, FolderKind::Logs, ".local/state/log"},
};

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p for folders of the system (or of a test root), following what exists.
bool makeSystemFolders(const std::string& path, mode_t mode) {
  if (path.empty() || isFolder(path)) return !path.empty();
  size_t pos = path.find_last_of('/');
  if (pos != std::string::npos && pos > 0 && !makeSystemFolders(path.substr(0, pos), mode)) {
    return false;
  }
  return mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && isFolder(path));
}

}  // namespace

bool userFolderRelative(FolderKind kind, std::string& out) {
  for (const Place& p : kPlaces) {
    if (p.domain == FolderDomain::User && p.kind == kind) {
      out = p.path;
      return true;
    }
  }
  return false;
}

namespace {

// Walks `relative` from `base`, one component at a time through `step` (which opens it from its
// parent's descriptor): no component may be ".." and none is reached through a link.
template <typename Step>
int walkBelow(const std::string& base, const std::string& relative, Step step) {
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (dir >= 0 && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    int next = -1;
    if (part == "..") {
      errno = EINVAL;
    } else {
      next = step(dir, part);
    }
    const int saved = errno;
    close(dir);
    errno = saved;
    dir = next;
  }
  return dir;
}

}  // namespace

int openFolderBelow(const std::string& base, const std::string& relative) {
  return walkBelow(base, relative, [](int dir, const std::string& part) {
    return openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
}

bool makeFolderChain(const std::string& base, const std::string& relative, mode_t mode,
                     bool chownTo, uid_t uid, gid_t gid) {
  int nofollow = chownTo ? O_NOFOLLOW : 0;
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  size_t start = 0;
  bool ok = true;
  while (ok && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ok = false;
      break;
    }
    bool made = mkdirat(dir, part.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
      ok = false;
      break;
    }
    int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (next < 0) {
      ok = false;
      break;
    }
    // Handing over through the descriptor: a link swapped in after mkdirat cannot redirect it.
    if (made && chownTo && fchown(next, uid, gid) != 0) ok = false;
    close(dir);
    dir = next;
  }
  close(dir);
  return ok;
}

int openUserFolder(const ConsoleUser& user, const std::string& relative, mode_t mode, bool create) {
  if (user.home.empty()) {
    errno = ENOENT;
    return -1;
  }
  const bool forOther = geteuid() != user.uid;
  return walkBelow(user.home, relative, [&](int dir, const std::string& part) {
    const bool made = create && mkdirat(dir, part.c_str(), mode) == 0;
    int next = -1;
    if (made || !create || errno == EEXIST)
      next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Handed over through the descriptor: a link swapped in after mkdirat cannot redirect it.
    if (next >= 0 && made && forOther && fchown(next, user.uid, user.gid) != 0) {
      close(next);
      next = -1;
    }
    return next;
  });
}

namespace {

// One folder of a chain root relies on. `mayBeSticky`: others may add entries of their own but
// not touch root's.
bool rootOnly(const std::string& path, bool mayBeSticky, std::string& why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != 0) {
    why = path + " is not owned by root";
    return false;
  }
  if (S_ISLNK(st.st_mode)) return true;  // the link's target is walked as well
  if (!S_ISDIR(st.st_mode)) {
    why = path + " is not a folder";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(mayBeSticky && (st.st_mode & S_ISVTX))) {
    why = path + " is writable by others";
    return false;
  }
  return true;
}

// Every folder from "/" down to path, the last one with no sticky allowance.
bool rootOnlyWalk(const std::string& path, std::string& why) {
  if (!rootOnly("/", path == "/" ? false : true, why)) return false;
  size_t pos = 0;
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    if (!rootOnly(path.substr(0, pos), true, why)) return false;
  }
  return path == "/" || rootOnly(path, false, why);
}

}  // namespace

bool rootOnlyFolderChain(const std::string& folder, std::string& why) {
  if (folder.empty() || folder[0] != '/') {
    why = "not an absolute path: " + folder;
    return false;
  }
  std::string existing = folder;
  while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
  struct stat st;
  while (existing.size() > 1 && lstat(existing.c_str(), &st) != 0 && errno == ENOENT) {
    existing = existing.substr(0, std::max<size_t>(existing.find_last_of('/'), 1));
  }
  if (!rootOnlyWalk(existing, why)) return false;
  char real[PATH_MAX];
  if (!realpath(existing.c_str(), real)) {
    why = existing + ": " + std::strerror(errno);
    return false;
  }
  return rootOnlyWalk(real, why);
}

bool findFolder(FolderDomain domain, FolderKind kind, const ConsoleUser& user, bool create,
                std::string& out) {
  const Place* place = nullptr;
  for (const Place& p : kPlaces) {
    if (p.domain == domain && p.kind == kind) place = &p;
  }
  if (!place) return false;
  if (domain == FolderDomain::Local) {
    std::string path = underRoot(place->path);
    if (!isFolder(path) && !(create && makeSystemFolders(path, 0755))) return false;
    out = path;
    return true;
  }
  if (user.home.empty()) return false;
  std::string relative = place->path;
  std::string path = relative.empty() ? user.home : user.home + "/" + relative;
  if (!isFolder(path)) {
    if (!create) return false;
    bool forOther = geteuid() != user.uid;
    if (!isFolder(user.home)) {
      // Another user's missing home stays missing: a system account's is absent on purpose, and
      // one root made would be a folder that account owns.
      if (forOther) {
        errno = ENOENT;
        return false;
      }
      size_t pos = user.home.find_last_of('/');
      if (pos != std::string::npos && pos > 0 && !makeSystemFolders(user.home.substr(0, pos), 0755))
        return false;
      if (mkdir(user.home.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (!makeFolderChain(user.home, relative, 0700, forOther, user.uid, user.gid)) return false;
  }
  out = path;
  return true;
}

}  // namespace platform
