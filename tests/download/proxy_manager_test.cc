/*
 * Checks how proxy settings are taken from environment variables into a snapshot that callers can
 * hold. Lower-case names win over upper-case ones, and a later change shows only after
 * proxyHasChanged. The environment belongs to the whole process, so the fixture clears the six
 * names before and after each test.
 */
#include "download/proxy_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace dle {
namespace {

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : kNames) unsetenv(n);
  }
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
};

TEST_F(ProxyEnv, LowerCaseWinsAndUpperCaseFillsIn) {
  setenv("http_proxy", "http://lower:1", 1);
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("HTTPS_PROXY", "http://upper:2", 1);
  setenv("no_proxy", "localhost,.corp", 1);
  ProxyManager m;
  auto d = m.gProxyDict();
  EXPECT_EQ(d->httpProxy, "http://lower:1");
  EXPECT_EQ(d->httpsProxy, "http://upper:2");
  EXPECT_EQ(d->noProxy, "localhost,.corp");
}

TEST_F(ProxyEnv, NothingSetMeansDirect) {
  ProxyManager m;
  ASSERT_NE(m.gProxyDict(), nullptr);
  EXPECT_TRUE(m.gProxyDict()->httpProxy.empty());
  EXPECT_TRUE(m.gProxyDict()->httpsProxy.empty());
}

TEST_F(ProxyEnv, AChangeIsSeenOnTheNextSnapshotOnly) {
  setenv("https_proxy", "http://first:8080", 1);
  ProxyManager m;
  // The held snapshot must outlive its replacement unchanged. Setting a null dictionary later
  // gives an empty one, even though the variable is still set.
  auto held = m.gProxyDict();
  setenv("https_proxy", "http://second:8080", 1);
  EXPECT_EQ(m.gProxyDict()->httpsProxy, "http://first:8080");
  m.proxyHasChanged();
  EXPECT_EQ(m.gProxyDict()->httpsProxy, "http://second:8080");
  EXPECT_EQ(held->httpsProxy, "http://first:8080");
  m.setGProxyDict(nullptr);
  ASSERT_NE(m.gProxyDict(), nullptr);
  EXPECT_TRUE(m.gProxyDict()->httpsProxy.empty());
}

}  // namespace
}  // namespace dle
