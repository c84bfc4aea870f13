#include "trellutils/code_signer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "platform/process.h"
#include "platform/run_tool.h"

namespace trell {

namespace {

const char kSeparator[] = "{|}";
const char kAuthority[] = "Authority=";

// Splits at every newline character: LF, VT, FF, CR, NEL, LINE and PARAGRAPH SEPARATOR.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t skip = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      skip = 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      skip = 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      skip = 3;
    }
    if (skip) {
      out.push_back(current);
      current.clear();
      i += skip - 1;
    } else {
      current += text[i];
    }
  }
  out.push_back(current);
  return out;
}

}  // namespace

std::string defaultSignerToolPath() {
  const std::string path = platform::ownExecutable();
  if (path.empty()) return "";
  std::string::size_type slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
         "/trell-codesign";
}

void readCodeSignAuthorities(const std::string& path, std::string& chain) {
  readCodeSignAuthorities(path, chain, defaultSignerToolPath());
}

void readCodeSignAuthorities(const std::string& path, std::string& chain,
                             const std::string& toolPath) {
  readSignerChain(path, chain, toolPath);
}

SignerRun readSignerChain(const std::string& path, std::string& chain, const std::string& toolPath,
                          const std::function<bool()>& stop) {
  SignerRun result;
  struct stat st;
  // Nothing to sign is unsigned; no tool to ask is a failed tool.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    result.report = SignerReport::kUnsigned;
    return result;
  }
  if (toolPath.empty() || ::stat(toolPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return result;
  platform::ToolOptions options;
  options.captureOutput = true;
  // Only the tool's report counts: diagnostics could echo text (such as the file's name) that
  // looks like an authority line.
  options.discardErrors = true;
  options.timeout = std::chrono::seconds(60);
  options.stop = stop;
  platform::ToolRun run = platform::runTool(toolPath, {"-dvv", path}, options);
  if (!run.exited) {
    result.signal = run.signal;
    return result;
  }
  // Unverifiable means unsigned: without a clean exit nothing the tool printed is believed.
  result.report = SignerReport::kUnsigned;
  if (run.exitStatus != 0) return result;
  for (const std::string& line : lines(run.output)) {
    // The field must start the line; "Authority=" inside another field names nobody.
    if (line.compare(0, sizeof kAuthority - 1, kAuthority) != 0) continue;
    if (!chain.empty()) chain += kSeparator;
    chain += line.substr(sizeof kAuthority - 1);
    result.report = SignerReport::kSigned;
  }
  return result;
}

bool getCANameChain(const std::string& path, std::string& chain) {
  return getCANameChain(path, chain, defaultSignerToolPath());
}

bool getCANameChain(const std::string& path, std::string& chain, const std::string& toolPath) {
  chain.clear();
  readCodeSignAuthorities(path, chain, toolPath);
  return chain.empty();
}

bool isTovinCertificateChain(const std::string& chain) {
  std::string copy;
  copy.reserve(chain.size());
  for (char c : chain) {
    if (c == ',' || c == '.') continue;
    copy += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return copy.find("tovin systems incorporated") != std::string::npos ||
         copy.find("tovin systems inc") != std::string::npos;
}

}  // namespace trell
