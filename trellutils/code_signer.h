// Who signed a file: the signer tool reports the signing authorities, leaf first, and the
// chain is accepted only when it names the maker.
#pragma once

#include <functional>
#include <string>

namespace trell {

// The authorities joined by "{|}", in the order the tool printed them.
using CANameChain = std::string;

// The signer tool installed beside this program's executable.
std::string defaultSignerToolPath();

// What the signer tool's run says of a file. A tool that could not run to its end (missing,
// killed by a signal, out of time) has said nothing about the signature: that is no verdict of
// "unsigned".
enum class SignerReport { kSigned, kUnsigned, kToolFailed };
struct SignerRun {
  SignerReport report = SignerReport::kToolFailed;
  int signal = 0;  // the signal that ended the tool, when one did
};

// Appends the authorities of the file at `path` to `chain` and says how the tool ended. Nothing
// is appended when the file or the tool is missing, or when the tool does not confirm the
// signature (non-zero exit: kUnsigned). `stop`, when given, ends the tool's run early (a
// cancelled run): kToolFailed.
SignerRun readSignerChain(const std::string& path, std::string& chain, const std::string& toolPath,
                          const std::function<bool()>& stop = nullptr);

// Appends the authorities of the file at `path` to `chain`. Nothing is appended when the file
// or the tool is missing, or when the tool does not confirm the signature (non-zero exit).
void readCodeSignAuthorities(const std::string& path, std::string& chain);
void readCodeSignAuthorities(const std::string& path, std::string& chain,
                             const std::string& toolPath);

// Clears `chain` and reads it; true when NO chain was obtained (callers treat true as failure).
bool getCANameChain(const std::string& path, std::string& chain);
bool getCANameChain(const std::string& path, std::string& chain, const std::string& toolPath);

// True when the chain names the maker.
bool isTovinCertificateChain(const std::string& chain);

}  // namespace trell
