/*
 * Launches a Python event service as a child process and controls it over plain HTTP on loopback.
 * The constructor makes a temporary folder and starts the script, which yields the listening port;
 * a failure leaves the port at 0 and a reason in startError. Setting the modes, resetting and
 * reading back requests all pass through control(), which refuses without a port and otherwise
 * opens a new connection for the call. The recorded requests come back as text that is parsed here
 * into structs.
 */
#include "tests/servers/event_service_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace testservers {
namespace {

// One HTTP/1.0 exchange on loopback; the body of the answer when the status is 200.
bool httpExchange(int port, const std::string& method, const std::string& path,
                  const std::string& body, std::string& out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds each blocking send or receive to five seconds, not the exchange as a whole.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // A send may take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      close(fd);
      return false;
    }
    // The end of the answer is the peer closing the connection; Content-Length is not read.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = answer.find("\r\n\r\n");
  const bool ok200 =
      answer.compare(0, 12, "HTTP/1.1 200") == 0 || answer.compare(0, 12, "HTTP/1.0 200") == 0;
  if (end == std::string::npos || !ok200) {
    return false;
  }
  // Written only on success, so a failed exchange leaves the caller's string as it was.
  out = answer.substr(end + 4);
  return true;
}

std::string scriptPath() { return TRELL_SERVERS_DIR "/event_service.py"; }

}  // namespace

EventServiceServer::EventServiceServer() {
  folder = trelltest::makeTempDir("event-service");
  if (folder.empty()) {
    startError = "cannot make a temporary folder";
    return;
  }
  // running() and control() judge by the port alone, so it must be 0 after a failed start.
  if (!trelltest::startWithPortFile(process, {trelltest::pythonPath(), scriptPath()}, folder,
                                    listenPort, startError))
    listenPort = 0;
}

EventServiceServer::~EventServiceServer() { process.stop(); }

std::string EventServiceServer::urlBase() const {
  return "http://127.0.0.1:" + std::to_string(listenPort);
}

bool EventServiceServer::control(const std::string& method, const std::string& path,
                                 const std::string& body, std::string& response) {
  if (listenPort <= 0) return false;
  return httpExchange(listenPort, method, path, body, response);
}

bool EventServiceServer::setModes(const std::vector<std::string>& modes,
                                  const std::string& fallback, double delaySeconds) {
  std::string list;
  for (const auto& m : modes) list += (list.empty() ? "" : ",") + m;
  // With modes {"ack", "500"} and a delay of 0.5 the lines are "modes=ack,500", "default=ack" and
  // "delay=0.500000".
  std::string body =
      "modes=" + list + "\ndefault=" + fallback + "\ndelay=" + std::to_string(delaySeconds) + "\n";
  std::string response;
  return control("POST", "/_control/modes", body, response);
}

bool EventServiceServer::reset() {
  std::string response;
  return control("POST", "/_control/reset", "", response);
}

std::vector<RecordedRequest> EventServiceServer::requests() {
  std::vector<RecordedRequest> result;
  std::string text;
  // An empty result can mean a failed exchange as well as no recorded requests.
  if (!control("GET", "/_control/requests", "", text)) return result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    std::istringstream head(text.substr(pos, eol - pos));
    std::string tag;
    RecordedRequest r;
    int valid = 0;
    size_t headerCount = 0, bodyLength = 0;
    // Fields are split at whitespace, so the path must hold none.
    head >> tag >> r.method >> r.path >> r.timeMs >> valid >> headerCount >> bodyLength;
    if (tag != "REQUEST") break;
    r.valid = valid != 0;
    pos = eol + 1;
    for (size_t i = 0; i < headerCount; ++i) {
      eol = text.find('\n', pos);
      if (eol == std::string::npos) return result;
      std::string line = text.substr(pos, eol - pos);
      size_t colon = line.find(": ");
      if (colon != std::string::npos)
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = eol + 1;
    }
    // The body is taken by length because it may contain newlines; a record cut short is dropped
    // and the earlier ones are kept.
    if (pos + bodyLength > text.size()) break;
    r.body = text.substr(pos, bodyLength);
    // Skips one separator byte too: a 5-byte body at 40 puts the next record at 46.
    pos += bodyLength + 1;
    result.push_back(std::move(r));
  }
  return result;
}

}  // namespace testservers
