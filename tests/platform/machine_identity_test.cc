// Machine identity read from fake /etc and sysfs trees: which interface is chosen, which are
// skipped, and how the serial is shaped.
#include "platform/machine_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/root_prefix.h"

namespace {

namespace fs = std::filesystem;

// Runs the interface choice, the address reading and the serial reading against small file trees
// built under a scratch root, so the results do not depend on the hardware of the machine. Each
// Iface becomes a directory of sysfs-style files, and macOf turns listing plus reading into one
// string that a table can compare. The last two tests differ: they look at the real effective user
// and the default root.
struct Iface {
  std::string name;
  int type;
  bool device;
  int assign;
  std::string address;
};

class FakeTree {
 public:
  // Deletes whatever an earlier run left under the same name, so two trees alive at once need
  // different names. Nothing removes the tree afterwards.
  explicit FakeTree(const std::string& name) {
    std::string base = platform::rootPrefix().empty() ? "/tmp/mi-test" : platform::rootPrefix();
    root = base + "/fake/" + name;
    fs::remove_all(root);
    fs::create_directories(root + "/sys/class/net");
  }
  void put(const std::string& rel, const std::string& text) {
    // The paths start with "/", so they are appended as strings; joining them with the path
    // operator "/" would discard the root and write to the real system.
    fs::create_directories(fs::path(root + rel).parent_path());
    std::ofstream(root + rel) << text;
  }
  void add(const Iface& i) {
    std::string dir = "/sys/class/net/" + i.name;
    put(dir + "/type", std::to_string(i.type) + "\n");
    put(dir + "/addr_assign_type", std::to_string(i.assign) + "\n");
    put(dir + "/address", i.address + "\n");
    // Only the presence of this entry marks an interface as physical; it has no content.
    if (i.device) fs::create_directories(root + dir + "/device");
  }
  platform::MachineIdentitySources sources() const {
    return platform::MachineIdentitySources(root);
  }
  std::string root;
};

// Takes the first listed interface whose address can be read, so a candidate may be rejected by
// either call and the tests do not tell which. "none" means that the list was empty or no address
// could be read.
std::string macOf(const FakeTree& tree) {
  std::vector<std::string> names;
  platform::findPrimaryEthernetInterfaces(tree.sources(), names);
  for (const auto& n : names) {
    uint8_t mac[6];
    if (!platform::readMacAddress(tree.sources(), n, mac)) continue;
    // Twelve hex digits and the terminator.
    char text[13];
    snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return n + "=" + text;
  }
  return "none";
}

TEST(MachineIdentityTest, ChoosesLowestNamedPhysicalPermanentInterface) {
  // From the br0 row on, the interface to be skipped has the lower name wherever there are two, so
  // a choice by name alone would fail.
  struct Case {
    const char* what;
    std::vector<Iface> ifaces;
    const char* expected;
  } cases[] = {
      {"lowest name wins, whatever the creation order",
       {{"eth1", 1, true, 0, "00:11:22:33:44:55"}, {"eth0", 1, true, 0, "02:fc:00:00:00:01"}},
       "eth0=02fc00000001"},
      {"loopback skipped",
       {{"lo", 772, false, 0, "00:00:00:00:00:00"}, {"enp3s0", 1, true, 0, "aa:bb:cc:dd:ee:ff"}},
       "enp3s0=aabbccddeeff"},
      {"virtual (no device) skipped even when lower-named",
       {{"br0", 1, false, 0, "12:34:56:78:9a:bc"}, {"eth0", 1, true, 0, "02:00:00:00:00:07"}},
       "eth0=020000000007"},
      {"random address skipped",
       {{"eth0", 1, true, 1, "de:41:4e:ea:de:ca"}, {"eth1", 1, true, 0, "02:00:00:00:00:08"}},
       "eth1=020000000008"},
      {"user-set address skipped",
       {{"eno1", 1, true, 3, "02:00:00:00:00:01"}, {"eno2", 1, true, 0, "02:00:00:00:00:02"}},
       "eno2=020000000002"},
      {"all-zero address skipped",
       {{"eth0", 1, true, 0, "00:00:00:00:00:00"}, {"eth1", 1, true, 0, "02:00:00:00:00:09"}},
       "eth1=020000000009"},
      {"non-Ethernet type skipped",
       {{"ib0", 32, true, 0, "80:00:00:00:00:01"}, {"wwan0", 1, true, 0, "02:00:00:00:00:0a"}},
       "wwan0=02000000000a"},
      {"malformed address skipped",
       {{"eth0", 1, true, 0, "02:00:00:00:00"}, {"eth1", 1, true, 0, "02:00:00:00:00:0b"}},
       "eth1=02000000000b"},
      {"nothing usable", {{"lo", 772, false, 0, "00:00:00:00:00:00"}}, "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered tree for each row keeps the interfaces of one case out of the next.
    FakeTree tree("iface" + std::to_string(n++));
    for (const auto& i : c.ifaces) tree.add(i);
    EXPECT_EQ(macOf(tree), c.expected) << c.what;
  }
  FakeTree empty("no-sysfs");
  // A missing sysfs must give an empty result, just like a tree without interfaces.
  fs::remove_all(empty.root + "/sys");
  EXPECT_EQ(macOf(empty), "none");
}

TEST(MachineIdentityTest, SerialFromMachineId) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    bool found;
    // Compared only when found is true.
    const char* serial;
  } cases[] = {
      {"32 hex digits cut to the 23 the signature takes", "3d1219c7c4c5404aaa1f6d2a48adfda4\n",
       true, "3d1219c7c4c5404aaa1f6d2"},
      {"blanks trimmed", "  abc123 \n", true, "abc123"},
      {"blank counts as missing", " \n\t", false, ""},
      {"missing file", nullptr, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeTree tree("serial" + std::to_string(n++));
    if (c.content) tree.put("/etc/machine-id", c.content);
    // The marker shows that a failed read leaves the caller's string alone, for a blank file as
    // well as a missing one.
    std::string serial = "untouched";
    EXPECT_EQ(platform::readMachineSerial(tree.sources(), serial), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(serial, c.serial) << c.what;
    } else {
      EXPECT_EQ(serial, "untouched") << c.what;
    }
  }
}

TEST(MachineIdentityTest, UserNameIsTheEffectiveUser) {
  std::string name;
  ASSERT_TRUE(platform::readEffectiveUserName(name));
  EXPECT_FALSE(name.empty());
  // Only for root is the expected name known in advance; other users get just the non-empty check.
  if (geteuid() == 0) {
    EXPECT_EQ(name, "root");
  }
}

TEST(MachineIdentityTest, DefaultSourcesUseTheRootPrefix) {
  // Compares the root string alone and reads no machine files.
  EXPECT_EQ(platform::MachineIdentitySources().root, platform::rootPrefix());
}

}  // namespace
