// Real servers on 127.0.0.1 for the connection tests: a scripted HTTP server whose answers a
// test writes byte by byte (faults included), and nginx and tinyproxy started on free ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/listening_port.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace testsupport {

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  int connection = 0;                          // which accepted connection carried it
};

// What a handler may do with the client's connection.
class ScriptedConnection {
 public:
  explicit ScriptedConnection(int fd) : fd(fd) {}
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Close with a TCP reset.
  void reset() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closed = true;
  }
  void close() { closed = true; }
  // Waits until the peer goes away or the bound passes; a stalled answer.
  void stall(std::chrono::milliseconds bound, const std::atomic<bool>& stopping) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char b[256];
        if (recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) break;
      }
    }
  }
  bool closed = false;

 private:
  int fd;
};

inline std::string httpAnswer(int status, const std::string& reason,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, bool withLength = true) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " " << reason << "\r\n";
  for (const auto& h : headers) out << h.first << ": " << h.second << "\r\n";
  if (withLength) out << "Content-Length: " << body.size() << "\r\n";
  out << "\r\n" << body;
  return out.str();
}

class ScriptedServer {
 public:
  using Handler = std::function<void(const ScriptedRequest&, ScriptedConnection&)>;

  explicit ScriptedServer(Handler h) : handler(std::move(h)) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener, 64);
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    for (auto& t : workers) t.join();
    ::close(listener);
  }

  int port = 0;
  std::atomic<bool> stopping{false};

  std::vector<ScriptedRequest> requests() {
    std::lock_guard<std::mutex> l(mutex);
    return seen;
  }
  int connections() const { return accepted.load(); }

  // Waits (bounded) until every connection made before the call has been read to its end, so
  // that requests() holds every request sent on them. The clients must have closed theirs. A
  // connection of our own, made after theirs, is accepted after theirs.
  bool waitUntilDrained(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    sockaddr_in own{};
    socklen_t length = sizeof own;
    getsockname(probe, reinterpret_cast<sockaddr*>(&own), &length);
    const int probePort = ntohs(own.sin_port);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (connected && !acceptedPeer(probePort) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(probe);
    while (connected && ended.load() < accepted.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connected && ended.load() == accepted.load();
  }

 private:
  void acceptLoop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> l(mutex);
      int id = ++accepted;
      peers.push_back(ntohs(peer.sin_port));
      workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    std::string buffer;
    ScriptedConnection conn(fd);
    while (!stopping && !conn.closed) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (stopping) break;
        if (r <= 0) continue;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
          conn.closed = true;
          break;
        }
        buffer.append(b, static_cast<size_t>(n));
      }
      if (conn.closed || stopping) break;
      ScriptedRequest req;
      req.connection = id;
      std::istringstream head(buffer.substr(0, end));
      buffer.erase(0, end + 4);
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> req.method >> req.target;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[lower(line.substr(0, c))] = v;
      }
      {
        std::lock_guard<std::mutex> l(mutex);
        seen.push_back(req);
      }
      handler(req, conn);
    }
    ::close(fd);
    ++ended;
  }

  bool acceptedPeer(int peerPort) {
    std::lock_guard<std::mutex> l(mutex);
    for (int p : peers)
      if (p == peerPort) return true;
    return false;
  }

  Handler handler;
  int listener = -1;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<ScriptedRequest> seen;
  std::vector<int> peers;  // the client port of each accepted connection
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};
};

inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int p = ntohs(a.sin_port);
  ::close(s);
  return p;
}

// A server that is not up within this bound has failed; a loaded CI runner can take many seconds.
constexpr std::chrono::seconds kServerStartBound{60};

// Whether something accepts connections on the loopback port now.
inline bool portAnswers(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
  return r == 0;
}

// Output of the tools goes to /dev/null; the tests read their logs instead.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Starts a server on a free port: `start` writes its configuration for the port and spawns it.
// Another test may take the port between freePort() and the server's bind; a server that ends
// at once is started again on another port, and one that answers there counts only when the
// listening socket is its own (see listening_port.h).
inline bool startOnFreePort(int& port, pid_t& pid, const std::function<pid_t(int)>& start) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    pid = start(port);
    bool ended = pid <= 0;
    for (const auto until = std::chrono::steady_clock::now() + kServerStartBound;
         !ended && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      ended = waitpid(pid, nullptr, WNOHANG) == pid;
      if (!ended && trelltest::ownsLoopbackListener(pid, port) && portAnswers(port)) return true;
    }
    if (!ended) stopProcess(pid);  // an ended one is reaped: its pid may be another's by now
    pid = -1;
  }
  return false;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A scratch folder under the test's root prefix.
inline std::string scratchDir(const std::string& name) {
  const char* root = std::getenv("TRELL_ROOT");
  std::string base = root && *root ? root : "/tmp/trell-test";
  static std::atomic<int> serial{0};
  std::string dir =
      base + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  return dir;
}

// nginx serving a folder on a free loopback port; the access log names each request's
// connection serial so that keep-alive reuse can be counted. With tls, cert and key are used.
class Nginx {
 public:
  Nginx(const std::string& docRoot, const std::string& certFile = "",
        const std::string& keyFile = "", const std::string& serverExtra = "")
      : dir(scratchDir("nginx")) {
    ready = startOnFreePort(
        port, pid, [&](int p) { return start(p, docRoot, certFile, keyFile, serverExtra); });
  }
  ~Nginx() { stopProcess(pid); }
  std::string accessLog() const { return trelltest::readAll(dir + "/access.log"); }
  // Why the start failed, for the test's message.
  std::string error() const {
    return "nginx did not start: " + trelltest::readAll(dir + "/error.log");
  }

  std::string dir;
  int port = 0;
  pid_t pid = -1;
  bool ready = false;

 private:
  pid_t start(int onPort, const std::string& docRoot, const std::string& certFile,
              const std::string& keyFile, const std::string& serverExtra) {
    std::ostringstream conf;
    conf << "worker_processes 1;\nerror_log " << dir << "/error.log;\npid " << dir
         << "/nginx.pid;\ndaemon off;\nevents { worker_connections 64; }\nhttp {\n"
         << "  access_log " << dir << "/access.log conn;\n"
         << "  log_format conn '$connection $connection_requests $request_method $uri $status';\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
         << "/proxy;\n  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir
         << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n  keepalive_timeout 30;\n"
         << "  server {\n    listen 127.0.0.1:" << onPort << (certFile.empty() ? "" : " ssl")
         << ";\n    root " << docRoot << ";\n";
    if (!certFile.empty()) {
      conf << "    ssl_certificate " << certFile << ";\n    ssl_certificate_key " << keyFile
           << ";\n";
    }
    conf << serverExtra << "  }\n}\n";
    // log_format must precede its use.
    std::string text = conf.str();
    size_t a = text.find("  access_log");
    size_t f = text.find("  log_format");
    std::string logFormat = text.substr(f, text.find('\n', f) - f + 1);
    text.erase(f, logFormat.size());
    text.insert(a, logFormat);
    writeFile(dir + "/nginx.conf", text);
    return spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"});
  }
};

// tinyproxy on a free loopback port, with Basic auth when a user is given.
class TinyProxy {
 public:
  explicit TinyProxy(const std::string& user = "", const std::string& password = "")
      : dir(scratchDir("tinyproxy")) {
    ready = startOnFreePort(port, pid, [&](int p) {
      std::ostringstream conf;
      conf << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
           << "LogFile \"" << dir << "/tinyproxy.log\"\nPidFile \"" << dir << "/tinyproxy.pid\"\n"
           << "Allow 127.0.0.1\n";
      if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
      writeFile(dir + "/tinyproxy.conf", conf.str());
      return spawn({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    });
  }
  ~TinyProxy() { stopProcess(pid); }
  std::string error() const { return "tinyproxy did not start: " + log(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string log() const { return trelltest::readAll(dir + "/tinyproxy.log"); }

  std::string dir;
  int port = 0;
  pid_t pid = -1;
  bool ready = false;
};

}  // namespace testsupport
