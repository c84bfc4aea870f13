#include "platform/console_user.h"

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

}  // namespace platform
