#include "platform/special_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

int openFolderBelow(const std::string& base, const std::string& relative) {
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
      next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int saved = errno;
    close(dir);
    errno = saved;
    dir = next;
  }
  return dir;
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
      size_t pos = user.home.find_last_of('/');
      if (pos != std::string::npos && pos > 0 && !makeSystemFolders(user.home.substr(0, pos), 0755))
        return false;
      if (mkdir(user.home.c_str(), 0755) != 0 && errno != EEXIST) return false;
      if (forOther && lchown(user.home.c_str(), user.uid, user.gid) != 0) return false;
    }
    if (!makeFolderChain(user.home, relative, 0700, forOther, user.uid, user.gid)) return false;
  }
  out = path;
  return true;
}

}  // namespace platform
