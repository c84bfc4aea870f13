#include "tests/servers/event_service_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace testservers {
namespace {

int pickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// One HTTP/1.0 exchange on loopback; the body of the answer when the status is 200.
bool httpExchange(int port, const std::string& method, const std::string& path,
                  const std::string& body, std::string& out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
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
  out = answer.substr(end + 4);
  return true;
}

std::string scriptPath() {
  const char* src = std::getenv("TRELL_SOURCE_DIR");
  std::string root = src ? src : ".";
  return root + "/tests/servers/event_service.py";
}

}  // namespace

EventServiceServer::EventServiceServer() {
  const std::string script = scriptPath();
  // A port picked here can be taken by someone else before the server binds it; try again then.
  for (int attempt = 0; attempt < 5 && pid <= 0; ++attempt) {
    int port = pickFreePort();
    if (port == 0) continue;
    std::string portText = std::to_string(port);
    const char* argv[] = {"python3", script.c_str(), "--port", portText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int rc = posix_spawnp(&child, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      startError = std::string("cannot start python3: ") + strerror(rc);
      return;
    }
    // Wait until it answers, or gave up (bound: 10 s).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        child = -1;
        break;
      }
      std::string out;
      if (httpExchange(port, "GET", "/_control/ping", "", out) && out == "ok") {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
      pid = child;
      listenPort = port;
      return;
    }
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    startError = "event service did not answer on port " + portText;
  }
}

EventServiceServer::~EventServiceServer() { stop(); }

void EventServiceServer::stop() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string EventServiceServer::urlBase() const {
  return "http://127.0.0.1:" + std::to_string(listenPort);
}

bool EventServiceServer::control(const std::string& method, const std::string& path,
                                 const std::string& body, std::string& response) {
  if (pid <= 0) return false;
  return httpExchange(listenPort, method, path, body, response);
}

bool EventServiceServer::setModes(const std::vector<std::string>& modes,
                                  const std::string& fallback, double delaySeconds) {
  std::string list;
  for (const auto& m : modes) list += (list.empty() ? "" : ",") + m;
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
    if (pos + bodyLength > text.size()) break;
    r.body = text.substr(pos, bodyLength);
    pos += bodyLength + 1;
    result.push_back(std::move(r));
  }
  return result;
}

}  // namespace testservers
