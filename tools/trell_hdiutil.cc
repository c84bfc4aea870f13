// trell-hdiutil: attaches ext2 disk images read-only, with the command lines of the platform's
// disk-image tool:
//
//   attach IMAGE [-noverify] [-noautoopen] [-nobrowse] [-noautofsck] [-readonly] [-quiet]
//          -mountpoint FOLDER        loop device, read-only mount with nosuid,nodev
//   info -plist                      the attached images and their mount points, as a plist
//   detach FOLDER|DEVICE [-quiet]    unmount; the loop device is released with the mount
//
// Exit status 0 on success, 1 when the operation failed, 2 for a usage error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Set once in main, before the verb is dispatched. It silences complain only: the usage text and
// the plist are printed regardless.
bool quiet = false;

void complain(const std::string& what) {
  if (!quiet) std::fprintf(stderr, "trell-hdiutil: %s\n", what.c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: trell-hdiutil attach IMAGE [options] -mountpoint FOLDER\n"
               "       trell-hdiutil info -plist\n"
               "       trell-hdiutil detach FOLDER [-quiet]\n");
  return kUsage;
}

// Gives an empty string when the file can't be opened, which loopDevices relies on to tell unbound
// devices apart.
std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Mount points in mountinfo escape blanks and a few other bytes as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bounds test makes sure three characters follow the backslash; one nearer the end is
    // copied as it stands. For "a\040b", strtol reads "040" in base 8 as 32, a blank, and skipping
    // three digits gives "a b".
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string device;
  std::string mountPoint;
};

std::vector<Mount> mounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, word;
    fields >> id >> parent >> devno >> root >> point;
    // The number of optional fields before the "-" varies, so the source can't be found by
    // counting. From "36 35 7:0 / /mnt/a\040b ro - ext2 /dev/loop0 ro" this keeps the device
    // "/dev/loop0" and the mount point "/mnt/a b".
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    out.push_back({unescape(source), unescape(point)});
  }
  return out;
}

struct LoopDevice {
  std::string device;
  std::string backingFile;
};

std::vector<LoopDevice> loopDevices() {
  std::vector<LoopDevice> out;
  DIR* dir = opendir("/sys/block");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    // The kernel offers backing_file only while the device is bound, so free loop devices read as
    // empty and are left out.
    std::string backing = readLine("/sys/block/" + name + "/loop/backing_file");
    if (!backing.empty()) out.push_back({"/dev/" + name, backing});
  }
  closedir(dir);
  return out;
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  // A single pass over the input, so the ampersands it writes are not escaped again. UTF-8 bytes
  // pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

int info() {
  std::vector<Mount> all = mounts();
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>images</key>\n\t<array>\n";
  for (const LoopDevice& loop : loopDevices()) {
    out += "\t\t<dict>\n\t\t\t<key>image-path</key>\n\t\t\t<string>" + xmlEscape(loop.backingFile) +
           "</string>\n\t\t\t<key>system-entities</key>\n\t\t\t<array>\n";
    bool any = false;
    for (const Mount& m : all) {
      // The loop device path joins the two lists. A device mounted at two folders gets two
      // entries, each with its own mount-point.
      if (m.device != loop.device) continue;
      any = true;
      out += "\t\t\t\t<dict>\n\t\t\t\t\t<key>dev-entry</key>\n\t\t\t\t\t<string>" +
             xmlEscape(loop.device) +
             "</string>\n\t\t\t\t\t<key>mount-point</key>\n\t\t\t\t\t<string>" +
             xmlEscape(m.mountPoint) + "</string>\n\t\t\t\t</dict>\n";
    }
    // An image that is bound but not mounted is still listed, with its device and no mount-point
    // key.
    if (!any) {
      out += "\t\t\t\t<dict>\n\t\t\t\t\t<key>dev-entry</key>\n\t\t\t\t\t<string>" +
             xmlEscape(loop.device) + "</string>\n\t\t\t\t</dict>\n";
    }
    out += "\t\t\t</array>\n\t\t</dict>\n";
  }
  out += "\t</array>\n</dict>\n</plist>\n";
  std::fputs(out.c_str(), stdout);
  // Output is buffered, so a failed write may show only at the flush; it then becomes exit status
  // 1.
  return std::fflush(stdout) == 0 ? 0 : kFailed;
}

// A free loop device bound read-only to the image; released again when its mount goes away.
int bindLoop(int imageFd, const std::string& image, std::string& device) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // This only names a free device and reserves nothing. Another process can bind it before
    // LOOP_SET_FD, which then gives EBUSY, and the loop asks for a new number, up to ten times in
    // all.
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    device = "/dev/loop" + std::to_string(number);
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    if (ioctl(fd, LOOP_SET_FD, imageFd) != 0) {
      int err = errno;
      close(fd);
      if (err == EBUSY) continue;  // taken by someone else in the meantime
      break;
    }
    loop_info64 info;
    std::memset(&info, 0, sizeof info);
    info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    // The name is cut to fit; the zeroed struct supplies the terminator. Lookups use backing_file
    // from sysfs rather than this field.
    std::strncpy(reinterpret_cast<char*>(info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
      // Autoclear was not set when this call failed, so the binding must be undone by hand.
      ioctl(fd, LOOP_CLR_FD, 0);
      close(fd);
      break;
    }
    close(control);
    return fd;
  }
  close(control);
  return -1;
}

int attach(const std::string& imageArg, const std::string& mountPoint) {
  char resolved[PATH_MAX];
  // Resolving to an absolute path without links lets the image be compared with the backing paths
  // the kernel reports.
  if (!realpath(imageArg.c_str(), resolved)) {
    complain("no such image: " + imageArg);
    return kFailed;
  }
  std::string image = resolved;
  // Like the platform's tool, an image is attached once; callers look up where with "info".
  for (const LoopDevice& loop : loopDevices()) {
    if (loop.backingFile == image) {
      complain("already attached: " + image);
      return kFailed;
    }
  }
  int imageFd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (imageFd < 0 || fstat(imageFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (imageFd >= 0) close(imageFd);
    complain("not an image file: " + image);
    return kFailed;
  }
  // An existing name is accepted here; the checks below decide whether it is a usable folder.
  if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST) {
    close(imageFd);
    complain("cannot create the mount point: " + std::string(std::strerror(errno)));
    return kFailed;
  }
  struct stat mp, parent;
  std::string parentPath = mountPoint + "/..";
  // A folder with another filesystem mounted on it has a different st_dev from its parent. With
  // something already mounted at /mnt/a, /mnt/a and /mnt differ and the attach is refused.
  if (lstat(mountPoint.c_str(), &mp) != 0 || !S_ISDIR(mp.st_mode) ||
      stat(parentPath.c_str(), &parent) != 0 || mp.st_dev != parent.st_dev) {
    close(imageFd);
    complain("the mount point is not a free folder: " + mountPoint);
    return kFailed;
  }
  std::string device;
  int loopFd = bindLoop(imageFd, image, device);
  // The loop device holds its own reference to the image, so this descriptor is no longer needed.
  close(imageFd);
  if (loopFd < 0) {
    complain("no loop device: " + std::string(std::strerror(errno)));
    return kFailed;
  }
  const unsigned long flags = MS_RDONLY | MS_NOSUID | MS_NODEV;
  int rc = -1;
  // The ext4 driver can read ext2 images too, so the second try helps where the first type is not
  // available.
  for (const char* type : {"ext2", "ext4"}) {
    rc = mount(device.c_str(), mountPoint.c_str(), type, flags, nullptr);
    if (rc == 0) break;
  }
  // Saved now because the ioctl and close below may change errno before the message is built.
  int err = errno;
  if (rc != 0) ioctl(loopFd, LOOP_CLR_FD, 0);
  // After a successful mount, the mount itself keeps the device in use, and autoclear frees it at
  // unmount.
  close(loopFd);
  if (rc != 0) {
    complain("mount failed: " + std::string(std::strerror(err)));
    return kFailed;
  }
  return 0;
}

// A /dev/ path is turned into every folder it is mounted on; a folder goes to umount2 without a
// lookup, so one that isn't mounted fails there.
int detach(const std::string& target) {
  std::vector<std::string> points;
  if (target.rfind("/dev/", 0) == 0) {
    for (const Mount& m : mounts()) {
      if (m.device == target) points.push_back(m.mountPoint);
    }
  } else {
    points.push_back(target);
  }
  if (points.empty()) {
    complain("not attached: " + target);
    return kFailed;
  }
  for (const std::string& p : points) {
    // Without a lazy or forced flag, a busy mount fails. The loop stops at the first failure, and
    // folders already unmounted stay so.
    if (umount2(p.c_str(), UMOUNT_NOFOLLOW) != 0) {
      complain("cannot detach " + p + ": " + std::strerror(errno));
      return kFailed;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // Scanned ahead of the verb's own parsing, so -quiet works at any position.
  for (const std::string& a : args) {
    if (a == "-quiet") quiet = true;
  }
  if (verb == "info") {
    for (const std::string& a : args) {
      if (a != "-plist") return usage();
    }
    return info();
  }
  if (verb == "detach") {
    std::string target;
    for (const std::string& a : args) {
      if (a == "-quiet" || a == "-force") continue;
      // A second target, an empty word or an unknown option ends in the usage text before anything
      // is unmounted.
      if (!target.empty() || a.empty() || a[0] == '-') return usage();
      target = a;
    }
    return target.empty() ? usage() : detach(target);
  }
  if (verb == "attach") {
    std::string image, mountPoint;
    static const char* kAccepted[] = {"-noverify",   "-noautoopen", "-nobrowse",
                                      "-noautofsck", "-readonly",   "-quiet"};
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // When -mountpoint is the last word it has no value, so it falls through to the dash test
      // below and gives a usage error.
      if (a == "-mountpoint" && i + 1 < args.size()) {
        mountPoint = args[++i];
        continue;
      }
      bool known = false;
      for (const char* k : kAccepted) known = known || a == k;
      if (known) continue;
      if (!image.empty() || a.empty() || a[0] == '-') return usage();
      image = a;
    }
    // Images are only ever attached read-only, at a mount point the caller names.
    if (image.empty() || mountPoint.empty()) return usage();
    return attach(image, mountPoint);
  }
  return usage();
}
