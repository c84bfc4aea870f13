/*
 * Attaching first runs the tool with the requested mount point; only if that run fails is the tool
 * asked for its plist report of attached images. The report is searched for the entry of the same
 * image, and the first mount point listed there is handed back as one this call did not make. Path
 * standardisation supports that search by giving both spellings a common form before they are
 * compared. The shorter overloads supply the default tool path and forward to the ones that do the
 * work.
 */
#include "trellutils/disk_image.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/process.h"
#include "platform/run_tool.h"
#include "platform/xml.h"

namespace trell {

namespace {

using platform::xml::PlistValue;

// A path without a slash gives ".". An executable directly under the root gives an empty string,
// which still works because the caller appends a leading slash and the tool's name.
std::string folderOfExecutable() {
  const std::string path = platform::ownExecutable();
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "~" and "~/x" use HOME first and then the password entry of the real user id; "~user/x" looks up
// only the named account. An account that is not found leaves the path as it was, tilde included.
std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string::size_type slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    if (env) home = env;
  }
  // An unset HOME and an empty one both end up here, as does every named user.
  if (home.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    // The strings in pw point into this buffer, so the home directory is copied out before the
    // buffer goes out of scope.
    std::vector<char> buffer(16384);
    if (user.empty()) {
      getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found);
    } else {
      getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
    }
    if (!found) return path;
    home = found->pw_dir;
  }
  return home + (slash == std::string::npos ? "" : path.substr(slash));
}

// The image path and the report's entry name the same file: equal once standardised, and, when
// both exist, the same file once links are resolved.
bool sameImage(const std::string& standardImage, const std::string& reported) {
  const std::string standardReported = standardizePath(reported);
  // An empty reported path never matches, and differing text is rejected before links are looked
  // at.
  if (standardReported.empty() || standardReported != standardImage) return false;
  char a[PATH_MAX], b[PATH_MAX];
  // If either path cannot be resolved, the textual match above decides alone.
  if (realpath(standardImage.c_str(), a) && realpath(standardReported.c_str(), b)) {
    return std::string(a) == b;
  }
  return true;
}

}  // namespace

std::string defaultDiskImageToolPath() { return folderOfExecutable() + "/trell-hdiutil"; }

// Works on the text alone, so ".." removes the preceding name even where that name is a link.
// "/a/./b//../c" collects a and b, drops b, adds c and becomes "/a/c"; "a/.." becomes "." and an
// empty input stays empty.
std::string standardizePath(const std::string& input) {
  const std::string path = expandTilde(input);
  if (path.empty()) return path;
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The last component sets start to size + 1, which ends the loop; a trailing slash merely yields
  // one more empty part, which is skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to cancel is kept in a relative path, so "../../x" survives, but
      // dropped in an absolute one, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

namespace FileUtils {

bool AttachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                     std::string& actualMountPoint, bool& attachedHere, AbstractLogger* logger) {
  return AttachDiskImage(imagePath, mountPoint, actualMountPoint, attachedHere, logger,
                         defaultDiskImageToolPath());
}

bool AttachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                     std::string& actualMountPoint, bool& attachedHere, AbstractLogger* logger,
                     const std::string& toolPath) {
  platform::ToolOptions attachOptions;
  attachOptions.timeout = std::chrono::minutes(2);
  platform::ToolRun attach =
      platform::runTool(toolPath,
                        {"attach", imagePath, "-noverify", "-noautoopen", "-nobrowse",
                         "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint},
                        attachOptions);
  if (attach.exited && attach.exitStatus == 0) {
    actualMountPoint = mountPoint;
    attachedHere = true;
    return !actualMountPoint.empty();
  }

  utilsLog(logger, kLogError, "FileUtils",
           "NOTE Failed to mount the package dmg. checking if already mounted...");
  // Cleared so that the final check reflects only what the report supplies; the failure returns
  // below leave it empty.
  actualMountPoint.clear();
  platform::ToolOptions infoOptions;
  infoOptions.captureOutput = true;
  infoOptions.timeout = std::chrono::minutes(1);
  platform::ToolRun info = platform::runTool(toolPath, {"info", "-plist"}, infoOptions);
  if (!info.exited || info.exitStatus != 0) {
    utilsLog(logger, kLogError, "FileUtils",
             "Error Failed to find the already mounted location ....");
    return false;
  }
  PlistValue report;
  if (!platform::xml::parsePlist(info.output.data(), info.output.size(), report)) return false;
  const PlistValue* images = report.find("images");
  if (!images || images->type != PlistValue::Type::kArray) return false;
  // Only an entry for exactly this image may be adopted: a mount point this run did not make
  // is trusted only when it holds the file the caller named.
  const std::string standardImage = standardizePath(imagePath);
  const PlistValue* match = nullptr;
  for (const PlistValue& image : images->array) {
    const PlistValue* path = image.find("image-path");
    if (path && path->type == PlistValue::Type::kString && sameImage(standardImage, path->string)) {
      match = &image;
      break;
    }
  }
  if (!match) return false;
  const PlistValue* entities = match->find("system-entities");
  if (!entities || entities->type != PlistValue::Type::kArray) return false;
  // Entities without a mount-point string are skipped. An image that is attached but has none
  // mounted therefore ends in false, with attachedHere left unwritten.
  for (const PlistValue& entity : entities->array) {
    const PlistValue* point = entity.find("mount-point");
    if (point && point->type == PlistValue::Type::kString) {
      actualMountPoint = point->string;
      attachedHere = false;
      break;
    }
  }
  return !actualMountPoint.empty();
}

bool DetachDiskImage(const std::string& mountPoint, AbstractLogger* logger) {
  return DetachDiskImage(mountPoint, logger, defaultDiskImageToolPath());
}

bool DetachDiskImage(const std::string& mountPoint, AbstractLogger* logger,
                     const std::string& toolPath) {
  platform::ToolOptions options;
  options.timeout = std::chrono::minutes(1);
  platform::ToolRun run = platform::runTool(toolPath, {"detach", mountPoint, "-quiet"}, options);
  if (!run.exited || run.exitStatus != 0) {
    utilsLog(logger, kLogError, "FileUtils", "Error Failed to unmount");
    return false;
  }
  return true;
}

}  // namespace FileUtils

}  // namespace trell
