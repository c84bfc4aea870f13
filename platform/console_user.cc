#include "platform/console_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/root_prefix.h"

namespace platform {

namespace {

bool parseUid(const char* text, uid_t& out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > static_cast<uid_t>(-2)) return false;
  out = static_cast<uid_t>(v);
  return true;
}

}  // namespace

uid_t consoleUserUid(uid_t realUid, const char* sudoUid, const char* pkexecUid) {
  if (realUid != 0) return realUid;
  uid_t uid;
  if (parseUid(sudoUid, uid)) return uid;
  if (parseUid(pkexecUid, uid)) return uid;
  return realUid;
}

bool lookUpUser(uid_t uid, ConsoleUser& out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE) {
    if (buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
  if (!result || !pw.pw_dir || !*pw.pw_dir) return false;
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.name = pw.pw_name ? pw.pw_name : "";
  out.home = underRoot(pw.pw_dir);
  while (out.home.size() > 1 && out.home.back() == '/') out.home.pop_back();
  return true;
}

bool consoleUser(ConsoleUser& out) {
  uid_t uid = consoleUserUid(getuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"));
  return lookUpUser(uid, out);
}

std::vector<gid_t> userGroups(const ConsoleUser& user) {
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    // count now holds the number needed.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return {user.gid};
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace platform
