// A static file server that throttles each TCP connection through its own token bucket, which
// lasts across the connection's requests (the throttle_server program).
#pragma once

#include <string>
#include <vector>

#include "tests/servers/test_servers.h"

namespace trelltest {

// One request as the log holds it; `range` is "-" when the request named none.
struct ThrottleRequest {
  std::string method;
  std::string target;
  std::string range;
};

struct ThrottleConnection {
  int number = 0;
  int requests = 0;
  long long bytes = -1;                // body bytes sent; -1 while the connection is open
  std::vector<ThrottleRequest> asked;  // its requests in order
};

class ThrottleServer {
 public:
  // The C++ server, or throttle_server.py: the same files and log, paced as an outside tester's
  // script would (a sleep between pieces of 16 KiB).
  enum class Kind { kNative, kPython };
  // Serves `docRoot` at `rate` bytes per second per connection, with a bucket of `depth` bytes.
  ThrottleServer(const std::string& docRoot, double rate, int depth = 65536,
                 Kind kind = Kind::kNative);
  ~ThrottleServer() = default;

  bool ok() const { return started; }
  const std::string& error() const { return failure; }
  int port() const { return portNumber; }
  pid_t pid() const { return process.pid(); }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(portNumber); }
  std::vector<ThrottleConnection> connections() const;

 private:
  ServerProcess process;
  std::string folder;
  std::string failure;
  int portNumber = 0;
  bool started = false;
};

}  // namespace trelltest
