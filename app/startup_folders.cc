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

// "<GUID>-xxxxxx": the GUID in upper case, then mkdtemp's six characters; with a leading dot
// while the folder is being made.
bool isWorkFolderName(const char* name, bool& making) {
  making = name[0] == '.';
  if (making) ++name;
  if (std::strlen(name) != 43 || name[36] != '-') return false;
  for (int i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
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

bool createUniqueTempFolder(std::string& path) {
  std::string tmp = platform::underRoot("/tmp");
  if (!platform::rootPrefix().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
  }
  removeStaleWorkFolders(tmp);
  std::string uuid;
  createUUIDString(uuid);
  // mkdtemp makes the folder exclusively with mode 0700: nobody can have planted it. It is made
  // under a hidden name and locked before it takes its own, so that no sweep by another run
  // can take it for a killed run's.
  std::string name = tmp + "/." + uuid + "-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return false;
  const std::string making = buffer.data();
  const std::string final = tmp + "/" + making.substr(tmp.size() + 2);
  // Held (never closed) for the life of the process; not inherited by the programs it starts.
  const int lock = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0 ||
      renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    if (lock >= 0) ::close(lock);
    ::rmdir(making.c_str());
    return false;
  }
  path = final;
  return true;
}

bool getLaunchAgentsFolderPath(std::string& path) {
  path = platform::underRoot("/etc/xdg/autostart") + "/";
  return true;
}
