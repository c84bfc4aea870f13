/*
 * Runs server programs and Python scripts as child processes for network tests and reads back what
 * they logged. A server's constructor makes a temporary folder, builds its configuration or
 * arguments around it, and hands the command line to ServerProcess, which holds the pid until the
 * child is reaped. nginx and tinyproxy are given a port chosen beforehand and get up to five
 * tries, while the scripts bind their own port and report it through a file. A failed start leaves
 * a message and a false started flag. Log queries parse the files in the folder afresh on each
 * call, so their results grow as the servers write.
 */
#include "tests/servers/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/root_prefix.h"
#include "tests/support/listening_port.h"
#include "tests/support/test_files.h"

namespace trelltest {

namespace {

using Clock = std::chrono::steady_clock;

// A server starts in well under a second on a quiet machine; a loaded CI runner can take many.
constexpr int kStartBoundMs = 60000;

// Writes a neighbouring ".tmp" file and renames it over the target. Rename replaces the name in
// one step, so a process that opens the path meanwhile gets either the old content or the new, not
// a mixture.
bool writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, which flushes its buffer, before the rename makes the
    // file visible under its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// Creates each parent in turn, then the full path: "/a/b" gives mkdir("/a"), then mkdir("/a/b")
// when find returns npos and substr takes the whole string. Results of mkdir are ignored, since
// folders that already exist are the normal case; a real failure shows up only when something is
// written there.
void mkdirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

// Returns the first executable match as a full path, or "" when there is none. Entries of PATH win
// over the fixed list.
std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin folders are often not on an ordinary user's PATH, yet daemons are commonly installed
  // there.
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/bin:/usr/local/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry conventionally means the current folder; skipping it keeps the search
    // independent of where the tests are run.
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A port nobody listens on right now. Another process may take it before the server binds it,
// so starters retry with a new one when the server fails to start.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Tests for a listener with a bare connect and closes at once without sending a byte.
bool answers(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

// Waits until the server accepts connections on its own socket, or its process has died, within
// the bound: another test's server may answer on the same port (see listening_port.h).
bool waitUntilAnswering(ServerProcess& process, int port, int timeoutMs = kStartBoundMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    // Checked on every round so that a server that exits early, for instance because its port was
    // taken, costs one poll interval and not the whole start bound.
    if (!process.running()) return false;
    // Ownership is tested first, so no probe connection goes to a foreign server that happens to
    // hold the port.
    if (ownsLoopbackListener(process.pid(), port) && answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and would
  // be caught by the c < 0x20 test with a sign-extended value.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Packs three bytes into 24 bits and emits four 6-bit digits: "Man" gives "TWFu". Writing the
  // bound as i + 2 < size avoids the unsigned wraparound that size - 2 would have on short input.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two leftover bytes are shifted as if zeros followed, and "=" fills the group to four
  // characters: "M" gives "TQ==", "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Turns two hex digits into one byte: "4a42" gives "JB". An unpaired last digit is ignored, and
// std::stoi throws if a pair does not start with a number.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

ServerProcess::~ServerProcess() { stop(); }

// Overwrites the stored pid, so an earlier child must have been stopped first; the retry loops
// below call stop() between attempts. False means that nothing was started.
bool ServerProcess::start(const std::vector<std::string>& argv, const std::string& outputFile) {
  child = -1;
  if (argv.empty()) return false;
  // Append mode keeps the output of earlier attempts that used the same file, and lets stdout and
  // stderr share it without overwriting each other.
  int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return false;
  platform::ChildStreams streams;
  streams.inputFromNull = true;
  streams.outputTo = out;
  streams.errorsToOutput = true;
  int error = 0;
  bool ok = platform::spawnProcess(argv[0], {argv.begin() + 1, argv.end()}, streams, child, error);
  // Only the parent's descriptor is closed here; the child writes through its own copy.
  close(out);
  return ok;
}

// Polls without blocking, and reaps the child if it has exited. That is why this query is not
// const: after an exit is seen, pid() returns -1.
bool ServerProcess::running() {
  if (child <= 0) return false;
  int status;
  pid_t r = waitpid(child, &status, WNOHANG);
  if (r == child) {
    // Once reaped, the pid may be reused by the system. Forgetting it keeps a later stop() from
    // signalling an unrelated process.
    child = -1;
    return false;
  }
  return true;
}

// Asks with SIGTERM, waits up to five seconds, then uses SIGKILL and reaps. Calling it again is
// harmless, because child is -1 afterwards.
void ServerProcess::stop() {
  // This guard is essential: kill(-1, ...) would signal every process the user may signal.
  if (child <= 0) return;
  kill(child, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status;
  while (Clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  // Blocking is acceptable here because SIGKILL cannot be caught or ignored; the wait also keeps a
  // zombie from being left behind.
  waitpid(child, &status, 0);
  child = -1;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Tells a header sent with an empty value from one not sent at all, which header() reports alike
// as "".
bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string generatedBody(size_t size) {
  std::string s(size, '\0');
  // 251 is prime, so the pattern does not line up with power-of-two blocks: offset 256 holds 5 and
  // offset 65536 holds 25. Data displaced by such a block therefore compares unequal.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Builds one rule as a JSON object. Path, status, headers and a body field are always written; the
// other fields appear only when they differ from their "unset" value, so the script has to supply
// the defaults for missing keys. A new field needs a matching key on both sides.
std::string ScriptedResponse::toJson() const {
  std::ostringstream j;
  j << "{\"path\":" << jsonString(path) << ",\"status\":" << status;
  if (!method.empty()) j << ",\"method\":" << jsonString(method);
  if (times) j << ",\"times\":" << times;
  if (!reason.empty()) j << ",\"reason\":" << jsonString(reason);
  // Headers go out as an array of pairs and not as an object, which preserves their order and
  // allows the same name twice.
  j << ",\"headers\":[";
  for (size_t i = 0; i < headers.size(); ++i)
    j << (i ? "," : "") << "[" << jsonString(headers[i].first) << ","
      << jsonString(headers[i].second) << "]";
  j << "]";
  // Exactly one body form is written. A size of 0 still selects the generated form, and explicit
  // bodies travel as base64 because they may contain arbitrary bytes.
  if (bodySize >= 0)
    j << ",\"body_size\":" << bodySize;
  else
    j << ",\"body_b64\":\"" << base64(body) << "\"";
  auto flag = [&j](const char* name, bool v) {
    if (v) j << ",\"" << name << "\":true";
  };
  auto text = [&j](const char* name, const std::string& v) {
    if (!v.empty()) j << ",\"" << name << "\":" << jsonString(v);
  };
  if (!whenHeader.first.empty())
    j << ",\"when_header\":[" << jsonString(whenHeader.first) << ","
      << jsonString(whenHeader.second) << "]";
  flag("gzip", gzip);
  flag("ranges", ranges);
  flag("ignore_range", ignoreRange);
  text("content_range", contentRange);
  text("content_length", contentLength);
  flag("no_length", noLength);
  flag("chunked", chunked);
  text("etag", etag);
  flag("changing_etag", changingEtag);
  text("retry_after", retryAfter);
  if (stallMs) j << ",\"stall_ms\":" << stallMs;
  if (stallBodyMs) j << ",\"stall_body_ms\":" << stallBodyMs;
  // Zero is a meaningful offset for cutAfter and holdAfter (act before the first body byte), so
  // their unset value is -1 and the test is >= 0, unlike the plain non-zero tests around them.
  if (cutAfter >= 0) j << ",\"cut_after\":" << cutAfter;
  if (holdAfter >= 0) j << ",\"hold_after\":" << holdAfter << ",\"hold_ms\":" << holdMs;
  if (rate) j << ",\"rate\":" << rate;
  flag("close", close);
  text("basic_auth", basicAuth);
  text("proxy_auth", proxyAuth);
  j << "}";
  return j.str();
}

ScriptedServer::ScriptedServer() { launch({}); }

ScriptedServer::ScriptedServer(const std::string& cert, const std::string& key) {
  // Must match the TLS arguments passed to launch(), since baseUrl() builds its result from this
  // field.
  scheme = "https";
  launch({"--tls-cert", cert, "--tls-key", key});
}

ScriptedServer::~ScriptedServer() { process.stop(); }

const char* pythonPath() { return TRELL_PYTHON; }

// Passes the port file's path to the server and polls until that file has content. The caller must
// pass port as 0, as the constructors do: a positive value left from before would make a timeout
// look like success. On failure the child is stopped and failure includes its output.
bool startWithPortFile(ServerProcess& process, std::vector<std::string> argv,
                       const std::string& folder, int& port, std::string& failure) {
  std::string portFile = folder + "/port";
  argv.insert(argv.end(), {"--port-file", portFile});
  if (!process.start(argv, folder + "/output.log")) {
    failure = "cannot start " + argv[0];
    return false;
  }
  // The server binds port 0 itself and names the port once it listens: no race for a port.
  auto deadline = Clock::now() + std::chrono::milliseconds(kStartBoundMs);
  // Also ends when the child dies, so a script that fails at startup is reported promptly.
  while (Clock::now() < deadline && process.running()) {
    std::string p = trelltest::readAll(portFile);
    if (!p.empty()) {
      port = std::atoi(p.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The port file appears once the server listens; no probe connection, which would count.
  if (port <= 0 || !process.running()) {
    // The message is composed before stop(), which clears the pid and would make a timeout read as
    // an exit.
    failure = argv[0] + " " + argv[1] +
              (process.running() ? " did not start within 60 s: " : " exited: ") +
              trelltest::readAll(folder + "/output.log");
    process.stop();
    return false;
  }
  return true;
}

void ScriptedServer::launch(const std::vector<std::string>& extraArgs) {
  folder = makeTempDir("scripted");
  if (folder.empty()) {
    failure = "cannot make a temporary folder";
    return;
  }
  // An empty rule set is written before the process starts, so the file named by --script already
  // exists when the server looks for it. This needs folder to be set.
  script({});
  std::vector<std::string> argv = {pythonPath(), TRELL_SERVERS_DIR "/scripted_server.py",
                                   "--script",   folder + "/script.json",
                                   "--log",      folder + "/requests.log"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!startWithPortFile(process, argv, folder, portNumber, failure)) return;
  started = true;
}

std::string ScriptedServer::baseUrl() const {
  return scheme + "://127.0.0.1:" + std::to_string(portNumber);
}

// Can be called while the server runs; the atomic replacement keeps it from reading half a script.
void ScriptedServer::script(const std::vector<ScriptedResponse>& rules) {
  std::string json = "{\"rules\":[";
  for (size_t i = 0; i < rules.size(); ++i) json += (i ? "," : "") + rules[i].toJson();
  json += "]}";
  writeFileAtomically(folder + "/script.json", json);
}

// Rebuilds the requests from a line-based log: a REQUEST line, H lines for headers, an optional
// BODY line with length and hex, then END. A request is returned only once its END is read, so one
// still being written is left out.
std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream in(trelltest::readAll(folder + "/requests.log"));
  std::string line;
  RecordedRequest current;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.rfind("REQUEST ", 0) == 0) {
      current = RecordedRequest{};
      std::istringstream ls(line.substr(8));
      ls >> current.connection >> current.rule >> current.method >> current.target;
      std::string t = current.target;
      size_t scheme = t.find("://");
      if (scheme != std::string::npos) {
        size_t slash = t.find('/', scheme + 3);
        t = slash == std::string::npos ? "/" : t.substr(slash);
      }
      current.path = t.substr(0, t.find('?'));
      open = true;
    } else if (open && line.rfind("H ", 0) == 0) {
      std::string raw = line.substr(2);
      current.rawHeaders.push_back(raw);
      // A line without a colon is kept as a name with an empty value, so malformed headers remain
      // visible to tests.
      size_t colon = raw.find(':');
      current.headers.emplace_back(trim(raw.substr(0, colon)),
                                   colon == std::string::npos ? "" : trim(raw.substr(colon + 1)));
    } else if (open && line.rfind("BODY ", 0) == 0) {
      std::istringstream ls(line.substr(5));
      size_t len;
      std::string hex;
      // The length is read only to step over it. The body is hex on a single line, so newlines
      // inside it cannot be mistaken for log records; an empty body leaves hex empty.
      ls >> len >> hex;
      current.body = unhex(hex);
    } else if (open && line == "END") {
      out.push_back(current);
      open = false;
    }
  }
  return out;
}

// Counts the log's own CONNECTION lines instead of deriving the number from the parsed requests.
int ScriptedServer::connectionCount() const {
  std::istringstream in(trelltest::readAll(folder + "/requests.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind("CONNECTION ", 0) == 0;
  return n;
}

bool ScriptedServer::waitForRequests(size_t n, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The log is checked before the clock, so even a timeout of 0 gets one look, and n = 0 returns
  // at once.
  while (requests().size() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

NginxServer::NginxServer(NginxOptions options) {
  folder = makeTempDir("nginx");
  std::string nginx = findProgram("nginx");
  if (folder.empty() || nginx.empty()) {
    failure = nginx.empty() ? "nginx not found (scripts/deps installs nginx-light)"
                            : "cannot make a temporary folder";
    return;
  }
  // A document root given by the caller is used as it is and created if absent, which lets several
  // servers share one set of files.
  root = options.docRoot.empty() ? folder + "/www" : options.docRoot;
  mkdirs(root);
  // Each round writes a new configuration for a new port, because a port from freePort() may be
  // taken before nginx binds it.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    // firstPort is used for the first attempt only. If another server holds it, the next rounds
    // move on to free ports, and port() tells which one was finally used.
    portNumber = attempt == 0 && options.firstPort ? options.firstPort : freePort();
    std::ostringstream conf;
    // Without daemon and master modes the started process is itself the one that listens. The
    // ownership check in waitUntilAnswering() and the signals in stop() both rely on that pid.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << folder << "/nginx.pid;\n"
         << "error_log " << folder << "/error.log info;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  log_format counting '$connection $connection_requests $request_method "
            "\"$request_uri\" $status $body_bytes_sent \"$http_range\"';\n"
         << "  access_log " << folder << "/access.log counting;\n";
    // The built-in locations for these folders may not be writable for an ordinary user, so they
    // are all moved into the temporary folder.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << folder << "/" << t << ";\n";
    conf << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 10000;\n"
         // A client that takes a body in tiny reads on a starved machine may still be reading
         // long after nginx sent its last byte: the connection must wait for its next request.
         << "  keepalive_timeout 600s;\n  send_timeout 600s;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << portNumber << ";\n"
         << "    root " << root << ";\n";
    // With the default options, "/slow/a.bin" serves the same file as "/a.bin" but at 64k per
    // second. The trailing slashes on both location and alias make the remainder of the path join
    // correctly.
    for (const auto& [name, rate] : options.limitRate)
      conf << "    location /" << name << "/ { alias " << root << "/; limit_rate " << rate
           << "; }\n";
    conf << "  }\n}\n";
    // The temporary stream is destroyed at the end of this statement, so the configuration is
    // flushed and closed before nginx reads it.
    std::ofstream(folder + "/nginx.conf") << conf.str();
    if (!process.start(
            {nginx, "-e", folder + "/error.log", "-p", folder, "-c", folder + "/nginx.conf"},
            folder + "/output.log")) {
      failure = "cannot start nginx";
      return;
    }
    started = waitUntilAnswering(process, portNumber);
    // Ends and reaps the failed child before the next attempt overwrites its pid.
    if (!started) process.stop();
  }
  if (!started) failure = "nginx did not start: " + trelltest::readAll(folder + "/error.log");
}

NginxServer::~NginxServer() { process.stop(); }

std::string NginxServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(portNumber);
}

bool NginxServer::addFile(const std::string& relativePath, const std::string& content) const {
  std::string path = root + "/" + relativePath;
  // The slash added above guarantees that rfind finds one, so for "a/b.txt" the folder "a" is
  // created below the root.
  mkdirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::vector<AccessEntry> NginxServer::accessLog() const {
  std::vector<AccessEntry> out;
  std::istringstream in(trelltest::readAll(folder + "/access.log"));
  std::string line;
  while (std::getline(in, line)) {
    AccessEntry e;
    std::istringstream ls(line);
    // Must follow the order and quoting of the "counting" log format. A line such as 7 2 GET
    // "/a.bin" 206 100 "bytes=0-99" is the second request on connection 7; std::quoted removes the
    // quotes and keeps any spaces inside them.
    ls >> e.connection >> e.connectionRequests >> e.method >> std::quoted(e.uri) >> e.status >>
        e.bytes >> std::quoted(e.range);
    out.push_back(e);
  }
  return out;
}

bool NginxServer::waitForAccessLog(size_t n, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (accessLog().size() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Three requests on one kept-alive connection count as one. Only logged requests are seen, so call
// waitForAccessLog() first when the last answer has just arrived.
int NginxServer::connectionCount() const {
  std::set<long> ids;
  for (const auto& e : accessLog()) ids.insert(e.connection);
  return static_cast<int>(ids.size());
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  folder = makeTempDir("tinyproxy");
  std::string tinyproxy = findProgram("tinyproxy");
  if (folder.empty() || tinyproxy.empty()) {
    failure = tinyproxy.empty() ? "tinyproxy not found (scripts/deps installs it)"
                                : "cannot make a temporary folder";
    return;
  }
  // Same scheme as for nginx: a fresh port and configuration for each attempt, with the previous
  // child stopped in between.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    portNumber = freePort();
    std::ofstream(folder + "/tinyproxy.conf")
        << "Port " << portNumber << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
        << "LogFile \"" << folder << "/tinyproxy.log\"\nLogLevel Info\n"
        << "PidFile \"" << folder << "/tinyproxy.pid\"\n"
        << "BasicAuth " << user << " " << password << "\n"
        << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    // -d: stay in the foreground, so the destructor can stop it by its pid.
    if (!process.start({tinyproxy, "-d", "-c", folder + "/tinyproxy.conf"},
                       folder + "/output.log")) {
      failure = "cannot start tinyproxy";
      return;
    }
    started = waitUntilAnswering(process, portNumber);
    if (!started) process.stop();
  }
  if (!started) failure = "tinyproxy did not start: " + trelltest::readAll(folder + "/output.log");
}

TinyProxy::~TinyProxy() { process.stop(); }

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(portNumber); }

std::vector<std::string> TinyProxy::logLines() const {
  std::vector<std::string> out;
  std::istringstream in(trelltest::readAll(folder + "/tinyproxy.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Runs openssl to completion and judges success by whether both files are readable, not by its
// exit status. The two path arguments are set as soon as the tool is found, even if the run then
// fails.
bool makeSelfSignedCertificate(const std::string& dir, std::string& certFile,
                               std::string& keyFile) {
  std::string openssl = findProgram("openssl");
  if (openssl.empty()) return false;
  certFile = dir + "/cert.pem";
  keyFile = dir + "/key.pem";
  ServerProcess tool;
  // "-nodes" leaves the key without a passphrase, so a server can load it unattended. The
  // subjectAltName is needed because clients commonly match an IP address against that field and
  // not against the common name.
  if (!tool.start({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile,
                   "-out", certFile, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"},
                  dir + "/openssl.log"))
    return false;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // running() also reaps the tool. If the bound passes first, the destructor of tool stops it.
  while (tool.running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return access(certFile.c_str(), R_OK) == 0 && access(keyFile.c_str(), R_OK) == 0;
}

// The time limit starts after the request is sent. If the server keeps the connection open, the
// call lasts for the whole limit, so a request that asks for the connection to be closed returns
// sooner. A failed connection gives "", just as a silent server does.
std::string rawHttpExchange(int port, const std::string& request, int timeoutMs) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (Clock::now() < deadline) {
      pollfd p{s, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // The deadline may pass between the loop test and this call. The minimum of 1 ms matters
      // because poll treats a negative timeout as "wait for ever".
      if (poll(&p, 1, std::max(left, 1)) != 1) break;
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      // Zero means the server closed its side and a negative value is an error; both end the
      // exchange with what was read so far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return out;
}

DelayProxy::DelayProxy(int targetPort, int delayMs, long rateBytesPerSecond) {
  folder = makeTempDir("delay");
  if (folder.empty()) {
    failure = "cannot make a temporary folder";
    return;
  }
  std::vector<std::string> argv = {pythonPath(),    TRELL_SERVERS_DIR "/delay_proxy.py",
                                   "--target-port", std::to_string(targetPort),
                                   "--delay-ms",    std::to_string(delayMs)};
  // The option is left out for 0 or a negative rate, so the script then runs with its own default.
  if (rateBytesPerSecond > 0) {
    argv.push_back("--rate");
    argv.push_back(std::to_string(rateBytesPerSecond));
  }
  if (!startWithPortFile(process, argv, folder, portNumber, failure)) return;
  started = true;
}

DelayProxy::~DelayProxy() { process.stop(); }

// Clients use this address in place of the target server's, so that their traffic passes through
// the delay.
std::string DelayProxy::baseUrl() const { return "http://127.0.0.1:" + std::to_string(portNumber); }

}  // namespace trelltest
