#include "app/jex_signer_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "app/library_common.h"
#include "trellutils/code_signer.h"
#include "trellutils/guarded_open.h"

namespace jexsign {

namespace {

// Copies into a name that must not exist yet; a link planted there, or at the source, is never
// followed, and the source is read only as a plain file of root's or of its folder's owner, no
// larger than a library's package and not sparse. Answers 0, or the system's error of the step
// that failed.
int copyInto(const std::string& from, const std::string& to) {
  std::string why;
  return trell::copyGuardedFile(from, trell::GuardedOpen{}, to, 0600, why, kMaxLibraryPackageBytes);
}

}  // namespace

bool makeCheckedCopy(const std::string& source, const std::string& parent,
                     const std::string& toolPath, CheckedCopy& out,
                     const std::function<bool()>& stop) {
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
  const trell::SignerRun run = trell::readSignerChain(
      out.path, out.chain, toolPath.empty() ? trell::defaultSignerToolPath() : toolPath, stop);
  out.toolSignal = run.signal;
  if (run.report == trell::SignerReport::kToolFailed) {
    out.chain.clear();
    out.verdict = Verdict::kToolFailed;
  } else if (out.chain.empty()) {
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
