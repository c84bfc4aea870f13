/*
 * Finds well-known folders and does the file work around them: reading text as UTF-8, replacing,
 * deleting, copying and listing files, and making folders. Machine folders are looked up through
 * FindFolder and the console user's through findConsoleUserFolder; withSuffix then appends the
 * part below them. Writing ends in writeFileAtomically, copying in copyItem and reading in
 * fdio::readUpTo. The functions share no state and hand results back through out parameters. stat
 * is used where a link should count as its target, lstat where the link itself matters.
 */
#include "trellutils/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/console_user.h"
#include "platform/process.h"
#include "platform/root_prefix.h"
#include "platform/special_folders.h"
#include "trellutils/atomic_file.h"
#include "trellutils/fd_io.h"
#include "trellutils/logger.h"
#include "trellutils/tree_copy.h"
#include "trellutils/utf8.h"

namespace trell {

namespace {

constexpr const char* kFileUtilsComponent = "FileUtils";

// Goes by the user at the console, while FindFolder's user domain means the effective user; in a
// root process the two can differ.
bool findConsoleUserFolder(platform::FolderKind kind, std::string& out) {
  platform::ConsoleUser user;
  if (!platform::consoleUser(user)) return false;
  return platform::findFolder(platform::FolderDomain::User, kind, user, true, out);
}

// Look-up + suffix; a failed look-up says so instead of leaving stale text behind.
bool withSuffix(bool found, const std::string& base, const char* suffix, std::string& out) {
  // Callers pass the look-up that fills `base` and `base` itself in one call. That works in
  // whatever order the arguments are evaluated, because `base` is a reference and is read only
  // here, after the look-up has run. The suffix is only text: the folder it names is neither
  // checked nor made.
  if (!found) return false;
  out = base + suffix;
  return true;
}

// dirname may change its argument and may return a pointer into it, so it gets a private copy, and
// the result becomes a string before that copy goes away. "/a/b/" gives "/a", "a" gives "." and
// "/" stays "/".
std::string dirnameOf(const std::string& path) {
  std::string copy = path;
  return ::dirname(copy.data());
}

// Each continuation byte carries six bits and the lead byte the rest. U+20AC takes the three-byte
// branch: 0x20AC >> 12 is 2, giving E2, then 0x02 gives 82 and 0x2C gives AC. Surrogates are not
// checked here; utf16ToUtf8 has to sort them out first.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 with an optional byte-order mark (big-endian without one) into UTF-8.
bool utf16ToUtf8(const std::string& in, std::string& out) {
  // With an even length and `i` moving in steps of two, unit(i) can read its second byte whenever
  // i < n.
  if (in.size() % 2 != 0) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  bool little = false;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    little = true;
    i = 2;
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    i = 2;
  }
  auto unit = [&](size_t k) -> unsigned {
    return little ? (b[k] | (b[k + 1] << 8)) : ((b[k] << 8) | b[k + 1]);
  };
  std::string result;
  while (i < n) {
    unsigned u = unit(i);
    i += 2;
    // A high surrogate must be followed by a low one. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i >= n) return false;
      unsigned lo = unit(i);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      i += 2;
      appendUtf8(result, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      appendUtf8(result, u);
    }
  }
  // Only a complete conversion reaches `out`; a failure half way leaves it as it was.
  out = std::move(result);
  return true;
}

}  // namespace

namespace FileUtils {

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FindFolder(int domain, uint32_t folderType, std::string& out) {
  using platform::FolderKind;
  FolderKind kind;
  switch (folderType) {
    case kApplicationsFolderType: kind = FolderKind::Applications; break;
    case kApplicationSupportFolderType: kind = FolderKind::ApplicationSupport; break;
    case kDocumentsFolderType: kind = FolderKind::Documents; break;
    case kSharedDataFolderType: kind = FolderKind::SharedData; break;
    case kPreferencesFolderType: kind = FolderKind::Preferences; break;
    case kHomeFolderType: kind = FolderKind::Home; break;
    case kUtilitiesFolderType: kind = FolderKind::Utilities; break;
    default: return false;
  }
  platform::ConsoleUser self;
  if (domain == kLocalDomain) {
    return platform::findFolder(platform::FolderDomain::Local, kind, self, true, out);
  }
  if (domain != kUserDomain || !platform::lookUpUser(geteuid(), self)) return false;
  return platform::findFolder(platform::FolderDomain::User, kind, self, true, out);
}

void GetApplicationBundlePath(std::string& out) {
  const std::string self = platform::ownExecutable();
  // `out` is left alone, so a caller that passes an empty string can tell the failure by finding
  // it still empty, as GetSpecialFolderPath does.
  if (self.empty()) return;
  const std::filesystem::path exe = self;
  std::filesystem::path folder = exe.parent_path();
  // An executable inside "<bundle>/Contents/MacOS" belongs to that bundle; one anywhere else
  // stands for itself.
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    out = folder.parent_path().parent_path().string();
  } else {
    out = exe.string();
  }
}

bool GetConsoleUserTovinFolder(std::string& out) {
  std::string base;
  return withSuffix(findConsoleUserFolder(platform::FolderKind::ApplicationSupport, base), base,
                    "/Tovin", out);
}

bool GetSpecialFolderPath(int folderId, std::string& out) {
  // constexpr, so that its results can be case labels while the switch stays on a plain int and
  // also takes 3, which the enum does not name.
  constexpr auto id = [](SpecialFolderId i) { return static_cast<int>(i); };
  std::string base;
  auto local = [&](uint32_t type) { return FindFolder(kLocalDomain, type, base); };
  switch (folderId) {
    case id(SpecialFolderId::LocalApplications):
      return FindFolder(kLocalDomain, kApplicationsFolderType, out);
    case 2:
    case 3: return FindFolder(kLocalDomain, kApplicationSupportFolderType, out);
    case id(SpecialFolderId::Home): {
      platform::ConsoleUser self;
      if (!platform::lookUpUser(geteuid(), self)) return false;
      out = self.home;
      return true;
    }
    case id(SpecialFolderId::ConsoleUserDocuments):
      return withSuffix(findConsoleUserFolder(platform::FolderKind::Documents, base), base, "",
                        out);
    case id(SpecialFolderId::ConsoleUserApplicationSupport):
      return withSuffix(findConsoleUserFolder(platform::FolderKind::ApplicationSupport, base), base,
                        "", out);
    case id(SpecialFolderId::LocalSharedData):
      return withSuffix(local(kSharedDataFolderType), base, "", out);
    case id(SpecialFolderId::Temp): {
      out = platform::underRoot("/tmp");
      // Under a test root the folder may not exist yet; it is made the way /tmp is.
      if (!platform::rootPrefix().empty() && mkdir(out.c_str(), 01777) == 0) {
        // The umask cuts the mode given to mkdir (022 would leave 1755), so it is set again. Only
        // a folder made just now is touched; one that was there keeps its mode.
        chmod(out.c_str(), 01777);
      }
      return true;
    }
    case id(SpecialFolderId::AppBundle):
      GetApplicationBundlePath(base);
      return withSuffix(!base.empty(), base, "", out);
    case id(SpecialFolderId::AppBundleParent):
      GetApplicationBundlePath(base);
      return withSuffix(!base.empty(), dirnameOf(base), "", out);
    case id(SpecialFolderId::LocalTovin):
      return withSuffix(local(kApplicationSupportFolderType), base, "/Tovin", out);
    case id(SpecialFolderId::ConsoleUserTovin): return GetConsoleUserTovinFolder(out);
    case id(SpecialFolderId::SharedTovin):
      return withSuffix(local(kSharedDataFolderType), base, "/Tovin", out);
    case id(SpecialFolderId::LocalTrell):
      return withSuffix(local(kApplicationSupportFolderType), base, "/Tovin/Trell", out);
    // GetConsoleUserTovinFolder has already added "/Tovin", so only the rest is appended; the
    // local and shared variants start one level higher and spell out the whole tail.
    case id(SpecialFolderId::ConsoleUserTrell):
      return withSuffix(GetConsoleUserTovinFolder(base), base, "/Trell", out);
    case id(SpecialFolderId::SharedTrell):
      return withSuffix(local(kSharedDataFolderType), base, "/Tovin/Trell", out);
    // This suffix and that of NimbrelUtilities end in a slash; the suffixes of the other ids do
    // not.
    case id(SpecialFolderId::LarkspanUtilities):
      return withSuffix(local(kUtilitiesFolderType), base, "/Tovin Larkspan/", out);
    case id(SpecialFolderId::LocalMarlo):
      return withSuffix(local(kApplicationSupportFolderType), base, "/Tovin/Trell/Marlo", out);
    case id(SpecialFolderId::ConsoleUserMarlo):
      return withSuffix(GetConsoleUserTovinFolder(base), base, "/Trell/Marlo", out);
    case id(SpecialFolderId::KivRefs):
      return withSuffix(local(kApplicationSupportFolderType), base, "/Tovin/TovinLarkspan/KivRefs",
                        out);
    case id(SpecialFolderId::VqoRefs):
      return withSuffix(local(kApplicationSupportFolderType), base, "/Tovin/VqoRefs", out);
    case id(SpecialFolderId::DesktopCommon):
      return withSuffix(local(kApplicationSupportFolderType), base, "/Tovin/Tovin Desktop Common",
                        out);
    case id(SpecialFolderId::NimbrelUtilities):
      return withSuffix(local(kUtilitiesFolderType), base, "/Tovin Nimbrel/", out);
    case id(SpecialFolderId::LocalPreferences):
      return FindFolder(kLocalDomain, kPreferencesFolderType, out);
    case id(SpecialFolderId::ConsoleUserLogs):
      // Made for the console user (never as a root-owned folder it could not write).
      return withSuffix(findConsoleUserFolder(platform::FolderKind::Logs, base), base, "", out);
    default: return false;
  }
}

bool RemoveTrailingSlashes(std::string& path) {
  if (path.empty()) return false;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return true;
}

bool RemoveLastPathComponent(std::string& path) {
  if (path.empty()) return false;
  path = dirnameOf(path);
  return true;
}

// "/a" with "//b" gives "/a/b", and "/" with "b" gives "/b". A component of slashes alone adds no
// name but leaves `path` ending in a slash. When either string is empty, `path` is untouched.
bool AppendPathComponent(std::string& path, const std::string& component) {
  if (path.empty() || component.empty()) return false;
  size_t skip = component.find_first_not_of('/');
  std::string rest = skip == std::string::npos ? "" : component.substr(skip);
  if (path.back() != '/') path += '/';
  path += rest;
  return true;
}

bool GetLastPathComponent(const std::string& path, std::string& out) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) out = path.substr(slash + 1);
  return true;
}

// stat follows links, so a link whose target is gone counts as missing here, while DeleteFile,
// which uses lstat, still sees it and removes it.
bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool FileExistsIsFolder(const std::string& path, bool& folder) {
  struct stat st;
  bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
  folder = exists && S_ISDIR(st.st_mode);
  return exists;
}

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // A read-only open of a folder succeeds, so the kind is checked here, on the descriptor, which
  // judges the very file that will be read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string raw;
  const bool whole = fdio::readUpTo(fd, SIZE_MAX, raw);
  ::close(fd);
  if (!whole) return false;
  bool utf16Mark = raw.size() >= 2 && ((raw[0] == '\xFF' && raw[1] == '\xFE') ||
                                       (raw[0] == '\xFE' && raw[1] == '\xFF'));
  if (!utf16Mark && isValidUtf8(raw)) {
    // compare stops at the string's end, so files shorter than three bytes, even empty ones, need
    // no check of their own.
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    out = std::move(raw);
    return true;
  }
  return utf16ToUtf8(raw, out);
}

bool WriteFile(const std::string& path, const std::string& content) {
  return writeFileAtomically(path, content);
}

bool DeleteFile(const std::string& path) {
  struct stat st;
  // A name already gone counts as deleted; CopyFile relies on that when there is nothing to
  // overwrite. remove takes away a link itself, not its target, and a folder only when it is
  // empty.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  return remove(path.c_str()) == 0;
}

// Matches are added to `out` without clearing it, and a folder that cannot be opened adds nothing.
// With `recursive`, a folder whose own name ends in the extension is listed too, just before its
// contents; without it, folders are skipped altogether.
bool FindFiles(const std::string& folder, const std::string& extension,
               std::vector<std::string>& out, bool recursive) {
  std::string suffix = !extension.empty() && extension[0] == '.' ? extension : "." + extension;
  // Depth first, in name order, never following links into other trees.
  std::function<void(const std::string&)> walk = [&](const std::string& relative) {
    std::string dirPath = folder;
    if (!relative.empty()) AppendPathComponent(dirPath, relative);
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) return;
    // The names are gathered and the folder closed before going down, so depth costs no open
    // descriptors. readdir promises no order, hence the sort.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string rel = relative.empty() ? name : relative + "/" + name;
      std::string full = folder;
      AppendPathComponent(full, rel);
      struct stat st;
      // lstat keeps a link to a folder from counting as one: it can be listed by its name but is
      // not walked, so a link pointing back up cannot cause an endless descent.
      bool folderEntry = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (folderEntry && !recursive) continue;
      if (rel.size() > suffix.size() &&
          rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(full);
      }
      if (folderEntry) walk(rel);
    }
  };
  walk("");
  return true;
}

bool CreateDirectory(const std::string& path, bool shouldSetPermission, AbstractLogger* logger) {
  return CreateDirectoryEx(path, logger, shouldSetPermission);
}

bool CreateDirectoryEx(const std::string& path, AbstractLogger* logger, bool shouldSetPermission) {
  bool setOwner = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0755;
  if (shouldSetPermission) {
    std::string parent;
    // The search starts at `path` itself and climbs to the nearest name that exists; its owner and
    // group are given to the folders made below. When that name is a link, no owner is taken from
    // it.
    FindExistingParent(parent, path);
    utilsLog(logger, kLogInfo, kFileUtilsComponent,
             " shouldSetPermission is true, parent folder found  =  %s ", parent.c_str());
    struct stat st;
    if (lstat(parent.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      utilsLog(logger, kLogInfo, kFileUtilsComponent,
               "shouldSetPermission is true,owner =%d,group =%d", static_cast<int>(st.st_uid),
               static_cast<int>(st.st_gid));
      setOwner = true;
      owner = st.st_uid;
      group = st.st_gid;
    }
    mode = 0775;
  }
  bool ok = !path.empty();
  if (ok && !IsFolder(path)) {
    std::string sofar;
    size_t pos = 0;
    while (ok && pos != std::string::npos) {
      // Each pass takes in one more component: for "/a/b", `pos` is 2 and then npos, so `sofar` is
      // "/a" and then the whole path. Searching from pos + 1 also steps over a leading slash.
      pos = path.find('/', pos + 1);
      sofar = path.substr(0, pos);
      if (sofar.empty() || IsFolder(sofar)) continue;
      if (mkdir(sofar.c_str(), mode) != 0) {
        // Another process may have made the folder since the check above. That counts as success,
        // but its mode and owner are left alone; a file at that name is a failure.
        ok = errno == EEXIST && IsFolder(sofar);
        continue;
      }
      // The folders we make get exactly the asked mode (not the umask's) and owner.
      if (shouldSetPermission && chmod(sofar.c_str(), mode) != 0) ok = false;
      if (setOwner && lchown(sofar.c_str(), owner, group) != 0) ok = false;
    }
  }
  if (!ok) {
    utilsLog(logger, kLogError, kFileUtilsComponent, "Failed to create directory at path ex %s ",
             path.c_str());
  }
  return ok;
}

void FindExistingParent(std::string& out, const std::string& path) {
  std::string current = path;
  for (;;) {
    if (current.empty()) {
      out.clear();
      return;
    }
    struct stat st;
    // lstat, so a link counts as existing even when its target is gone.
    if (lstat(current.c_str(), &st) == 0) {
      out = current;
      return;
    }
    std::string parent = dirnameOf(current);
    // dirname of "/" or "." gives the same text again; without this test the loop would not end.
    if (parent == current) {
      out.clear();
      return;
    }
    current = parent;
  }
}

bool DeleteDirectory(const std::string& path, std::string&, bool recursive, bool,
                     AbstractLogger* logger, bool logSuccess) {
  if (path.empty()) return false;
  // remove_all below would take the contents along, so a folder that is not empty is turned away
  // first.
  if (!recursive) {
    if (DIR* dir = opendir(path.c_str())) {
      bool any = false;
      while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) any = true;
      }
      closedir(dir);
      if (any) return false;
    }
  }
  std::error_code ec;
  struct stat st;
  // remove_all treats a missing path as success. The lstat makes it an error here, unlike in
  // DeleteFile.
  if (lstat(path.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
  } else {
    // remove_all deletes links themselves, never what they point to.
    std::filesystem::remove_all(path, ec);
  }
  if (ec) {
    utilsLog(logger, kLogWarn, kFileUtilsComponent, "Failed to remove file. Error: %s",
             ec.message().c_str());
    return false;
  }
  if (logSuccess) {
    utilsLog(logger, kLogInfo, kFileUtilsComponent,
             "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
             recursive ? 1 : 0);
  }
  return true;
}

bool DeleteDirectory(const std::string& path, bool recursive, bool ignored, AbstractLogger* logger,
                     bool logSuccess) {
  std::string scratch;
  return DeleteDirectory(path, scratch, recursive, ignored, logger, logSuccess);
}

bool CopyFile(const std::string& source, const std::string& destination, bool overwrite, int, int,
              AbstractLogger* logger) {
  // The destination is cleared only when the source exists and is not a folder, so a wrong source
  // name costs no data.
  if (overwrite) {
    bool folder = false;
    if (FileExistsIsFolder(source, folder) && !folder && !DeleteFile(destination)) {
      utilsLog(logger, kLogError, kFileUtilsComponent, "Unable to delete destination file '%s'.",
               destination.c_str());
      return false;
    }
  }
  CreateDirectoryEx(dirnameOf(destination), nullptr, false);
  // Cleared after the steps above, whose failures do not count, so that a value found below comes
  // from the copy or its two lstat calls.
  errno = 0;
  // A destination that is there already fails without a cause of its own to report.
  struct stat st;
  TreeCopy how;
  how.exactModes = false;
  if (lstat(source.c_str(), &st) == 0 && lstat(destination.c_str(), &st) != 0 &&
      copyItem(source, destination, how))
    return true;
  const int error = errno;
  utilsLog(logger, kLogError, kFileUtilsComponent,
           "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
           destination.c_str());
  if (error != 0)
    utilsLog(logger, kLogError, kFileUtilsComponent, "Copy failed: %s", strerror(error));
  return false;
}

bool CreateLockedWorkFolder(const std::string& parent, const std::string& stem, std::string& path,
                            int& lockFd) {
  lockFd = -1;
  std::string pattern = parent + "/." + stem + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder exclusively with mode 0700: nobody can have planted it.
  if (!mkdtemp(buffer.data())) return false;
  const std::string making = buffer.data();
  // Skips the parent and the two characters "/.": with the parent "/w", "/w/.run-ab12cd" is cut at
  // 4 and becomes "/w/run-ab12cd".
  const std::string final = parent + "/" + making.substr(parent.size() + 2);
  // Not inherited by the programs the run starts: they must not keep it locked after it ends.
  const int fd = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A plain rename would replace an empty folder of that name; RENAME_NOREPLACE fails instead. The
  // flock belongs to the open descriptor, not to the name, so it outlives the rename.
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    // close and rmdir may overwrite errno, which the caller is promised. The folder is still
    // empty, so rmdir is enough.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(making.c_str());
    errno = error;
    return false;
  }
  path = final;
  lockFd = fd;
  return true;
}

}  // namespace FileUtils

void changeFileExtension(std::string& out, const std::string& path, const std::string& extension) {
  // Works on a copy, so `out` and `path` may be the same string.
  std::string result = path;
  size_t slash = result.find_last_of('/');
  size_t dot = result.find_last_of('.');
  // "/a.b/c" has its last dot before its last slash, so nothing is cut; "/a/x.tar.gz" loses only
  // ".gz".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) result.erase(dot);
  out = result + extension;
}

}  // namespace trell
