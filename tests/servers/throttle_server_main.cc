// Static file server with one token bucket per TCP connection.
//
//   throttle_server --root DIR --rate BYTES_PER_S [--depth BYTES] --port-file FILE --log FILE
//
// Serves the files below DIR to HEAD and GET (one "Range: bytes=a-b" answered with 206, or 416
// when it cannot be satisfied), with ETag and keep-alive. Every connection has its own bucket of
// `depth` bytes (64 KiB by default) that refills at `rate` bytes per second and lasts across the
// connection's requests, so a client cannot get a fresh burst by asking again: a connection gets
// at most depth + rate x t bytes of body in any time t. Body goes out in pieces of at most the
// bucket (and 16 KiB), so a small bucket trickles: depth 5 at rate 5 sends 5 bytes a second.
//
// It binds 127.0.0.1 on a port chosen by the kernel and writes the number to the port file once
// it listens. The log (flushed per line) holds:
//
//   CONNECTION <n>
//   REQUEST <n> <method> <target> <range or ->
//   CLOSE <n> <body bytes sent on the connection>
//
// One thread per connection with blocking sockets: the clients it serves open a dozen or so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 16384;
// Limits both a single line still waiting for its end (readLine) and the summed header lines of
// one request (oneRequest).
constexpr size_t kMaxHead = 65536;

struct Settings {
  std::string root;  // resolved, no trailing slash
  double rate = 0;
  double depth = 65536;
  std::string portFile;
  std::string logFile;
};

// Filled in by main before the first connection thread starts and only read afterwards, so the
// threads share it without a lock.
Settings settings;
std::mutex logLock;
FILE* logOut = nullptr;
std::atomic<int> counter{0};

// The lock keeps lines of different threads whole, and the flush lets a test read a line while the
// server still runs.
void logLine(const std::string& text) {
  std::lock_guard<std::mutex> hold(logLock);
  std::fputs((text + "\n").c_str(), logOut);
  std::fflush(logOut);
}

using Clock = std::chrono::steady_clock;

// Token bucket that starts full. It has no lock, because it belongs to one Connection and so to
// one thread. At rate 1000 and depth 500, a first take(500) returns at once and a second one right
// after it waits about half a second.
class Bucket {
 public:
  Bucket(double rate, double depth)
      : rate(rate), depth(depth), tokens(depth), stamp(Clock::now()) {}

  // Blocks until n bytes (at most depth) may be sent.
  void take(double n) {
    for (;;) {
      auto now = Clock::now();
      // Refills for the time since the last look, capped at the depth, so a long idle spell saves
      // up no more than one full bucket.
      tokens = std::min(depth, tokens + std::chrono::duration<double>(now - stamp).count() * rate);
      stamp = now;
      // Since the tokens are capped at the depth, a larger n would never be reached and the loop
      // would not end; oneRequest keeps its pieces within the depth.
      if (tokens >= n) {
        tokens -= n;
        return;
      }
      // Sleeps just long enough for the missing tokens, then goes round again to measure the time
      // that really passed.
      std::this_thread::sleep_for(std::chrono::duration<double>((n - tokens) / rate));
    }
  }

 private:
  double rate, depth, tokens;
  Clock::time_point stamp;
};

// Uses gmtime_r with a local tm because several threads format dates at once. The program sets no
// locale, so the day and month names come out in English, as HTTP wants.
std::string httpDate(time_t when) {
  char buf[64];
  tm t{};
  gmtime_r(&when, &t);
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &t);
  return buf;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Takes digits alone, so signs and inner spaces are refused. Eighteen digits fit a long long,
// which keeps stoll from throwing.
bool parseCount(const std::string& s, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoll(s);
  return true;
}

// The one satisfiable range asked for: nullopt when none was asked; `bad` when it cannot be
// served.
std::optional<std::pair<long long, long long>> parseRange(const std::string& value, long long size,
                                                          bool& bad) {
  bad = false;
  if (value.empty()) return std::nullopt;
  // From here each early return means 416; `bad` is cleared just before a range is returned.
  bad = true;
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return std::nullopt;
  std::string spec = value.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
  long long a = 0, b = 0;
  // Suffix form, the last b bytes: "bytes=-300" gives 700-999 of a 1000 byte file, and 0-199 of a
  // 200 byte one.
  if (first.empty()) {
    if (!parseCount(last, b) || b <= 0 || size == 0) return std::nullopt;
    bad = false;
    return std::make_pair(std::max(size - b, 0LL), size - 1);
  }
  if (!parseCount(first, a)) return std::nullopt;
  if (last.empty()) {
    b = size - 1;
  } else if (!parseCount(last, b)) {
    return std::nullopt;
  }
  // A start at or past the end is refused, which covers any start in an empty file. An end past
  // the file is merely clipped below: "bytes=990-2000" of 1000 bytes becomes 990-999.
  if (a >= size || b < a) return std::nullopt;
  bad = false;
  return std::make_pair(a, std::min(b, size - 1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path a request target names, or "" when it does not lie inside the root.
std::string resolve(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path.rfind("http://", 0) == 0) {
    size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  std::string decoded;
  for (size_t i = 0; i < path.size(); i++) {
    // "%41" becomes "A"; a percent sign without two hex digits after it is kept as it stands.
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
        hexValue(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // A NUL would end the C string given to realpath early, so the name looked up would differ from
  // the one asked for.
  if (decoded.find('\0') != std::string::npos) return "";
  size_t start = decoded.find_first_not_of('/');
  std::string joined =
      settings.root + "/" + (start == std::string::npos ? "" : decoded.substr(start));
  char real[PATH_MAX];
  // Resolves ".." and symbolic links, so the check below sees where the path really leads. It also
  // fails for a file that does not exist, which ends as a 404.
  if (!realpath(joined.c_str(), real)) return "";
  std::string full = real;
  // The slash belongs to the comparison: with root /srv/files, /srv/files2/a must not match. The
  // root itself does not match either, so a request for "/" gets a 404.
  if (full.rfind(settings.root + "/", 0) != 0) return "";
  return full;
}

// One client connection, run by serve() on its own thread, which also closes the descriptor. The
// bucket and the byte count are members so that they carry over from one request to the next.
class Connection {
 public:
  Connection(int fd, int number) : fd(fd), number(number), bucket(settings.rate, settings.depth) {}

  void serve() {
    logLine("CONNECTION " + std::to_string(number));
    while (oneRequest()) {
    }
    // Logged before the close, so a client that has seen the connection end already finds its
    // CLOSE line in the log.
    logLine("CLOSE " + std::to_string(number) + " " + std::to_string(sent));
    close(fd);
  }

 private:
  int fd;
  int number;
  Bucket bucket;
  long long sent = 0;
  // A client may send several requests at once; what follows the current line stays here for the
  // next readLine.
  std::string pending;  // read but not yet consumed

  // One line without its end, or nullopt once the peer closed or sent too much.
  std::optional<std::string> readLine() {
    for (;;) {
      size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (pending.size() > kMaxHead) return std::nullopt;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // send may accept only part of the data, so it loops until everything is handed over.
  // MSG_NOSIGNAL turns a vanished client into a false return instead of a SIGPIPE.
  bool sendAll(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool sendHead(const std::string& status, const std::vector<std::string>& headers) {
    std::string head = "HTTP/1.1 " + status + "\r\n";
    for (const std::string& h : headers) head += h + "\r\n";
    head += "\r\n";
    return sendAll(head.data(), head.size());
  }

  // Reads and answers one request; true means the connection can carry another. A malformed or
  // oversized head returns false without an answer, which makes serve() close the connection.
  bool oneRequest() {
    auto requestLine = readLine();
    if (!requestLine) return false;
    std::vector<std::string> parts;
    size_t p = 0;
    while (p < requestLine->size()) {
      size_t a = requestLine->find_first_not_of(' ', p);
      if (a == std::string::npos) break;
      size_t b = requestLine->find(' ', a);
      if (b == std::string::npos) b = requestLine->size();
      parts.push_back(requestLine->substr(a, b - a));
      p = b;
    }
    // An empty line where a request should start yields no parts and so ends the connection as
    // well.
    if (parts.size() != 3) return false;
    const std::string &method = parts[0], &target = parts[1], &version = parts[2];
    std::string range, connection;
    size_t headBytes = 0;
    for (;;) {
      auto line = readLine();
      if (!line) return false;
      if (line->empty()) break;
      headBytes += line->size();
      if (headBytes > kMaxHead) return false;
      size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(trim(line->substr(0, colon)));
      std::string value = trim(line->substr(colon + 1));
      if (name == "range") range = value;
      if (name == "connection") connection = lower(value);
    }
    // HTTP/1.0 closes after the answer whatever its Connection header says.
    bool closing = connection == "close" || version == "HTTP/1.0";
    // Written before any answer, so a test holding the response, even a 404 or 405, finds the
    // request in the log.
    logLine("REQUEST " + std::to_string(number) + " " + method + " " + target + " " +
            (range.empty() ? "-" : range));
    std::vector<std::string> base = {"Date: " + httpDate(time(nullptr)), "Server: throttle"};
    if (closing) base.push_back("Connection: close");
    // Refers to `base` rather than copying it, so the answers sent after the file is opened also
    // carry the ETag and the other lines added to it below.
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> all = base;
      all.insert(all.end(), extra.begin(), extra.end());
      return all;
    };
    if (method != "GET" && method != "HEAD") {
      return sendHead("405 Method Not Allowed", with({"Content-Length: 0"})) && !closing;
    }
    std::string full = resolve(target);
    struct stat st {};
    int file = full.empty() ? -1 : open(full.c_str(), O_RDONLY | O_CLOEXEC);
    // Checks the opened descriptor, so type and size belong to the very file read below. A
    // directory can be opened read-only too, hence the test for a regular file.
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file >= 0) close(file);
      return sendHead("404 Not Found", with({"Content-Length: 0"})) && !closing;
    }
    long long size = st.st_size;
    long long mtimeNs =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    char etag[64];
    // Modification time in nanoseconds and size, in hex: a rewritten file gets a new tag without
    // its content being read.
    std::snprintf(etag, sizeof(etag), "\"%llx-%llx\"", mtimeNs, size);
    base.insert(base.end(), {std::string("ETag: ") + etag, "Accept-Ranges: bytes",
                             "Last-Modified: " + httpDate(st.st_mtim.tv_sec)});
    bool bad = false;
    auto wanted = parseRange(range, size, bad);
    if (bad) {
      close(file);
      return sendHead(
                 "416 Range Not Satisfiable",
                 with({"Content-Range: bytes */" + std::to_string(size), "Content-Length: 0"})) &&
             !closing;
    }
    long long first = 0, last = size - 1;
    std::string status = "200 OK";
    std::vector<std::string> extra;
    if (wanted) {
      std::tie(first, last) = *wanted;
      status = "206 Partial Content";
      extra.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                      "/" + std::to_string(size));
    }
    // Both ends are inclusive, so 2-5 is 4 bytes. HEAD reports the same length as GET but skips
    // the body.
    long long length = size ? last - first + 1 : 0;
    extra.push_back("Content-Length: " + std::to_string(length));
    bool ok = sendHead(status, with(extra));
    if (ok && method == "GET") {
      // A piece larger than the bucket would wait in take() forever. main insists on a depth of at
      // least 1, so the cast never gives an empty piece.
      const size_t piece = std::min(kChunk, static_cast<size_t>(settings.depth));
      std::vector<char> buf(piece);
      long long offset = first, left = length;
      while (ok && left > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(piece, left));
        // Paid before reading and sending; the response head is not charged.
        bucket.take(static_cast<double>(n));
        ssize_t got = pread(file, buf.data(), n, offset);
        // The file shrank or could not be read after Content-Length was promised. Only closing the
        // connection can tell the client that the body is incomplete.
        if (got <= 0) {
          ok = false;
          break;
        }
        ok = sendAll(buf.data(), static_cast<size_t>(got));
        if (ok) {
          // Counts a piece once the socket has taken it whole; one that fails halfway is left out
          // of the CLOSE total.
          sent += got;
          offset += got;
          left -= got;
        }
      }
    }
    close(file);
    return ok && !closing;
  }
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "throttle_server: %s\nusage: throttle_server --root DIR --rate BYTES_PER_S "
               "[--depth BYTES] --port-file FILE --log FILE\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage(("no value for " + name).c_str());
    std::string value = argv[++i];
    char* end = nullptr;
    if (name == "--root") {
      root = value;
    } else if (name == "--rate") {
      settings.rate = std::strtod(value.c_str(), &end);
      // Rejects trailing text such as "5k". An empty value passes here as 0 and is turned down by
      // the range check after the loop.
      if (*end) usage("the rate is not a number");
    } else if (name == "--depth") {
      settings.depth = std::strtod(value.c_str(), &end);
      if (*end) usage("the depth is not a number");
    } else if (name == "--port-file") {
      settings.portFile = value;
    } else if (name == "--log") {
      settings.logFile = value;
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  if (root.empty() || settings.portFile.empty() || settings.logFile.empty())
    usage("--root, --port-file and --log are needed");
  // Written as negations so that "nan", which strtod accepts, is refused too.
  if (!(settings.rate > 0) || !(settings.depth >= 1))
    usage("the rate must be positive and the depth at least one byte");
  char real[PATH_MAX];
  // resolve() compares against paths from realpath, so the root must be in the same form; one
  // given through a symbolic link would otherwise match nothing.
  if (!realpath(root.c_str(), real)) usage("the root does not exist");
  settings.root = real;
  if (settings.root == "/") settings.root.clear();  // "/" + path stays inside it
  logOut = std::fopen(settings.logFile.c_str(), "a");
  if (!logOut) usage("cannot open the log");
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in `address` is still 0, which lets the kernel choose; getsockname then fetches the
  // number. A failed socket call is caught here as well.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("throttle_server: cannot listen");
    return 1;
  }
  // Written under another name and then renamed, so whoever waits for the port file never reads
  // half a number. The socket already listens by then, so a client may connect at once.
  std::string tmp = settings.portFile + ".tmp";
  FILE* portOut = std::fopen(tmp.c_str(), "w");
  if (!portOut || std::fprintf(portOut, "%d", ntohs(address.sin_port)) < 0 ||
      std::fclose(portOut) != 0 || std::rename(tmp.c_str(), settings.portFile.c_str()) != 0) {
    std::perror("throttle_server: cannot write the port file");
    return 1;
  }
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These failures pass: a signal, a client that gave up before being accepted, or too few
      // descriptors. For the last, the pause gives open connections time to finish instead of
      // spinning.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::perror("throttle_server: accept");
      return 1;
    }
    // Lets small pieces leave at once; otherwise the kernel could hold them back to merge them,
    // which would blur the pacing of a small bucket.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int number = ++counter;
    // Copies both values, since the loop's variables are gone by the time the thread runs. Nobody
    // joins the threads; they last until their connection ends or the process does.
    std::thread([fd, number] { Connection(fd, number).serve(); }).detach();
  }
}
