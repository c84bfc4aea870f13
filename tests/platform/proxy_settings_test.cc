/*
 * Feeds made-up environments and settings to the proxy reader and the per-URL choice, and compares
 * the resulting strings. The first test passes its own lookup and so never touches the real
 * environment; the last one uses the default lookup and has to set the process's own http_proxy.
 */
#include "platform/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The closure owns the map, so a pointer it hands out stays valid only while that closure lives.
// An unset name gives nullptr, as getenv does.
platform::EnvironmentLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxySettings, LowerCaseWinsAndUpperCaseIsTheFallback) {
  auto s = platform::readProxySettings(env({{"http_proxy", "http://lower:1"},
                                            {"HTTP_PROXY", "http://upper:2"},
                                            {"HTTPS_PROXY", "upper-tls:3"},
                                            {"NO_PROXY", "internal"}}));
  EXPECT_EQ(s.httpProxy, "http://lower:1");
  EXPECT_EQ(s.httpsProxy, "upper-tls:3");
  EXPECT_EQ(s.noProxy, "internal");
  auto none = platform::readProxySettings(env({}));
  EXPECT_TRUE(none.httpProxy.empty());
  EXPECT_TRUE(none.httpsProxy.empty());
}

TEST(ProxySettings, ProxyChosenPerUrl) {
  platform::ProxySettings s{"http://p1:8080", "p2:3128",
                            "localhost, .corp.example,10.0.0.1,"
                            "host.with:99,[::1]"};
  struct {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http://example.com/a?b", "http://p1:8080"},
      {"https://example.com/", "http://p2:3128"},
      {"HTTPS://Example.COM", "http://p2:3128"},
      {"http://localhost:8080/x", ""},
      {"http://a.corp.example/", ""},
      {"http://corp.example/", ""},
      {"http://notcorp.example/", "http://p1:8080"},
      {"http://10.0.0.1/", ""},
      {"http://10.0.0.10/", "http://p1:8080"},
      {"http://host.with/", ""},
      {"http://[::1]:80/", ""},
      {"http://user:pw@localhost/", ""},
      {"ftp://example.com/", ""},
  };
  // Names match whole or at a dot: a.corp.example is bypassed, notcorp.example is not.
  for (const auto& c : cases) EXPECT_EQ(platform::proxyForUrl(s, c.url), c.proxy) << c.url;
  platform::ProxySettings all{"http://p1:8080", "", "*"};
  EXPECT_EQ(platform::proxyForUrl(all, "http://example.com/"), "");
  EXPECT_EQ(platform::proxyForUrl(all, "https://example.com/"), "");
}

TEST(ProxySettings, ASnapshotDoesNotFollowLaterChanges) {
  setenv("http_proxy", "http://first:1", 1);
  auto before = platform::readProxySettings();
  setenv("http_proxy", "http://second:2", 1);
  auto after = platform::readProxySettings();
  unsetenv("http_proxy");
  EXPECT_EQ(before.httpProxy, "http://first:1");
  EXPECT_EQ(after.httpProxy, "http://second:2");
}

}  // namespace
