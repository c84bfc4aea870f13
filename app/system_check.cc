/*
 * Compares the running system's version with a minimum, and finds out whether a volume tells upper
 * from lower case. The minimum comes from the XML or from the table of platform facts; both public
 * read methods end in readVersion, which stores the numbers isOSVersionSupported compares, so a
 * read has to come first. The running version comes from the provider, or from the kernel when
 * none is set. The desktop app check uses the table alone and needs no read. The case check keeps
 * no state: it looks a name up again with its case swapped.
 */
#include "app/system_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "trellutils/system_utils.h"
#include "trellutils/xml_parser.h"

namespace {

// macOS keeps the thresholds the product was specified with; Linux takes its minimum from the
// shipped XML and its volumes are case-sensitive by nature, so refusing them would refuse all.
const PlatformFacts kFacts[] = {
    {"Darwin", 10, 9, 0, 10, 7, true},
    {"Linux", 4, 19, 0, 0, 0, false},
};

// Far above any real version part, and small enough that major * 10000 cannot overflow.
constexpr long kMaxVersionNumber = 999999;

// Like atol (leading blanks skipped, a text without leading digits is 0), but a number too long
// to be a version is refused instead of overflowing.
bool parseVersionNumber(const std::string& text, long& out) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  out = 0;
  // Stops at the first character that is no digit, so "10abc" gives 10. A sign is no digit either:
  // "-5" gives 0.
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    out = out * 10 + (*p - '0');
    // Tested after each digit, so out is at most 999999 before the next multiplication. 1000000 is
    // refused at its seventh digit.
    if (out > kMaxVersionNumber) return false;
  }
  return true;
}

}  // namespace

const PlatformFacts& platformFactsFor(const std::string& osName) {
  for (const auto& f : kFacts)
    if (f.osName == osName) return f;
  // The fallback is taken by position, so the Linux row has to stay second in the table.
  return kFacts[1];
}

SystemCheck::SystemCheck(platform::OsVersionProvider p) : provider(std::move(p)) {}

SystemCheck::~SystemCheck() = default;

void SystemCheck::setVersionProvider(platform::OsVersionProvider p) { provider = std::move(p); }

// An empty provider means the kernel is asked, so setting an empty one later goes back to the
// kernel. False means the version is not known.
bool SystemCheck::runningVersion(platform::OsVersion& out) {
  return provider ? provider(out) : platform::kernelVersion(out);
}

PlatformFacts SystemCheck::facts() {
  platform::OsVersion v;
  // With no version there is no name to look up, so the table's fallback row answers.
  if (!runningVersion(v)) return platformFactsFor("");
  return platformFactsFor(v.name);
}

bool SystemCheck::readVersion(const std::string& source, bool isPath, bool useDefault,
                              const char* element, const char* const names[3],
                              std::string* texts[3]) {
  // Collected here first and copied to the members at the end, so a failed read leaves the earlier
  // requirement's numbers in force. The text members are filled one by one and may already have
  // changed by then.
  long numbers[3] = {0, 0, 0};
  if (useDefault) {
    // The default ignores source and leaves the text members as they were; only the numbers and
    // requiredVersionText change.
    PlatformFacts f = facts();
    numbers[0] = f.defaultMajor;
    numbers[1] = f.defaultMinor;
    numbers[2] = f.defaultServicePack;
  } else {
    trell::XMLParser xml;
    bool loaded = isPath ? xml.initWithXMLPath(source) : xml.initWithXMLString(source);
    if (!loaded) {
      logger.warn("", "Could not initialize the system check information file");
      return false;
    }
    std::string base = std::string("//SystemCheck/checks/") + element;
    // Asked before the parts, so that a missing block is logged as such and not as a missing major
    // number.
    if (!xml.nodeExistsXQuery(base)) {
      logger.warn("", "%s tag not specified in the system check information file", base.c_str());
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      std::string query = base + "/" + names[i];
      std::string text;
      if (!xml.nodeExistsXQuery(query) || !xml.stringValueForXQuery(query, text)) {
        logger.warn("", "%s not specified in the system check information file", query.c_str());
        return false;
      }
      *texts[i] = text;
      if (!parseVersionNumber(text, numbers[i])) {
        logger.warn("", "%s is not a usable version number in the system check information file",
                    query.c_str());
        return false;
      }
    }
  }
  for (int i = 0; i < 3; ++i) required[i] = numbers[i];
  // One number for the log: 10.9.0 becomes 100900 and 4.19.0 becomes 41900. The decision does not
  // use it, since a part above 99 would run into the next.
  requiredVersion = numbers[0] * 10000 + numbers[1] * 100 + numbers[2];
  char buf[96];
  std::snprintf(buf, sizeof buf, "%ld.%ld.%ld", numbers[0], numbers[1], numbers[2]);
  requiredVersionText = buf;
  return true;
}

bool SystemCheck::readRequirement(const std::string& source, bool isPath, bool useDefault) {
  static const char* const names[3] = {"major", "minor", "service_pack"};
  std::string* texts[3] = {&majorText, &minorText, &servicePackText};
  return readVersion(source, isPath, useDefault, "os_version", names, texts);
}

// Has its own element names and texts but stores into the same required numbers as
// readRequirement, so isOSVersionSupported goes by whichever read succeeded last.
bool SystemCheck::readHxaqRequirement(const std::string& source, bool isPath, bool useDefault) {
  static const char* const names[3] = {"majorhxaq", "minorhxaq", "service_pack_hxaq"};
  std::string* texts[3] = {&hxaqMajorText, &hxaqMinorText, &hxaqServicePackText};
  return readVersion(source, isPath, useDefault, "os_version_hxaq", names, texts);
}

bool SystemCheck::isOSVersionSupported() {
  // Starts at zero, so a part that is not filled in counts as 0 in the comparison.
  int v[3] = {0, 0, 0};
  trell::getOSVersion(v, [this](platform::OsVersion& out) { return runningVersion(out); });
  long major = v[0], minor = v[1], bugFix = v[2];
  logger.info("System OS Version - major = %ld, minor = %ld, bugFix = %ld", major, minor, bugFix);
  long running = major * 10000 + minor * 100 + bugFix;
  logger.debug("Comparing system version = %ld with required version = %ld ", running,
               requiredVersion);
  // Compares major first, then minor, then bugFix. With 5.0.0 required, a running 4.120.0 is
  // refused, although its combined number 52000 is above 50000.
  return std::tie(major, minor, bugFix) >= std::tie(required[0], required[1], required[2]);
}

bool SystemCheck::isHxaqSupported() {
  platform::OsVersion v;
  bool known = runningVersion(v);
  logger.info("System OS Version inside isHxaqSupported- major = %ld, minor = %ld, bugFix = %ld",
              static_cast<long>(v.major), static_cast<long>(v.minor), static_cast<long>(v.patch));
  // An unknown version counts as not supported; it is logged first, so the log shows what was
  // there to decide on.
  if (!known) return false;
  const PlatformFacts& f = platformFactsFor(v.name);
  // The patch level does not count. On Darwin 10.7 passes and 10.6 does not; the Linux row asks
  // for 0.0, which a known version there meets.
  return std::tie(v.major, v.minor) >= std::tie(f.hxaqMajor, f.hxaqMinor);
}

// The return value says that the question could be answered; the answer itself is in out.
bool SystemCheck::isWindowsOS(bool& out) const {
  out = false;
  return true;
}

namespace {

std::string swapCase(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::islower(u))
      c = static_cast<char>(std::toupper(u));
    else if (std::isupper(u))
      c = static_cast<char>(std::tolower(u));
  }
  return out;
}

// 1: case-sensitive, 0: not, -1: this name tells nothing.
int probeName(const std::string& folder, const std::string& name) {
  std::string other = swapCase(name);
  // A name without letters, such as "." or "..", is the same after the swap and cannot show a
  // difference.
  if (other == name) return -1;
  struct stat a {
  }, b{};
  // lstat looks at the entry itself, so a link with a missing target still answers, and two links
  // to one target are not taken for one entry.
  if (lstat((folder + "/" + name).c_str(), &a) != 0) return -1;
  // Only "no such entry" proves that case matters; another error leaves the question open.
  if (lstat((folder + "/" + other).c_str(), &b) != 0) return errno == ENOENT ? 1 : -1;
  // The same device and inode mean that both spellings reach one entry. Different ones mean two
  // entries whose names differ in case only, which needs a case-sensitive folder.
  return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? 0 : 1;
}

}  // namespace

bool isCaseSensitiveVolume(const std::string& path, bool& caseSensitive) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  std::string folder = path;
  // For a file its folder is probed: "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
  if (!S_ISDIR(st.st_mode)) {
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  }

  // An existing entry answers without writing anything.
  if (DIR* d = opendir(folder.c_str())) {
    // The first entry that tells something ends the search. If none does, or the folder cannot be
    // listed, the probe file below decides.
    int answer = -1;
    while (dirent* e = readdir(d)) {
      answer = probeName(folder, e->d_name);
      if (answer != -1) break;
    }
    closedir(d);
    if (answer != -1) {
      caseSensitive = answer == 1;
      return true;
    }
  }

  // A folder without a lettered entry: make one of our own and remove it again.
  std::string name = folder + "/.qarCaseProbeXXXXXX";
  // mkstemp writes the chosen name over the X's, so name is the real path afterwards. The letters
  // in the fixed part make sure that the swapped name differs.
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  close(fd);
  std::string leaf = name.substr(name.find_last_of('/') + 1);
  int answer = probeName(folder, leaf);
  // Removed before the answer is looked at, so the file goes on the undecided path too.
  unlink(name.c_str());
  if (answer == -1) return false;
  caseSensitive = answer == 1;
  return true;
}

bool isDesktopAppSupported() { return SystemCheck().isHxaqSupported(); }
