// The connection against real servers started for the test: nginx (HEAD, ranges, keep-alive,
// TLS) and tinyproxy (plain, Basic auth, no request past the proxy).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/download_http_connection.h"
#include "tests/download/support/connection_support.h"

namespace dle {
namespace {

using namespace connsupport;

// Larger reads than in the scripted tests; the 300000-byte file still takes at least five of them.
Body readAll(DownloadHttpConnection& c) { return connsupport::readAll(c, 65536); }

// Uses the full byte range, zeros included, so the data must be handled by length. The sequence
// repeats every 896 bytes, and neither the range starts of 100000 and 200000 nor a 4096-byte read
// is a multiple of that, so a wrong offset or a lost chunk shows as different bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Waits for the tool and returns its exit code, or -1 when it could not be started or was ended by
// a signal. Callers can therefore treat anything but 0 as failure.
int runTool(const std::vector<std::string>& argv) {
  pid_t pid = testsupport::spawn(argv);
  if (pid <= 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own nginx over a fresh directory holding file.bin. docs must be set before
// the server is created from it, but files can be added while it runs, as the large-body test
// does.
class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = testsupport::scratchDir("docs");
    file = pattern(300000);
    testsupport::writeFile(docs + "/file.bin", file);
    server = std::make_unique<testsupport::Nginx>(docs);
    // A fatal failure in SetUp keeps the test body from running against a server that never came
    // up.
    ASSERT_TRUE(server->ready) << server->error();
  }
  std::string docs;
  std::string file;
  std::unique_ptr<testsupport::Nginx> server;
};

TEST_F(NginxTest, HeadGivesSizeETagAndRangeSupport) {
  Download d(server->port, "file.bin");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  uint64_t size = 0;
  ASSERT_TRUE(conn.getRemoteFileSize(size));
  EXPECT_EQ(size, file.size());
  std::string eTag;
  conn.getResponseHeader("ETag", eTag);
  EXPECT_FALSE(eTag.empty());
  EXPECT_TRUE(conn.isByteRangeSupported(size, true));
}

TEST_F(NginxTest, RangesAndKeepAliveReuseOneConnection) {
  Download d(server->port, "file.bin");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  uint64_t size = 0;
  ASSERT_TRUE(conn.getRemoteFileSize(size));
  std::string eTag;
  conn.getResponseHeader("ETag", eTag);
  // From here on the ETag of each range answer is compared with the one from the HEAD, so a file
  // changed in between would be refused.
  d.context.setDownloadETag(eTag);
  // First and last byte, both included: three pieces of 100000 bytes that cover the 300000-byte
  // file without gap or overlap.
  const uint64_t ranges[][2] = {{0, 99999}, {100000, 199999}, {200000, 299999}};
  for (const auto& r : ranges) {
    // A finished GET needs cancel and init before the next one on the same connection.
    conn.cancel();
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendRangeRequest(r[0], r[1]));
    Body b = readAll(conn);
    ASSERT_EQ(b.result, DownloadHttpConnection::kReadFinished);
    EXPECT_EQ(b.data, file.substr(r[0], r[1] - r[0] + 1));
  }
  // A second connection object has a connection of its own.
  DownloadHttpConnection other(&d.context, &d.settings);
  other.init(&d.context, &d.settings);
  ASSERT_TRUE(other.sendRangeRequest(0, 9));
  EXPECT_EQ(readAll(other).data, file.substr(0, 10));

  // nginx writes the log line after the answer; give it a moment (long on a loaded machine).
  std::vector<std::string> lines;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    // The whole log is read again on each pass, so the lines of the last pass must go or they
    // would be counted twice.
    lines.clear();
    std::string log = server->accessLog();
    size_t start = 0;
    // Takes only lines that end in a newline; one still being written waits for the next pass.
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(log.substr(start, nl - start));
    }
    if (lines.size() >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One HEAD, three ranges and the GET of the second object. The checks below index up to
  // lines[4], so a different count must stop the test.
  ASSERT_EQ(lines.size(), 5u);
  std::set<std::string> firstFour;
  for (int i = 0; i < 4; ++i) {
    // The text before the first blank identifies the connection. The set collapses equal values,
    // so a size of 1 means that all four requests travelled on the same one.
    firstFour.insert(lines[i].substr(0, lines[i].find(' ')));
    EXPECT_NE(lines[i].find(i == 0 ? " HEAD " : " GET "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(i == 0 ? " 200" : " 206"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(firstFour.size(), 1u) << "HEAD and three ranges must share one kept-alive connection";
  EXPECT_EQ(firstFour.count(lines[4].substr(0, lines[4].find(' '))), 0u);
  // The number before the method counts requests on the connection, so the last range must be the
  // fourth.
  EXPECT_NE(lines[3].find(" 4 GET "), std::string::npos) << lines[3];
}

TEST_F(NginxTest, LargeBodiesReadInSmallChunksArriveWhole) {
  // Larger than what the transfer buffers before it pauses, so pausing and resuming is exercised.
  const std::string big = pattern(5 * 1024 * 1024 + 17);
  testsupport::writeFile(docs + "/big.bin", big);
  Download d(server->port, "big.bin");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  std::string data;
  std::vector<char> buf(4096);
  int r = DownloadHttpConnection::kReadMore;
  // About 1281 reads are the least that can do it; the high cap leaves room for short and empty
  // ones and still ends a transfer that never finishes.
  for (int i = 0; i < 200000 && r == DownloadHttpConnection::kReadMore; ++i) {
    uint32_t got = 0;
    r = conn.readChunk(buf.data(), got, static_cast<uint32_t>(buf.size()));
    data.append(buf.data(), got);
  }
  EXPECT_EQ(r, DownloadHttpConnection::kReadFinished);
  EXPECT_TRUE(data == big) << "got " << data.size() << " of " << big.size();

  conn.cancel();
  conn.init(&d.context, &d.settings);
  // The same object is used again after a complete body, so pauses left over from the first
  // transfer must not disturb this one. With both ends included, the range is 3145728 - 1000 + 1 =
  // 3144729 bytes.
  ASSERT_TRUE(conn.sendRangeRequest(1000, 3 * 1024 * 1024));
  Body b = readAll(conn);
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished);
  EXPECT_TRUE(b.data == big.substr(1000, 3 * 1024 * 1024 - 1000 + 1));
}

TEST_F(NginxTest, MissingFileIsKind6) {
  Download d(server->port, "nothing-here.bin");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendRangeRequest(0, 9));
  Body b = readAll(conn);
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
  // nginx sends an HTML page along with a 404; it must not be passed off as bytes 0-9 of the file.
  EXPECT_TRUE(b.data.empty());
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_BAD_URL);
  EXPECT_EQ(lastError(conn).code, 404);
}

// --- TLS --------------------------------------------------------------------------------------

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::scratchDir("tls");
    docs = testsupport::scratchDir("tlsdocs");
    testsupport::writeFile(docs + "/f.txt", "secure payload");
    // Both certificates come from the same CA and differ in the name they carry, so a refusal of
    // "wronghost" can only be about the host.
    if (!makeCert("good", "subjectAltName=IP:127.0.0.1") ||
        !makeCert("wronghost", "subjectAltName=DNS:other.invalid")) {
      FAIL() << "openssl could not make test certificates in " << dir;
    }
  }
  // Makes a key and a certificate signed by "ca". The first call also creates two self-signed CAs:
  // "ca", which signs, and "otherca", which signs nothing and serves as an unrelated one to trust.
  // haveCa is set only after both exist; making them again on a later call would replace "ca" and
  // leave the earlier certificates without their issuer.
  bool makeCert(const std::string& name, const std::string& san) {
    if (!haveCa) {
      for (const char* ca : {"ca", "otherca"}) {
        if (runTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     dir + "/" + ca + ".key", "-out", dir + "/" + ca + ".pem", "-days", "2",
                     "-subj", std::string("/CN=Trell Test ") + ca}) != 0) {
          return false;
        }
      }
      haveCa = true;
    }
    // The subject name goes in at signing, through the extension file, since "openssl x509 -req"
    // does not by default copy extensions from the request.
    testsupport::writeFile(dir + "/" + name + ".ext", san + "\n");
    // The order is fixed: the second command signs the request file that the first one writes.
    // "-nodes" leaves the key without a passphrase, so nginx can start unattended.
    return runTool({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
                    "/CN=" + name}) == 0 &&
           runTool({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA",
                    dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out",
                    dir + "/" + name + ".pem", "-days", "2", "-extfile",
                    dir + "/" + name + ".ext"}) == 0;
  }
  std::string dir;
  std::string docs;
  bool haveCa = false;
};

TEST_F(TlsTest, CertificatesAreVerified) {
  struct Case {
    std::string cert;
    bool trustCa;
    bool ok;
  } cases[] = {
      {"good", true, true},
      {"good", false, false},      // unknown issuer
      {"wronghost", true, false},  // trusted issuer, other host
  };
  for (const auto& c : cases) {
    testsupport::Nginx server(docs, dir + "/" + c.cert + ".pem", dir + "/" + c.cert + ".key");
    ASSERT_TRUE(server.ready) << server.error();
    Download d(server.port, "f.txt", true);
    // Trusting only an unrelated CA stands for "the issuer is not known".
    d.context.timeouts.caFile = dir + (c.trustCa ? "/ca.pem" : "/otherca.pem");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    // True for the bad certificates too; the failed handshake is reported by the read.
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    if (c.ok) {
      EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished) << c.cert;
      EXPECT_EQ(b.data, "secure payload");
    } else {
      EXPECT_EQ(b.result, DownloadHttpConnection::kReadError) << c.cert;
      EXPECT_TRUE(b.data.empty());
      // Both refusals end as fatal, not as a connection error, though the transfer broke before
      // any HTTP answer.
      EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_FATAL) << c.cert;
    }
  }
}

TEST_F(TlsTest, RedirectNeverLeavesTls) {
  // Serves the same f.txt, so following the redirect would succeed and deliver data. It has to be
  // created first because its port is written into the TLS server's configuration.
  testsupport::Nginx plain(docs);
  testsupport::Nginx server(
      docs, dir + "/good.pem", dir + "/good.key",
      "    location = /down { return 302 http://127.0.0.1:" + std::to_string(plain.port) +
          "/f.txt; }\n"
          "    location = /up { return 302 /f.txt; }\n");
  ASSERT_TRUE(server.ready) << server.error();
  ASSERT_TRUE(plain.ready) << plain.error();
  for (const char* path : {"up", "down"}) {
    Download d(server.port, path, true);
    d.context.timeouts.caFile = dir + "/ca.pem";
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    if (std::string(path) == "up") {
      EXPECT_EQ(b.data, "secure payload");
    } else {
      EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
      EXPECT_TRUE(b.data.empty());
    }
  }
  // An empty body alone could also mean that the answer was dropped after the request went out;
  // the empty log shows that no plain request was made.
  EXPECT_EQ(plain.accessLog(), "");
}

// --- proxies ----------------------------------------------------------------------------------

TEST(ProxyTest, PlainProxyCarriesTheRequest) {
  testsupport::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready) << proxy.error();
  ScriptedServer origin([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(200, "OK", {}, "through the proxy"));
  });
  Download d(origin.port, "f");
  d.useProxy(proxy.url(), proxy.url(), "");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  Body b = readAll(conn);
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished);
  EXPECT_EQ(b.data, "through the proxy");
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The proxy adds the Via header on the way, so finding it at the origin proves which route the
  // request took.
  EXPECT_NE(reqs[0].headers["via"].find("tinyproxy"), std::string::npos);
}

TEST(ProxyTest, BasicAuthRightAndWrong) {
  testsupport::TinyProxy proxy("alice", "s3cret");
  ASSERT_TRUE(proxy.ready) << proxy.error();
  ScriptedServer origin([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(200, "OK", {}, "granted"));
  });
  // The refusals look different on the wire, a 401, a 407 and a refused CONNECT, but all must be
  // recorded as proxy authentication. The secure row can point at a plain origin because the
  // refused CONNECT ends it before any TLS starts.
  struct Case {
    std::string user;
    std::string password;
    bool secure;
    bool ok;
  } cases[] = {
      {"alice", "s3cret", false, true},
      {"alice", "wrong", false, false},  // tinyproxy answers 401 itself
      {"", "", false, false},            // 407
      {"alice", "wrong", true, false},   // refused CONNECT
  };
  for (const auto& c : cases) {
    Download d(origin.port, "f", c.secure);
    d.useProxy(proxy.url(), proxy.url(), "");
    d.settings.proxyUserName = c.user;
    d.settings.proxyPassword = c.password;
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    if (c.ok) {
      EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished);
      EXPECT_EQ(b.data, "granted");
    } else {
      EXPECT_EQ(b.result, DownloadHttpConnection::kReadError) << c.user << "/" << c.password;
      EXPECT_TRUE(b.data.empty());
      EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_PROXY_AUTHENTICATION)
          << c.user << "/" << c.password << " secure=" << c.secure;
    }
  }
  // The origin saw only the request with the right credentials.
  EXPECT_EQ(origin.requests().size(), 1u);
}

// The counterpart to the wrong-password case above: the status is again 401 and a proxy is again
// in use, but the origin sent it. The status alone is therefore not enough to choose the kind.
TEST(ProxyTest, OriginAnswering401ThroughAProxyIsClientAuthentication) {
  testsupport::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready) << proxy.error();
  ScriptedServer origin([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=x"}}, "no"));
  });
  Download d(origin.port, "f");
  d.useProxy(proxy.url(), proxy.url(), "");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  EXPECT_EQ(readAll(conn).result, DownloadHttpConnection::kReadError);
  EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_CLIENT_AUTHENTICATION);
}

TEST_F(TlsTest, OriginAnswering401ThroughATunnelIsClientAuthentication) {
  testsupport::TinyProxy proxy("alice", "s3cret");
  testsupport::Nginx server(docs, dir + "/good.pem", dir + "/good.key",
                            "    location = /auth { return 401; }\n");
  ASSERT_TRUE(proxy.ready) << proxy.error();
  ASSERT_TRUE(server.ready) << server.error();
  // f.txt shows that the proxy login and the tunnel work, so the 401 for "auth" can only come from
  // the origin. Inside the tunnel the traffic is encrypted and the proxy cannot answer in the
  // origin's place.
  for (const char* path : {"f.txt", "auth"}) {
    Download d(server.port, path, true);
    d.context.timeouts.caFile = dir + "/ca.pem";
    d.useProxy(proxy.url(), proxy.url(), "");
    d.settings.proxyUserName = "alice";
    d.settings.proxyPassword = "s3cret";
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendFullRequest());
    Body b = readAll(conn);
    if (std::string(path) == "f.txt") {
      EXPECT_EQ(b.data, "secure payload");
    } else {
      EXPECT_EQ(b.result, DownloadHttpConnection::kReadError);
      EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_CLIENT_AUTHENTICATION);
    }
  }
}

TEST(ProxyTest, NoRequestBypassesTheProxy) {
  ScriptedServer origin([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(200, "OK", {}, "direct"));
  });
  // Nobody listens on this port, so each request must fail unless it goes around the proxy.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  for (bool secure : {false, true}) {
    Download d(origin.port, "f", secure);
    d.useProxy(deadProxy, deadProxy, "");
    DownloadHttpConnection conn(&d.context, &d.settings);
    conn.init(&d.context, &d.settings);
    uint64_t size = 0;
    EXPECT_FALSE(conn.getRemoteFileSize(size));
    // A refused connect to the proxy gets a kind of its own; the same refusal from the target host
    // is ERROR_HTTP_CONNECTION_ERR.
    EXPECT_EQ(lastError(conn).kind, ERROR_HTTP_SERVER_UNREACHABLE);
    conn.cancel();
    conn.init(&d.context, &d.settings);
    ASSERT_TRUE(conn.sendRangeRequest(0, 1));
    EXPECT_EQ(readAll(conn).result, DownloadHttpConnection::kReadError);
  }
  // Counts connections and not requests, so a direct TLS attempt that never got as far as a
  // request would show as well.
  EXPECT_EQ(origin.connections(), 0);

  // Hosts on the exception list are reached directly.
  Download d(origin.port, "f");
  // The proxy is still the dead one, so the body can arrive only because the exception list is
  // honoured.
  d.useProxy(deadProxy, deadProxy, "127.0.0.1");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  EXPECT_EQ(readAll(conn).data, "direct");
}

TEST(ProxyTest, OnlyTheProxyManagerChoosesTheProxy) {
  // libcurl must not pick a proxy from the environment behind the manager's back.
  ScriptedServer origin([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(200, "OK", {}, "direct"));
  });
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  // libcurl reads http_proxy when no proxy choice is made for it. Pointing it at a dead port turns
  // any use of it into a failed transfer.
  setenv("http_proxy", deadProxy.c_str(), 1);
  Download d(origin.port, "f");
  d.useProxy("", "", "");
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  Body b = readAll(conn);
  unsetenv("http_proxy");
  EXPECT_EQ(b.result, DownloadHttpConnection::kReadFinished);
  EXPECT_EQ(b.data, "direct");
}

TEST(ProxyTest, ChangedSettingsApplyToLaterRequests) {
  testsupport::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready) << proxy.error();
  ScriptedServer origin([](const ScriptedRequest&, ScriptedConnection& conn) {
    conn.send(httpAnswer(200, "OK", {}, "ok"));
  });
  std::string current = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  Download d(origin.port, "f");
  // Captures current by reference, so a later call sees the new value. current is declared before
  // d and so outlives the manager that holds this callback.
  d.context.proxyManager = std::make_unique<ProxyManager>([&] {
    ProxyDictionary p;
    p.httpProxy = current;
    return p;
  });
  auto before = d.context.proxyManager->gProxyDict();
  DownloadHttpConnection conn(&d.context, &d.settings);
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  EXPECT_EQ(readAll(conn).result, DownloadHttpConnection::kReadError);

  current = proxy.url();
  // The new address takes effect through this call; the snapshot in before was taken earlier and
  // must keep the old one.
  d.context.proxyManager->proxyHasChanged();
  EXPECT_NE(before->httpProxy, d.context.proxyManager->gProxyDict()->httpProxy);
  EXPECT_NE(before->httpProxy, proxy.url());  // a held snapshot stays as it was
  conn.cancel();
  conn.init(&d.context, &d.settings);
  ASSERT_TRUE(conn.sendFullRequest());
  EXPECT_EQ(readAll(conn).data, "ok");
  // The first request died at the dead proxy, so only the second may have reached the origin.
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_FALSE(origin.requests()[0].headers["via"].empty());
}

}  // namespace
}  // namespace dle
