// The install-manager library is loaded only from a copy that passed the signer check: the
// file and its signature are copied into a fresh private folder, and that copy is the one both
// checked and opened, so nobody can swap the file between the check and the load.
#pragma once

#include <functional>
#include <string>

namespace jexsign {

// kToolFailed: the signer tool did not run to its end (killed by a signal, say), so nothing is
// known of the signature; kUnreadable: the tool found no signature it could confirm.
enum class Verdict { kMaker, kNotMaker, kUnreadable, kToolFailed };

struct CheckedCopy {
  std::string folder;  // the private folder (0700), removed by removeCheckedCopy
  std::string path;    // the copied library
  std::string chain;   // the signer chain of the copy, empty when it could not be read
  Verdict verdict = Verdict::kUnreadable;
  int copyError = 0;   // the system's error when the copy could not be made
  int toolSignal = 0;  // the signal that ended the signer tool, when one did
};

// Copies `source` and "source.p7s" into a new folder under `parent` and checks the copy with
// the signer tool (empty: the tool beside this program). False, with copyError set, when the
// library or its signature could not be copied. `stop` ends the tool's check early (a cancelled
// run): kToolFailed.
bool makeCheckedCopy(const std::string& source, const std::string& parent,
                     const std::string& toolPath, CheckedCopy& out,
                     const std::function<bool()>& stop = nullptr);
void removeCheckedCopy(CheckedCopy& copy);

}  // namespace jexsign
