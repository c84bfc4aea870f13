// What binds the stored-settings keys to this machine and this user: the machine serial, the
// Ethernet address of a stable physical interface, and the process's own user name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Where the identity is read from. Tests point `root` at a fake tree holding etc/machine-id and
// sys/class/net; by default it is the root prefix.
struct MachineIdentitySources {
  std::string root;
  MachineIdentitySources();
  explicit MachineIdentitySources(std::string fakeRoot) : root(std::move(fakeRoot)) {}
};

// The longest serial text the machine signature accepts.
inline constexpr size_t kMaxSerialTextLength = 23;

// The machine serial: /etc/machine-id trimmed of blanks and cut to kMaxSerialTextLength
// characters. World-readable, so root and the user derive the same value. False when the file is
// missing, unreadable or blank.
bool readMachineSerial(const MachineIdentitySources& sources, std::string& out);

// Physical Ethernet interfaces (ARPHRD_ETHER, backed by a device, permanent address), sorted by
// name so that the choice does not depend on directory order or on the default route.
void findPrimaryEthernetInterfaces(const MachineIdentitySources& sources,
                                   std::vector<std::string>& out);

// The interface's address when it is permanent and not all zeros.
bool readMacAddress(const MachineIdentitySources& sources, const std::string& interfaceName,
                    uint8_t mac[6]);

// The short name of the process's effective user: the same user whose home holds its store.
bool readEffectiveUserName(std::string& out);

}  // namespace platform
