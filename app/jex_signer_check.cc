#include "app/jex_signer_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "trellutils/code_signer.h"

namespace jexsign {

namespace {

// Copies into a name that must not exist yet; a link planted there is never followed. Answers
// 0, or the system's error of the step that failed.
int copyInto(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  std::vector<char> buffer(1 << 16);
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : EIO;
        break;
      }
      done += w;
    }
    if (error != 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(to.c_str());
  return error;
}

}  // namespace

bool makeCheckedCopy(const std::string& source, const std::string& parent,
                     const std::string& toolPath, CheckedCopy& out) {
  out = CheckedCopy();
  if (source.empty() || parent.empty()) return false;
  std::string pattern = parent + "/jex-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp makes the folder 0700 for this (root) process alone.
  if (!::mkdtemp(name.data())) {
    out.copyError = errno;
    return false;
  }
  out.folder = name.data();
  out.path = out.folder + "/TovinJex.dylib";
  if (const int e = copyInto(source, out.path); e != 0) {
    removeCheckedCopy(out);
    out.copyError = e;
    return false;
  }
  // A missing signature is simply unsigned: the check below fails closed. A signature that is
  // there but could not be copied is no verdict on the library at all.
  if (const int e = copyInto(source + ".p7s", out.path + ".p7s"); e != 0 && e != ENOENT) {
    removeCheckedCopy(out);
    out.copyError = e;
    return false;
  }
  const bool failed = toolPath.empty() ? trell::getCANameChain(out.path, out.chain)
                                       : trell::getCANameChain(out.path, out.chain, toolPath);
  if (failed) {
    out.verdict = Verdict::kUnreadable;
  } else {
    out.verdict = trell::isTovinCertificateChain(out.chain) ? Verdict::kMaker : Verdict::kNotMaker;
  }
  return true;
}

void removeCheckedCopy(CheckedCopy& copy) {
  if (!copy.folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(copy.folder, ec);
  }
  copy = CheckedCopy();
}

}  // namespace jexsign
