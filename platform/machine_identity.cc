/*
 * Reads facts that identify the machine from small text files under the given root, and the user's
 * name from the password database. Finding interfaces and reading an address are separate steps:
 * the first yields sorted names, the second takes one name and checks again that its address is
 * permanent. File contents pass through readSmallFile and trimBlanks, so a trailing newline never
 * reaches a result. Failure is reported by a false return, or by an empty list of interfaces.
 */
#include "platform/machine_identity.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/root_prefix.h"

namespace platform {
namespace {

bool readSmallFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no failure here: it gives an empty text, which the callers refuse after
  // trimming.
  if (in.bad()) return false;
  out = text.str();
  if (out.size() > 4096) out.resize(4096);
  return true;
}

std::string trimBlanks(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string netFolder(const MachineIdentitySources& sources) {
  return sources.root + "/sys/class/net";
}

constexpr int kArphrdEther = 1;
constexpr int kNetAddrPermanent = 0;

bool readIntFile(const std::string& path, int& value) {
  std::string text;
  if (!readSmallFile(path, text)) return false;
  text = trimBlanks(text);
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "1x" is refused, and `value` is left as it was.
  if (*end != '\0') return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

MachineIdentitySources::MachineIdentitySources() : root(rootPrefix()) {}

bool readMachineSerial(const MachineIdentitySources& sources, std::string& out) {
  std::string text;
  if (!readSmallFile(sources.root + "/etc/machine-id", text)) return false;
  text = trimBlanks(text);
  if (text.empty()) return false;
  // A 32-character id keeps its first 23 characters.
  if (text.size() > kMaxSerialTextLength) text.resize(kMaxSerialTextLength);
  out = text;
  return true;
}

void findPrimaryEthernetInterfaces(const MachineIdentitySources& sources,
                                   std::vector<std::string>& out) {
  out.clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(netFolder(sources), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::string dir = entry.path().string();
    int type = -1;
    if (!readIntFile(dir + "/type", type) || type != kArphrdEther) continue;
    // Virtual interfaces (bridges, bonds, veth, tun, ifb) have no backing device.
    struct stat st;
    // stat follows the link, so a "device" entry that leads nowhere also rules the interface out.
    if (stat((dir + "/device").c_str(), &st) != 0) continue;
    // Random or user-set addresses change between boots or configurations.
    int assign = -1;
    if (!readIntFile(dir + "/addr_assign_type", assign) || assign != kNetAddrPermanent) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
}

bool readMacAddress(const MachineIdentitySources& sources, const std::string& interfaceName,
                    uint8_t mac[6]) {
  // An empty name would address the net folder itself, and a slash would make the name span
  // several folders.
  if (interfaceName.empty() || interfaceName.find('/') != std::string::npos) return false;
  std::string dir = netFolder(sources) + "/" + interfaceName;
  int assign = -1;
  if (!readIntFile(dir + "/addr_assign_type", assign) || assign != kNetAddrPermanent) return false;
  std::string text;
  if (!readSmallFile(dir + "/address", text)) return false;
  text = trimBlanks(text);
  unsigned v[6];
  char tail = 0;
  // Six pairs and five colons make 17 characters. The length check is needed because %2x also
  // accepts a single digit; the final %c would raise the count to 7 if anything followed the last
  // pair.
  if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1],
                                       &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
    return false;
  }
  bool nonZero = false;
  for (int i = 0; i < 6; ++i) {
    mac[i] = static_cast<uint8_t>(v[i]);
    nonZero = nonZero || v[i] != 0;
  }
  // `mac` is already overwritten when an all-zero address is refused.
  return nonZero;
}

bool readEffectiveUserName(std::string& out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are checked. The name points into
  // `buf` and is copied out before that goes.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !result->pw_name || !*result->pw_name) {
    return false;
  }
  out = result->pw_name;
  return true;
}

}  // namespace platform
