/*
 * Runs a throttling file server as a child process and turns its log into records per connection.
 * The constructor makes a temporary folder, picks the native or the Python program and starts it
 * with the log inside that folder; without a folder nothing is started. connections() reads the
 * log afresh at every call, so a test can ask while the server is still running.
 */
#include "tests/servers/throttle_server.h"

#include <fstream>
#include <map>
#include <sstream>

namespace trelltest {

ThrottleServer::ThrottleServer(const std::string& docRoot, double rate, int depth, Kind kind) {
  folder = makeTempDir("throttle");
  if (folder.empty()) {
    failure = "cannot make a temporary folder";
    return;
  }
  std::vector<std::string> argv;
  if (kind == Kind::kPython) {
    argv = {pythonPath(), std::string(TRELL_SERVERS_DIR) + "/throttle_server.py"};
  } else {
    argv = {TRELL_THROTTLE_SERVER};
  }
  for (const std::string& a : {std::string("--root"), docRoot, std::string("--rate"),
                               std::to_string(rate), std::string("--depth"), std::to_string(depth),
                               std::string("--log"), folder + "/requests.log"}) {
    argv.push_back(a);
  }
  started = startWithPortFile(process, argv, folder, portNumber, failure);
}

std::vector<ThrottleConnection> ThrottleServer::connections() const {
  std::map<int, ThrottleConnection> seen;
  std::ifstream in(folder + "/requests.log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    int number = 0;
    words >> kind >> number;
    // The first line naming a number creates its entry and later lines add to it; the map also
    // sorts the result by connection number.
    ThrottleConnection& c = seen[number];
    c.number = number;
    if (kind == "REQUEST") {
      c.requests++;
      ThrottleRequest r;
      words >> r.method >> r.target >> r.range;
      c.asked.push_back(r);
    }
    if (kind == "CLOSE") words >> c.bytes;
  }
  std::vector<ThrottleConnection> out;
  for (auto& [n, c] : seen) out.push_back(c);
  return out;
}

}  // namespace trelltest
