// Real servers on free loopback ports for network tests: nginx for plain files, our scripted
// server for faults, tinyproxy with Basic auth. Each starter picks a port, starts the server
// with its own configuration, pid and logs in a fresh temporary folder, waits until it
// answers, and stops it in its destructor. Check ok() (or use ASSERT_TRUE(server.ok())) before
// use; error() tells why a start failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"

namespace trelltest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends the bytes as they stand to 127.0.0.1:port and returns everything read until the
// server closes or the bound passes. For requests no client library would send.
std::string rawHttpExchange(int port, const std::string& request, int timeoutMs = 10000);

// A self-signed certificate for 127.0.0.1 (as subject and IP address) with its key, made by the
// openssl tool in `dir`. False when it cannot be made.
bool makeSelfSignedCertificate(const std::string& dir, std::string& certFile, std::string& keyFile);

// A started child process with its output in files; killed and reaped on destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& outputFile);
  bool running();
  void stop();
  pid_t pid() const { return child; }

 private:
  pid_t child = -1;
};

// The system interpreter scripts/deps installs, by absolute path, for the Python stand-ins and
// fixture builders: a version-manager shim first on PATH can take seconds to start under load.
const char* pythonPath();

// Starts a server (a program, or an interpreter and its script, and their arguments) that binds
// port 0 and writes the port to "<folder>/port"; its output goes to "<folder>/output.log".
bool startWithPortFile(ServerProcess& process, std::vector<std::string> argv,
                       const std::string& folder, int& port, std::string& failure);

// One request as the scripted server saw it.
struct RecordedRequest {
  int connection = 0;  // numbered from 1 in order of acceptance
  int rule = -1;       // index of the rule that answered, -1 for none
  std::string method;
  std::string target;                   // as sent: origin form, or absolute form through a proxy
  std::string path;                     // target without scheme, host and query
  std::vector<std::string> rawHeaders;  // "Name: value" lines exactly as received
  HeaderList headers;                   // split and trimmed
  std::string body;

  // First value of a header, by case-insensitive name; "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// One rule of the scripted server; see the top of scripted_server.py for each field's meaning.
struct ScriptedResponse {
  std::string path = "*";
  std::string method;
  int times = 0;  // 0: unlimited
  // Non-empty name: the rule answers only requests carrying this header with this value.
  std::pair<std::string, std::string> whenHeader;
  int status = 200;
  std::string reason;
  HeaderList headers;
  std::string body;
  long long bodySize = -1;  // >= 0: generated body of this size instead of `body`
  bool gzip = false;
  bool ranges = false;
  bool ignoreRange = false;
  std::string contentRange;   // non-empty: sent instead of the right value
  std::string contentLength;  // non-empty: sent instead of the right value
  bool noLength = false;
  bool chunked = false;
  std::string etag;
  bool changingEtag = false;
  std::string retryAfter;
  int stallMs = 0;
  int stallBodyMs = 0;
  long long cutAfter = -1;   // >= 0: close after this many body bytes
  long long holdAfter = -1;  // >= 0: wait holdMs after this many body bytes, then send the rest
  int holdMs = 0;
  long long rate = 0;  // bytes per second, 0: full speed
  bool close = false;
  std::string basicAuth;  // "user:password"
  std::string proxyAuth;  // "user:password"

  std::string toJson() const;
};

// The bytes the scripted server generates for ScriptedResponse::bodySize (byte i = i % 251).
std::string generatedBody(size_t size);

class ScriptedServer {
 public:
  ScriptedServer();
  // HTTPS with the given PEM certificate and key.
  ScriptedServer(const std::string& tlsCertFile, const std::string& tlsKeyFile);
  ~ScriptedServer();

  bool ok() const { return started; }
  const std::string& error() const { return failure; }
  int port() const { return portNumber; }
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string baseUrl() const;
  const std::string& dir() const { return folder; }

  // Replaces the whole script; every rule starts unused.
  void script(const std::vector<ScriptedResponse>& rules);
  std::vector<RecordedRequest> requests() const;
  int connectionCount() const;
  // Waits (bounded) until at least n requests were logged.
  bool waitForRequests(size_t n, int timeoutMs = 10000) const;

 private:
  void launch(const std::vector<std::string>& extraArgs);

  ServerProcess process;
  std::string folder;
  std::string failure;
  std::string scheme = "http";
  int portNumber = 0;
  bool started = false;
};

struct NginxOptions {
  std::string docRoot;  // empty: a fresh folder in the server's temporary folder
  // Locations "/<name>/" served from the document root at a limited rate.
  std::vector<std::pair<std::string, std::string>> limitRate = {{"slow", "64k"}};
  // The port tried first, for a test of a port another server holds; 0: a free one.
  int firstPort = 0;
};

// One line of nginx's access log.
struct AccessEntry {
  long connection = 0;
  int connectionRequests = 0;
  std::string method;
  std::string uri;
  int status = 0;
  long long bytes = 0;
  std::string range;  // the Range request header, "-" when absent
};

class NginxServer {
 public:
  explicit NginxServer(NginxOptions options = {});
  ~NginxServer();

  bool ok() const { return started; }
  const std::string& error() const { return failure; }
  int port() const { return portNumber; }
  std::string baseUrl() const;
  const std::string& docRoot() const { return root; }
  // Writes a file below the document root (folders made as needed).
  bool addFile(const std::string& relativePath, const std::string& content) const;
  std::vector<AccessEntry> accessLog() const;
  // nginx logs a request when it is finished, which may be just after the client saw the
  // answer: wait (bounded) until at least n entries are there.
  bool waitForAccessLog(size_t n, int timeoutMs = 60000) const;
  // Distinct connections seen in the access log.
  int connectionCount() const;

 private:
  ServerProcess process;
  std::string folder;
  std::string root;
  std::string failure;
  int portNumber = 0;
  bool started = false;
};

// tinyproxy with Basic auth. It answers a missing Proxy-Authorization with 407 and wrong
// credentials with 401.
class TinyProxy {
 public:
  TinyProxy(const std::string& user, const std::string& password);
  ~TinyProxy();

  bool ok() const { return started; }
  const std::string& error() const { return failure; }
  int port() const { return portNumber; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<std::string> logLines() const;

 private:
  ServerProcess process;
  std::string folder;
  std::string failure;
  int portNumber = 0;
  bool started = false;
};

// A TCP proxy in front of 127.0.0.1:targetPort that delays each direction by delayMs (a round
// trip costs 2 x delayMs; a new connection one round trip more), for latency on loopback.
// rateBytesPerSecond > 0 also makes each direction one link of that rate, shared by every
// connection.
class DelayProxy {
 public:
  DelayProxy(int targetPort, int delayMs, long rateBytesPerSecond = 0);
  ~DelayProxy();

  bool ok() const { return started; }
  const std::string& error() const { return failure; }
  int port() const { return portNumber; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

 private:
  ServerProcess process;
  std::string folder;
  std::string failure;
  int portNumber = 0;
  bool started = false;
};

}  // namespace trelltest
