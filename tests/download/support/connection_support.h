// Shared by the connection tests: the settings and context of one download at
// 127.0.0.1:port/path, and a GET read to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download_http_connection.h"
#include "tests/download/support/loopback_servers.h"

namespace dle {
namespace connsupport {

using testsupport::httpAnswer;
using testsupport::ScriptedConnection;
using testsupport::ScriptedRequest;
using testsupport::ScriptedServer;
using Clock = std::chrono::steady_clock;

// context.settings points at this object's own settings member, so a Download must stay where it
// was built; after a move the pointer would still name the old object.
struct Download {
  Download(int port, const std::string& path, bool secure = false) {
    settings.host = "127.0.0.1";
    settings.port = static_cast<uint32_t>(port);
    settings.path = path;
    settings.isSecure = secure ? 1 : 0;
    context.settings = &settings;
    context.timeouts.connectMs = 5000;
    context.timeouts.headMs = 5000;
    context.timeouts.probeMs = 5000;
    context.timeouts.stallSeconds = 5;
  }
  void useProxy(const std::string& http, const std::string& https, const std::string& noProxy) {
    // The capture copies the three strings, so the callback stays valid after the arguments are
    // gone.
    context.proxyManager = std::make_unique<ProxyManager>([=] {
      ProxyDictionary d;
      d.httpProxy = http;
      d.httpsProxy = https;
      d.noProxy = noProxy;
      return d;
    });
  }
  DownloadSettings settings;
  HttpContext context;
};

// The result of the last readChunk and every byte delivered.
struct Body {
  int result = -1;
  std::string data;
};
// Reads until readChunk returns anything but kReadMore. The 30 seconds are checked only between
// calls, so they cannot interrupt a blocked one; a result still at kReadMore means the time ran
// out.
inline Body readAll(DownloadHttpConnection& c, uint32_t chunk) {
  Body b;
  std::vector<char> buf(chunk);
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    uint32_t got = 0;
    b.result = c.readChunk(buf.data(), got, chunk);
    // Appended before the result is tested, so bytes that arrive with the final or failing call
    // are kept.
    b.data.append(buf.data(), got);
    if (b.result != DownloadHttpConnection::kReadMore) break;
  }
  return b;
}

inline HttpErrorRecord lastError(DownloadHttpConnection& c) {
  HttpErrorRecord e;
  c.getLastError(e);
  return e;
}

}  // namespace connsupport
}  // namespace dle
