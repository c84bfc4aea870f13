/*
 * Unpacks a zip archive, read through minizip, into a folder. ExtractAll first checks the sizes
 * the archive declares against the limit and the free space, then hands each entry in archive
 * order to ExtractEntry, which works on whatever entry the archive cursor stands at. Paths below
 * the destination are walked folder by folder on descriptors without following links, and file
 * data goes to a temporary name first. Symbolic links are gathered in `pendingLinks` and made
 * after the last entry, so that no entry is written through one. `written`, `unpackedBytes` and
 * `overCap` carry state from entry to entry, so that passing the size limit can undo the run.
 */
#include "trellutils/unzip_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/root_prefix.h"
#include "trellutils/apple_double.h"
#include "trellutils/fd_io.h"

namespace trell {

namespace {

// Twenty tries have nineteen pauses of 100000 microseconds between them, so a lasting failure
// costs about 1.9 seconds.
constexpr int kAttempts = 20;
constexpr useconds_t kRetryPause = 100000;
constexpr size_t kChunk = 0x10000;
// A target of exactly 4096 bytes still passes; one byte more fails the entry.
constexpr size_t kMaxLinkTarget = 4096;
// The type bits of a Unix mode: for a link with mode 0120777 (0xA1FF) the mask leaves 0xA000.
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeLink = 0xA000;
const char kMacosxPrefix[] = "__MACOSX/";

std::string errorText(int err) { return std::strerror(err); }

// Zero is what an entry without Unix attributes yields; setting it would leave a file nobody may
// open by its mode. All ones is -1 turned unsigned.
bool modeApplies(uint32_t mode) { return mode != 0 && mode != 0xFFFFFFFFu; }

// What root unpacks ends up in an installation: nothing from an archive stays writable by
// group or others there.
uint32_t narrowed(uint32_t mode) { return geteuid() == 0 ? mode & ~022u : mode; }

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  // Two owners of one descriptor would close its number twice, and the second close could hit a
  // file opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // The old descriptor is closed before the new one is taken, so never pass in the one already
  // held.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Hands over ownership: from here on the caller must close the descriptor, and the destructor
  // does nothing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }

 private:
  int fd;
};

// Splits at '/' and drops empty and "." parts, so "a//./b/" gives "a" and "b", and an empty string
// gives no parts. A ".." part is kept, because isSafeEntryName has to see it.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    std::string part = relative.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

// Entry names come from the archive: they must stay below the destination.
bool isSafeEntryName(const std::string& name) {
  // Has to be tested on the raw name: components() drops the empty part before a leading slash.
  if (!name.empty() && name[0] == '/') return false;
  for (const std::string& part : components(name)) {
    if (part == "..") return false;
  }
  return true;
}

// `name` must be a single component. O_NOFOLLOW guards just the last part of a path, so a name
// with a slash in it could still pass through a link.
int openFolderAt(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Eight letters or digits from a generator kept per thread, so that threads share no state. Names
// can repeat; callers create with O_EXCL and try again on EEXIST.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // `sizeof` counts the closing NUL, hence the minus one: the index runs from 0 to 61.
  for (int i = 0; i < 8; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

UnzipHandler::UnzipHandler(const char* zipPath)
    : archive(nullptr),
      progress{0, 0, nullptr, nullptr, 0},
      progressCallback(DefaultProgressCallback),
      defaultDestination{},
      password(nullptr),
      logger(nullptr),
      useMkstemp(true) {
  // A failed open is not reported here. It leaves `archive` null, and ExtractAll, ExtractEntry and
  // GetCurrentEntryInfo then return false.
  Open(zipPath);
}

UnzipHandler::~UnzipHandler() {
  close();
  pendingLinks.clear();
}

int UnzipHandler::DefaultProgressCallback(UnzipProgress*) { return 0; }

// Can be called repeatedly: the null pointer turns later calls into no-ops, which Open, Extract
// and the destructor rely on. An entry still open is closed before the archive it belongs to.
void UnzipHandler::close() {
  if (archive) {
    unzCloseCurrentFile(archive);
    unzClose(archive);
    archive = nullptr;
  }
}

// Fills the one shared progress record and returns the callback's answer. Kind 1 comes before a
// file is written, 2 after each chunk with its byte count, 3 for a folder, link, file or companion
// that has been dealt with. `isFolder` is not touched, so callers set it beforehand. What an
// answer means is up to the call site.
int UnzipHandler::report(uint32_t kind, uint32_t bytes, const char* entryName, const char* path) {
  progress.kind = kind;
  progress.bytes = bytes;
  progress.entryName = entryName;
  progress.path = path;
  int result = progressCallback(&progress);
  // The strings belong to the caller and may be gone soon, so the record must not keep pointing at
  // them.
  progress.entryName = nullptr;
  progress.path = nullptr;
  return result;
}

bool UnzipHandler::Open(const char* zipPath) {
  close();
  if (!zipPath) return false;
  archive = unzOpen(zipPath);
  if (!archive) return false;
  std::string dest = zipPath;
  // The default destination is the archive's path without its extension: "/data/pack.zip" gives
  // "/data/pack".
  std::string::size_type dot = dest.rfind('.');
  if (dot != std::string::npos) dest.resize(dot);
  if (dest.size() > 1024) dest.resize(1024);
  // Copies the closing NUL too, so `defaultDestination` needs room for 1025 bytes.
  std::memcpy(defaultDestination, dest.c_str(), dest.size() + 1);
  return true;
}

// The archive is closed again on success and on failure, so a later ExtractAll needs a new Open.
bool UnzipHandler::Extract(const char* zipPath, const char* destination, bool junkPaths,
                           int fileMode) {
  close();
  if (!Open(zipPath)) return false;
  bool ok = ExtractAll(destination ? destination : defaultDestination, junkPaths, fileMode);
  close();
  return ok;
}

bool UnzipHandler::CreateFolder(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  // lstat does not follow a link at the end of the path, so such a link is refused even if it
  // points to a folder. That agrees with the O_NOFOLLOW opens of the destination later on.
  if (::lstat(path, &st) == 0) return S_ISDIR(st.st_mode);
  std::string p = path;
  std::string::size_type slash = p.rfind('/');
  if (slash == std::string::npos) return true;
  // mkdir makes one level only, so the parents come first, by recursion up to the nearest path
  // that exists.
  if (!CreateFolder(p.substr(0, slash).c_str())) return false;
  // For root, 0775 is narrowed to 0755; for others the umask alone may take bits away.
  if (::mkdir(path, narrowed(0775)) == 0) return true;
  // Kept at once, since logging and sleeping may change errno before it is shown.
  int err = errno;
  for (int attempt = 1; attempt < kAttempts; ++attempt) {
    utilsLog(logger, kLogTrace, "UnzipHandler", "Failed to create directory: %s with code %s", path,
             errorText(err).c_str());
    usleep(kRetryPause);
    if (::mkdir(path, narrowed(0775)) == 0) return true;
    err = errno;
  }
  utilsLog(logger, kLogWarn, "UnzipHandler",
           "Failed to create directory after %d retry attempts: %s with code %s", kAttempts, path,
           errorText(err).c_str());
  return false;
}

bool UnzipHandler::GetCurrentEntryInfo(UnzipEntryInfo& info) {
  if (!archive) return false;
  unz_file_info fileInfo;
  // One byte more than minizip is told about: a name of exactly 1024 bytes comes back without a
  // terminator and still needs one.
  char name[1025] = {};
  if (unzGetCurrentFileInfo(archive, &fileInfo, name, 1024, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  // A name cut to fit the buffer would be a different name.
  if (fileInfo.size_filename > 1024) return false;
  name[1024] = '\0';
  // Done before the folder test and the safety check, so that "a\..\b" is seen as "a/../b" and
  // refused, and "dir\" counts as a folder.
  for (char* c = name; *c; ++c) {
    if (*c == '\\') *c = '/';
  }
  std::memcpy(info.name, name, sizeof name);
  // Archives made on Unix keep the mode in the upper 16 bits: 0x81A40000 gives 0x81A4, which is
  // 0100644, a plain file.
  info.unixMode = static_cast<uint16_t>(fileInfo.external_fa >> 16);
  size_t len = std::strlen(info.name);
  // The trailing slash alone decides this; the type bits of the mode are not asked.
  info.isFolder = len > 0 && info.name[len - 1] == '/';
  return true;
}

namespace {

// Opens (creating when asked) each folder of `parts` below `baseFd` without following any
// symbolic link; the result is the innermost folder. `shown` names the path in messages; the
// folders made are added to `made` (relative, ending in '/') when it is given.
int walkFolders(int baseFd, const std::vector<std::string>& parts, bool create,
                const std::string& shown, AbstractLogger* logger, int& err,
                std::vector<std::string>* made = nullptr) {
  // Works on a duplicate, so that each level can be closed on the way down while `baseFd` stays
  // the caller's. With no parts the result is simply that duplicate, which the caller must close.
  // `err` has a meaning only when -1 is returned.
  Fd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) {
    err = errno;
    return -1;
  }
  std::string path = shown;
  std::string relative;
  for (const std::string& part : parts) {
    path += "/" + part;
    relative += part + "/";
    int next = openFolderAt(current.get(), part.c_str());
    // Only a missing folder is made. A link or a plain file in its place gives another error and
    // ends the walk.
    if (next < 0 && errno == ENOENT && create) {
      int attempt = 0;
      while (true) {
        if (::mkdirat(current.get(), part.c_str(), narrowed(0775)) == 0) {
          // Only folders made by this very call are listed, so removeWritten does not touch those
          // that were there before.
          if (made) made->push_back(relative);
          break;
        }
        // Somebody else made it since the open failed. The open below decides whether it really is
        // a folder.
        if (errno == EEXIST) break;
        err = errno;
        if (++attempt == kAttempts) {
          utilsLog(logger, kLogWarn, "UnzipHandler",
                   "Failed to create directory after %d retry attempts: %s with code %s", kAttempts,
                   path.c_str(), errorText(err).c_str());
          return -1;
        }
        utilsLog(logger, kLogTrace, "UnzipHandler", "Failed to create directory: %s with code %s",
                 path.c_str(), errorText(err).c_str());
        usleep(kRetryPause);
      }
      next = openFolderAt(current.get(), part.c_str());
    }
    if (next < 0) {
      err = errno;
      return -1;
    }
    // Steps down one level and closes the one above.
    current.reset(next);
  }
  return current.release();
}

}  // namespace

bool UnzipHandler::ExtractAll(const char* destination, bool junkPaths, int fileMode) {
  if (!archive) return false;
  if (!destination || !CreateFolder(destination)) {
    utilsLog(logger, kLogError, "UnzipHandler", "Folder creation failed: %s",
             destination ? destination : "");
    return false;
  }
  unz_global_info global;
  if (unzGetGlobalInfo(archive, &global) != UNZ_OK || global.number_entry == 0) {
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to get file count.");
    return false;
  }
  uint64_t declared = 0;
  // declaredSize leaves the cursor behind the last entry, so it has to go back to the first before
  // the loop.
  if (!declaredSize(declared) || unzGoToFirstFile(archive) != UNZ_OK) {
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to go to First File.");
    return false;
  }
  // Zero means no limit, and a total equal to the limit passes. The declared sizes can be false,
  // so ExtractEntry counts the real bytes again.
  if (maxUnpackedSize != 0 && declared > maxUnpackedSize) {
    utilsLog(logger, kLogError, "UnzipHandler", "Archive unpacks to %llu bytes, more than %llu",
             static_cast<unsigned long long>(declared),
             static_cast<unsigned long long>(maxUnpackedSize));
    return false;
  }
  // Space is counted as blocks open to ordinary users times the block size: 1000 blocks of 4096
  // bytes hold 4096000. If statvfs fails, the check is skipped and a full disk shows up when
  // writing.
  struct statvfs fs;
  if (::statvfs(destination, &fs) == 0 &&
      declared > static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize)) {
    writeErrno = ENOSPC;
    utilsLog(logger, kLogError, "UnzipHandler",
             "Not enough free space to unpack %llu bytes into %s",
             static_cast<unsigned long long>(declared), destination);
    return false;
  }
  // Cleared for each run, so that a second ExtractAll does not inherit links, byte counts or a
  // passed limit from the first.
  pendingLinks.clear();
  written.clear();
  unpackedBytes = 0;
  overCap = false;
  writeErrno = 0;
  while (true) {
    if (!ExtractEntry(destination, junkPaths, fileMode)) {
      // Only passing the size limit undoes the run. After any other failure the entries already
      // unpacked stay.
      if (overCap) {
        Fd dest(::open(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dest.valid()) removeWritten(dest.get());
      }
      written.clear();
      return false;
    }
    if (unzGoToNextFile(archive) != UNZ_OK) break;
  }
  written.clear();
  Fd dest(::open(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest.valid()) {
    utilsLog(logger, kLogError, "UnzipHandler", "Folder creation failed: %s", destination);
    pendingLinks.clear();
    return false;
  }
  makeLinks(dest.get());
  pendingLinks.clear();
  return true;
}

// Adds up the sizes in the entry headers without unpacking. It moves the archive cursor, so
// callers must position it again.
bool UnzipHandler::declaredSize(uint64_t& total) {
  total = 0;
  for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
    unz_file_info info;
    if (unzGetCurrentFileInfo(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return false;
    }
    total += info.uncompressed_size;
  }
  return true;
}

void UnzipHandler::removeWritten(int destinationFd) {
  // Newest first, so a folder is emptied before its own turn: "a/", "a/b/", "a/b/f" are removed
  // from the file upwards. A folder that holds anything else stays, since AT_REMOVEDIR fails on
  // it.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const bool folder = !it->empty() && it->back() == '/';
    std::vector<std::string> parts = components(*it);
    if (parts.empty()) continue;
    std::string leaf = parts.back();
    parts.pop_back();
    int err = 0;
    Fd parent(walkFolders(destinationFd, parts, false, "", logger, err));
    if (parent.valid()) (void)::unlinkat(parent.get(), leaf.c_str(), folder ? AT_REMOVEDIR : 0);
  }
  written.clear();
}

bool UnzipHandler::makeLinks(int destinationFd) {
  for (const auto& [path, info] : pendingLinks) {
    std::vector<std::string> parts = components(info.entryName);
    if (parts.empty()) continue;
    std::string leaf = parts.back();
    parts.pop_back();
    int err = 0;
    // The folders are walked again from the destination. A link made in an earlier turn of this
    // loop is not followed, so one link cannot lead the next elsewhere.
    Fd parent(walkFolders(destinationFd, parts, true, "", logger, err));
    // An existing path is left as it is. Links carry no mode of their own on Linux, and a
    // chmod by name would change whatever the link points to, so none is made.
    if (parent.valid()) (void)::symlinkat(info.linkTarget.c_str(), parent.get(), leaf.c_str());
    // May still be 1 from the last folder entry.
    progress.isFolder = 0;
    if (report(3, 0, info.entryName.c_str(), path.c_str()) == 1) return false;
  }
  return true;
}

bool UnzipHandler::ExtractEntry(const char* destination, bool junkPaths, int fileMode) {
  if (!archive) return false;
  if (!destination) destination = defaultDestination;
  if (!CreateFolder(destination)) {
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to create destinationFolder '%s'.  %s",
             destination, errorText(errno).c_str());
    return false;
  }
  UnzipEntryInfo info;
  if (!GetCurrentEntryInfo(info)) return false;

  std::string name = info.name;
  // "a/b.txt" becomes "b.txt", and the folder "a/b/" becomes an empty name, for which nothing
  // below the destination is made.
  if (junkPaths) {
    std::string::size_type slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
  std::string fullPath = destination;
  if (!fullPath.empty() && fullPath.back() != '/') fullPath += "/";
  fullPath += name;
  // Checks the name that will be used, after any junking: "../x" is refused as it stands, but with
  // junkPaths it has become "x" and passes.
  if (!isSafeEntryName(name)) {
    utilsLog(logger, kLogError, "UnzipHandler", "Unsafe entry name: %s", info.name);
    return false;
  }
  // -1 stands for "use the archive's mode"; any other value is used for files and folders alike.
  // Whether the entry is a link is still read from the archive.
  const uint32_t mode = fileMode != -1 ? static_cast<uint32_t>(fileMode) : info.unixMode;

  Fd dest(::open(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest.valid()) {
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to create destinationFolder '%s'.  %s",
             destination, errorText(errno).c_str());
    return false;
  }
  const bool isFolder = info.isFolder || (junkPaths && name.empty());
  // A folder entry has all its parts walked and made; for a file the last part is split off as the
  // name inside the innermost folder.
  std::vector<std::string> parts = components(name);
  std::string leaf;
  if (!isFolder) {
    if (parts.empty()) {
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to CreateFilePath: %s. %s",
               fullPath.c_str(), errorText(EISDIR).c_str());
      return false;
    }
    leaf = parts.back();
    parts.pop_back();
  }

  // The data of a link entry is its target. It is only read and noted here; makeLinks creates the
  // link after the last entry.
  if ((info.unixMode & kTypeMask) == kTypeLink) {
    int err = 0;
    Fd parent(walkFolders(dest.get(), parts, true, destination, logger, err));
    if (!parent.valid()) {
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to CreateFilePath: %s", fullPath.c_str());
      return false;
    }
    if (unzOpenCurrentFilePassword(archive, password) != UNZ_OK) {
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to unzOpenCurrentFilePassword: %s",
               fullPath.c_str());
      return false;
    }
    std::string target;
    char buffer[65536];
    int got;
    while ((got = unzReadCurrentFile(archive, buffer, 65535)) > 0) {
      target.append(buffer, strnlen(buffer, static_cast<size_t>(got)));
      // Stops early, so a huge entry cannot fill memory; the size test below then fails it.
      if (target.size() > kMaxLinkTarget) break;
    }
    // The checksum result of an entry read to its end comes with the close, so it is kept and
    // judged with the rest.
    const bool crcOk = unzCloseCurrentFile(archive) == UNZ_OK;
    if (got < 0 || !crcOk || target.size() > kMaxLinkTarget || target.empty()) return false;
    pendingLinks.emplace(fullPath, FileInfo{target, name, mode});
    return true;
  }

  // AppleDouble companions are written to a temporary file and applied to their counterpart.
  bool companion = false;
  bool removeAfter = false;
  Fd companionTarget;
  std::string tempPath;
  Fd out;
  // With junkPaths the name holds no slash any more, so this never matches and such entries are
  // unpacked as ordinary files.
  if (name.compare(0, sizeof kMacosxPrefix - 1, kMacosxPrefix) == 0) {
    std::string rest = name.substr(sizeof kMacosxPrefix - 1, 1023);
    std::string folder, base = rest;
    std::string::size_type slash = rest.rfind('/');
    if (slash != std::string::npos) {
      folder = rest.substr(0, slash);
      base = rest.substr(slash + 1);
    }
    // "__MACOSX/a/._b.txt" belongs to "a/b.txt". At least three characters are asked for, since
    // "._" alone names no counterpart.
    if (base.size() >= 3 && base.compare(0, 2, "._") == 0) {
      companion = true;
      int err = 0;
      // Nothing is created here: the counterpart must already be in place, so it has to come
      // earlier in the archive or have been there before.
      Fd targetParent(walkFolders(dest.get(), components(folder), false, destination, logger, err));
      std::string targetName = base.substr(2);
      if (targetParent.valid()) {
        // The counterpart may be a file or a folder; a link is never opened.
        companionTarget.reset(::openat(targetParent.get(), targetName.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      }
      // Attributes for something the archive does not hold: nothing to make.
      if (!companionTarget.valid() && (err == ENOENT || errno == ENOENT)) {
        utilsLog(logger, kLogTrace, "UnzipHandler", "No counterpart for %s, skipped", info.name);
        return true;
      }
      std::string tmpl = platform::underRoot("/tmp") + "/zvkzip.temp.XXXXXX";
      tempPath = tmpl;
      int fd = -1;
      if (useMkstemp) {
        fd = mkostemp(tempPath.data(), O_CLOEXEC);
      } else {
        // Does by hand what mkostemp does: the six X's give way to random characters, and only a
        // name already taken leads to another try, up to 100.
        for (int i = 0; i < 100 && fd < 0; ++i) {
          tempPath = tmpl.substr(0, tmpl.size() - 6) + randomSuffix().substr(0, 6);
          fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd < 0 && errno != EEXIST) break;
        }
      }
      if (fd < 0) {
        unzCloseCurrentFile(archive);
        utilsLog(logger, kLogError, "UnzipHandler", "Failed to create temp file: %s", tmpl.c_str());
        return false;
      }
      out.reset(fd);
      // From here on messages and the final report name the temporary file.
      fullPath = tempPath;
    } else {
      removeAfter = true;
    }
  }

  Fd parent;
  std::string tempName;
  if (!companion) {
    int err = 0;
    // Passing `written` records the folders made here, so that they can be removed if the size
    // limit is passed later.
    parent.reset(walkFolders(dest.get(), parts, true, destination, logger, err, &written));
    if (!parent.valid()) {
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to CreateFilePath: %s. %s",
               fullPath.c_str(), errorText(err).c_str());
      return false;
    }
    // Set through the open descriptor, so a path swapped meanwhile is not touched. For root a
    // recorded 0777 becomes 0755. A failure here is ignored.
    if (isFolder && modeApplies(mode) && (mode & kTypeMask) != kTypeLink) {
      (void)::fchmod(parent.get(), narrowed(mode & 0777));
    }
    progress.isFolder = isFolder ? 1 : 0;
    int answer = report(isFolder ? 3 : 1, 0, name.c_str(), fullPath.c_str());
    // 1 fails the entry and with it the whole run; 2 skips the file but counts as success.
    if (answer == 1) return false;
    if (answer == 2 || isFolder) return true;

    // Written aside and renamed into place: no link is followed and no partial file is left.
    int attempt = 0;
    int collisions = 0;
    while (true) {
      tempName = ".unz." + randomSuffix();
      int fd = ::openat(parent.get(), tempName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, narrowed(0666));
      if (fd >= 0) {
        out.reset(fd);
        break;
      }
      int e = errno;
      // The first 99 name clashes are retried at once with a fresh suffix. From the hundredth on
      // they count as attempts and pause like other errors.
      if (e == EEXIST && ++collisions < 100) continue;
      if (++attempt == kAttempts) {
        utilsLog(logger, kLogWarn, "UnzipHandler",
                 "Cannot open file '%s' after all retries for writing: %s", fullPath.c_str(),
                 errorText(e).c_str());
        return false;
      }
      utilsLog(logger, kLogTrace, "UnzipHandler", "Failed to open file : %s with code %s",
               fullPath.c_str(), errorText(e).c_str());
      usleep(kRetryPause);
    }
  }

  // Used on the failure paths until the data is complete. Closing first is harmless when the
  // descriptor has already been released.
  auto discard = [&] {
    out.reset();
    if (companion) {
      ::unlink(tempPath.c_str());
    } else {
      ::unlinkat(parent.get(), tempName.c_str(), 0);
    }
  };

  if (unzOpenCurrentFilePassword(archive, password) != UNZ_OK) {
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to unzOpenCurrentFilePassword: %s",
             fullPath.c_str());
    discard();
    return false;
  }
  std::vector<char> buffer(kChunk);
  bool ok = true;
  int got;
  while ((got = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(kChunk))) > 0) {
    // Counts real bytes over all entries of the run, companions included. The test comes before
    // the write, so the chunk that passes the limit never reaches the disk.
    unpackedBytes += static_cast<uint64_t>(got);
    if (maxUnpackedSize != 0 && unpackedBytes > maxUnpackedSize) {
      utilsLog(logger, kLogError, "UnzipHandler", "Archive unpacks to more than %llu bytes",
               static_cast<unsigned long long>(maxUnpackedSize));
      // Tells ExtractAll to remove what the run has written.
      overCap = true;
      ok = false;
      break;
    }
    if (!fdio::writeAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
      writeErrno = errno;
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to write file: %s. %s", fullPath.c_str(),
               errorText(errno).c_str());
      ok = false;
      break;
    }
    // Here any answer but 0 stops the entry, unlike the report before the file, where 2 means
    // skip.
    if (report(2, static_cast<uint32_t>(got), nullptr, nullptr) != 0) {
      ok = false;
      break;
    }
  }
  if (got < 0) ok = false;
  // A checksum mismatch is only reported when the entry is closed.
  if (unzCloseCurrentFile(archive) != UNZ_OK) ok = false;
  // Done while the file still has its temporary name, so it never appears under its real name with
  // the wrong mode.
  if (ok && !companion && modeApplies(mode)) {
    // Set-id bits from an archive are never kept.
    ok = ::fchmod(out.get(), narrowed(mode & 01777 & ~static_cast<uint32_t>(S_ISUID | S_ISGID))) ==
         0;
  }
  // Some file systems report a failed write only at close, so the result counts. The descriptor is
  // released first, or the wrapper would close the same number again.
  if (ok && ::close(out.release()) != 0) {
    writeErrno = errno;
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to write file: %s. %s", fullPath.c_str(),
             errorText(errno).c_str());
    ok = false;
  }
  if (!ok) {
    discard();
    return false;
  }

  if (companion) {
    bool applied = false;
    Fd data(::open(tempPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // Far beyond what extended attributes can hold anywhere.
    constexpr off_t kMaxCompanion = 64 * 1024 * 1024;
    // The size is checked before the buffer is allocated, so the temporary file cannot ask for
    // more than 64 MiB of memory.
    if (companionTarget.valid() && data.valid() && ::fstat(data.get(), &st) == 0 &&
        st.st_size <= kMaxCompanion) {
      std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
      size_t done = 0;
      apple_double::Contents contents;
      // Each step needs the one before: a short read or data that does not parse leaves the
      // counterpart untouched.
      applied = fdio::readFull(data.get(), bytes.data(), bytes.size(), done) &&
                done == bytes.size() && apple_double::parse(bytes.data(), bytes.size(), contents) &&
                apple_double::apply(contents, companionTarget.get(), logger);
    }
    ::unlink(tempPath.c_str());
    if (!applied) {
      utilsLog(logger, kLogError, "UnzipHandler", "Failed to apply AppleDouble data: %s",
               info.name);
      return false;
    }
    report(3, 0, name.c_str(), fullPath.c_str());
    return true;
  }

  // The rename replaces an existing file, or a link itself rather than its target, in one step. A
  // folder of that name makes it fail, and the temporary file is removed.
  if (::renameat(parent.get(), tempName.c_str(), parent.get(), leaf.c_str()) != 0) {
    writeErrno = errno;
    utilsLog(logger, kLogError, "UnzipHandler", "Failed to write file: %s. %s", fullPath.c_str(),
             errorText(errno).c_str());
    ::unlinkat(parent.get(), tempName.c_str(), 0);
    return false;
  }
  // Listed only once it is in place, by its path relative to the destination, as removeWritten
  // expects.
  written.push_back(name);
  report(3, 0, name.c_str(), fullPath.c_str());
  // Other files below "__MACOSX/" are unpacked and reported like any file, then removed again.
  if (removeAfter) ::unlinkat(parent.get(), leaf.c_str(), 0);
  return true;
}

}  // namespace trell
