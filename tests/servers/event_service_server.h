// Starts tests/servers/event_service.py on a free loopback port for the lifetime of the object,
// and reads back what it recorded.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/servers/test_servers.h"

namespace testservers {

struct RecordedRequest {
  std::string method;
  std::string path;  // with its query
  long long timeMs = 0;
  bool valid = false;  // one "eventList" with exactly one "HostedEvent"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class EventServiceServer {
 public:
  EventServiceServer();
  ~EventServiceServer();
  EventServiceServer(const EventServiceServer&) = delete;
  EventServiceServer& operator=(const EventServiceServer&) = delete;

  // False when the service could not be started (the reason is in error()).
  bool running() const { return listenPort > 0; }
  const std::string& error() const { return startError; }
  int port() const { return listenPort; }
  // "http://127.0.0.1:<port>"
  std::string urlBase() const;

  // Answers for the next service requests, in order, then `fallback` for every later one.
  // Modes: ack, wrongguid, otherguid, nonxml, noattr, 404, 500, reset, delay, hang.
  bool setModes(const std::vector<std::string>& modes, const std::string& fallback = "ack",
                double delaySeconds = 0);
  bool reset();
  std::vector<RecordedRequest> requests();

 private:
  bool control(const std::string& method, const std::string& path, const std::string& body,
               std::string& response);

  trelltest::ServerProcess process;
  std::string folder;
  int listenPort = 0;
  std::string startError;
};

}  // namespace testservers
