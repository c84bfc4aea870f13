#include "app/startup_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/root_prefix.h"
#include "trellutils/file_utils.h"
#include "trellutils/string_utils.h"

trell::Logger* qarUtilsLogger() {
  static trell::Logger logger("Qar", "", "Download", "Qar", "QarUtils");
  return &logger;
}

bool fileExistsAtPath(const char* path) {
  if (!path) return false;
  struct stat st;
  return stat(path, &st) == 0;
}

namespace {

bool utilitiesFolderWith(const char* suffix, std::string& path) {
  std::string base;
  trell::FileUtils::FindFolder(trell::FileUtils::kLocalDomain,
                               trell::FileUtils::kUtilitiesFolderType, base);
  path = base + suffix;
  return true;
}

}  // namespace

bool getLarkspanFolderPath(std::string& path) {
  return utilitiesFolderWith("/Tovin Larkspan", path);
}

bool getNimbrelFolderPath(std::string& path) { return utilitiesFolderWith("/Tovin Nimbrel", path); }

bool getTempFolderPath(std::string& path) {
  path = platform::underRoot("/tmp") + "/";
  return true;
}

bool assignCString(const char* text, std::string& out) {
  out = text ? text : "";
  return true;
}

bool removeFileAtPath(const std::string& path, int& errorCode) {
  if (path.empty()) errorCode = -80;
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return true;
  std::error_code ec;
  // remove_all deletes a link itself, never what it points to.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    errorCode = ec.value();
    return false;
  }
  return true;
}

bool createUUIDString(std::string& text) { return trell::StringUtils::CreateUUIDString(text); }

void* createAutoreleasePool() { return nullptr; }

void releaseObject(void*) {}

namespace {

// Whether `text` starts with a GUID as our runs write them: upper case, with its four dashes.
bool startsWithGuid(const char* text) {
  for (int i = 0; i < 36; ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// "<GUID>-xxxxxx": the GUID, then mkdtemp's six characters; with a leading dot while the
// folder is being made.
bool isWorkFolderName(const char* name, bool& making) {
  making = name[0] == '.';
  if (making) ++name;
  if (std::strlen(name) != 43 || name[36] != '-' || !startsWithGuid(name)) return false;
  for (int i = 37; i < 43; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// A folder still being made is left alone for this long: it is renamed within moments.
constexpr time_t kMakingGrace = 60;

}  // namespace

int removeStaleWorkFolders(const std::string& tmp) {
  // Only root's own runs are swept: root owns what they made, and nobody else may remove it.
  if (geteuid() != 0) return 0;
  const int parent = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return 0;
  std::vector<std::string> stale;
  if (DIR* dir = fdopendir(::dup(parent))) {
    while (dirent* e = readdir(dir)) {
      bool making = false;
      if (!isWorkFolderName(e->d_name, making)) continue;
      struct stat st;
      // Never through a link, and never a folder of someone else's.
      if (fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != 0)
        continue;
      if (making && std::time(nullptr) - st.st_mtime < kMakingGrace) continue;
      const int fd = ::openat(parent, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // A live run holds the lock on its folder for as long as it runs.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(e->d_name);
      ::close(fd);
    }
    closedir(dir);
  }
  ::close(parent);
  int removed = 0;
  for (const std::string& name : stale) {
    std::error_code ec;
    // remove_all deletes links themselves, never what they point to.
    std::filesystem::remove_all(tmp + "/" + name, ec);
    if (ec) {
      qarUtilsLogger()->warn("", "Could not remove the work folder %s of an earlier run: %s",
                             name.c_str(), ec.message().c_str());
    } else {
      qarUtilsLogger()->info("Removed the work folder %s of an earlier run", name.c_str());
      ++removed;
    }
  }
  return removed;
}

namespace {

// "<GUID>_IN" and "<GUID>_OUT": the pipe pairs of root's runs and their helpers. Answers the
// GUID part.
bool isBridgePipeName(const std::string& name, std::string& stem) {
  const size_t underscore = name.rfind('_');
  if (underscore != 36) return false;
  const std::string end = name.substr(underscore);
  if ((end != "_IN" && end != "_OUT") || !startsWithGuid(name.c_str())) return false;
  stem = name.substr(0, underscore);
  return true;
}

using FileId = std::pair<dev_t, ino_t>;

// The files that any process of the machine holds open, among `wanted`.
std::set<FileId> heldOpen(const std::set<FileId>& wanted) {
  std::set<FileId> held;
  DIR* proc = opendir("/proc");
  if (!proc) return held;
  while (dirent* p = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) continue;
    while (dirent* f = readdir(dir)) {
      struct stat st;
      if (f->d_name[0] == '.' || fstatat(dirfd(dir), f->d_name, &st, 0) != 0) continue;
      const FileId id{st.st_dev, st.st_ino};
      if (wanted.count(id)) held.insert(id);
    }
    closedir(dir);
  }
  closedir(proc);
  return held;
}

}  // namespace

int removeStaleBridgePipes(const std::string& folder) {
  // Only root's own pipes: nobody else's are ours to judge.
  if (geteuid() != 0) return 0;
  const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return 0;
  std::map<std::string, std::vector<std::pair<std::string, FileId>>> pairs;
  std::set<FileId> found;
  if (DIR* dir = fdopendir(::dup(parent))) {
    while (dirent* e = readdir(dir)) {
      std::string stem;
      struct stat st;
      if (!isBridgePipeName(e->d_name, stem) ||
          fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode) ||
          st.st_uid != 0)
        continue;
      pairs[stem].push_back({e->d_name, {st.st_dev, st.st_ino}});
      found.insert({st.st_dev, st.st_ino});
    }
    closedir(dir);
  }
  int removed = 0;
  // A pair one side of which a live process holds open is in use: its run is waiting for the
  // other side.
  const std::set<FileId> inUse = found.empty() ? std::set<FileId>() : heldOpen(found);
  for (const auto& [stem, pipes] : pairs) {
    bool used = false;
    for (const auto& pipe : pipes) used = used || inUse.count(pipe.second) != 0;
    if (used) continue;
    for (const auto& [name, id] : pipes) {
      struct stat st;
      // Still the very FIFO judged above.
      if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          FileId{st.st_dev, st.st_ino} != id || unlinkat(parent, name.c_str(), 0) != 0)
        continue;
      qarUtilsLogger()->info("Removed the pipe %s of an earlier run", name.c_str());
      ++removed;
    }
  }
  ::close(parent);
  return removed;
}

bool createUniqueTempFolder(std::string& path) {
  std::string tmp = platform::underRoot("/tmp");
  if (!platform::rootPrefix().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
  }
  std::string uuid;
  createUUIDString(uuid);
  // The lock is held (never closed) for the life of the process.
  int lock = -1;
  return trell::FileUtils::CreateLockedWorkFolder(tmp, uuid, path, lock);
}

bool getLaunchAgentsFolderPath(std::string& path) {
  path = platform::underRoot("/etc/xdg/autostart") + "/";
  return true;
}
