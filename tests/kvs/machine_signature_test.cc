// The machine signature's layout for each combination of identity sources, the program's own
// MD5 and Base64, and the serial list.
#include "kvs/machine_signature.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "kvs_test_util.h"

namespace {

namespace fs = std::filesystem;

// The trailing newline matches the form of a real machine-id file. Only the first 23 of the 32 hex
// digits make up the serial: kSerialPart is the digest of that cut text, and SerialList expects
// the same cut.
constexpr const char* kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
// First 14 Base64 characters of the MD5 of each identity text.
constexpr const char* kMacPart = "ZGCUR9mDLWxkXL";     // "02fc00000001"
constexpr const char* kSerialPart = "CyatSvdoaUBNU/";  // "3d1219c7c4c5404aaa1f6d2"
// Fills the slot of a source that is missing. OwnMd5AndBase64 below expects the whole text,
// n+Tsupp6PV8UwdrsZFYI1Q==, of which these are the first 14 characters.
constexpr const char* kEmptyPart = "n+Tsupp6PV8Uwd";   // "EmptyValue"

// A source that is not asked for has no file at all, rather than an empty one. scratchDir wipes
// the folder first, so roots that must exist side by side need different names.
std::string fakeRoot(const std::string& name, bool mac, bool serial) {
  std::string root = kvstest::scratchDir("identity-" + name);
  if (serial) kvstest::writeFile(root + "/etc/machine-id", kMachineId);
  if (mac) {
    std::string dir = root + "/sys/class/net/eth0";
    kvstest::writeFile(dir + "/type", "1\n");
    kvstest::writeFile(dir + "/addr_assign_type", "0\n");
    kvstest::writeFile(dir + "/address", "02:fc:00:00:00:01\n");
    fs::create_directories(dir + "/device");
  }
  return root;
}

// A signature is 4 + 14 + 14 = 32 characters: the prefix, the address part, the serial part. A
// missing source keeps its slot, so the two single-source cases differ in which half holds
// kEmptyPart.
TEST(MachineSignatureTest, LayoutForEachSourceCombination) {
  struct Case {
    const char* what;
    bool mac;
    bool serial;
    std::string expected;
    bool whole;
  } cases[] = {
      {"both sources", true, true, std::string("5000") + kMacPart + kSerialPart, true},
      {"serial only", false, true, std::string("5000") + kEmptyPart + kSerialPart, false},
      {"address only", true, false, std::string("5000") + kMacPart + kEmptyPart, false},
  };
  for (const auto& c : cases) {
    platform::MachineIdentitySources sources(fakeRoot(c.what, c.mac, c.serial));
    char buffer[kvs::kMachineSignatureSize];
    // The fill makes the check of buffer[32] meaningful: the terminator is there only if the call
    // wrote it. The flag below likewise starts at the opposite of the expected value.
    memset(buffer, 'x', sizeof(buffer));
    bool whole = !c.whole;
    ASSERT_TRUE(kvs::GenerateMachineSignature(buffer, sources, &whole)) << c.what;
    EXPECT_EQ(buffer[32], '\0') << c.what;
    EXPECT_EQ(std::string(buffer), c.expected) << c.what;
    EXPECT_EQ(whole, c.whole) << c.what;
  }
}

// The call still succeeds without any source; only the flag tells the caller that the result does
// not identify the machine. The 28 characters after the prefix are random, so just their kind is
// checked.
TEST(MachineSignatureTest, NoSourceGivesRandomFallback) {
  platform::MachineIdentitySources sources(fakeRoot("none", false, false));
  char buffer[kvs::kMachineSignatureSize];
  bool whole = true;
  ASSERT_TRUE(kvs::GenerateMachineSignature(buffer, sources, &whole));
  EXPECT_FALSE(whole);
  std::string text(buffer);
  ASSERT_EQ(text.size(), 32u);
  EXPECT_EQ(text.substr(0, 4), "F000");
  for (size_t i = 4; i < 32; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i]))) << i;
}

TEST(MachineSignatureTest, OwnMd5AndBase64) {
  struct Case {
    std::string text;
    const char* base64;
  } cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"EmptyValue", "n+Tsupp6PV8UwdrsZFYI1Q=="},
      {std::string(100, 'a'), "NqksyUqeD6IfYl+L+wB63w=="},  // crosses a 64-byte block
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(kvs::md5Base64(c.text.data(), c.text.size(), out));
    EXPECT_EQ(out, c.base64) << c.text.size();
  }
  struct B64 {
    const char* in;
    const char* out;
  } b64[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : b64) {
    // The old content must be replaced, not appended to, and the return value is the length of the
    // text: 4 for "abc".
    std::string out = "junk";
    EXPECT_EQ(kvs::base64Encode(reinterpret_cast<const unsigned char*>(c.in), strlen(c.in), out),
              static_cast<int>(strlen(c.out)));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  // Zero length is an error here, while md5Base64 above accepts an empty text.
  EXPECT_EQ(kvs::base64Encode(reinterpret_cast<const unsigned char*>("x"), 0, out), -1);
  EXPECT_EQ(kvs::base64Encode(nullptr, 3, out), -1);
}

TEST(MachineSignatureTest, HexDigitChar) {
  EXPECT_EQ(kvs::hexDigitChar(0), '0');
  EXPECT_EQ(kvs::hexDigitChar(5), '5');
  EXPECT_EQ(kvs::hexDigitChar(10), 'A');
  EXPECT_EQ(kvs::hexDigitChar(15), 'F');
  EXPECT_EQ(kvs::hexDigitChar(16), 'U');
  EXPECT_EQ(kvs::hexDigitChar(-1), 'U');
}

TEST(MachineSignatureTest, SerialList) {
  std::vector<std::string> list;
  platform::MachineIdentitySources with(fakeRoot("list", false, true));
  EXPECT_TRUE(kvs::getMachineSerialNumbers(list, with));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "3d1219c7c4c5404aaa1f6d2");
  platform::MachineIdentitySources without(fakeRoot("nolist", false, false));
  // A failed call neither clears the list nor adds to it, so the serial from the first call is
  // still there.
  EXPECT_FALSE(kvs::getMachineSerialNumbers(list, without));
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
