#include "platform/root_prefix.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
