#include "platform/root_prefix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

TEST(RootPrefix, ComesFromTheEnvironmentAndPrefixesSystemPaths) {
  // ctest gives every test its own root; a test run outside ctest must not see "/".
  const char* env = std::getenv("TRELL_ROOT");
  ASSERT_NE(env, nullptr) << "tests run under ctest with TRELL_ROOT set";
  std::string root = platform::rootPrefix();
  EXPECT_FALSE(root.empty());
  EXPECT_NE(root.back(), '/');
  EXPECT_EQ(platform::underRoot("/tmp"), root + "/tmp");
  EXPECT_EQ(platform::underRoot("var/log"), root + "/var/log");
}

// Catches: a prefix the user owns (or one below a folder the user owns) honoured, which hands
// that user every system folder a root run uses.
TEST(RootPrefix, OnlyARootOnlyPrefixIsHonoured) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the prefixes";
  const std::string base = platform::rootPrefix() + "/prefixes";
  std::filesystem::create_directories(base + "/users/inner");
  std::filesystem::create_directories(base + "/roots");
  std::filesystem::create_directories(base + "/sticky/inner");
  ASSERT_EQ(chown((base + "/users").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((base + "/sticky").c_str(), 01777), 0);
  struct Case {
    std::string prefix;
    bool honoured;
  } cases[] = {{base + "/roots", true},
               {base + "/sticky/inner", true},
               {base + "/users", false},
               {base + "/users/inner", false}};
  for (const Case& c : cases) {
    std::string why;
    const std::string used = platform::usablePrefix((c.prefix + "/").c_str(), why);
    EXPECT_EQ(used, c.honoured ? c.prefix : "") << c.prefix << ": " << why;
  }
}
