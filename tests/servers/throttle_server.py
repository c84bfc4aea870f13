#!/usr/bin/env python3
"""Static file server with one token bucket per TCP connection. Standard library only.

    throttle_server.py --root DIR --rate BYTES_PER_S [--depth BYTES] --port-file FILE --log FILE

Serves the files below DIR to HEAD and GET (one "Range: bytes=a-b" answered with 206, or 416
when it cannot be satisfied), with ETag and keep-alive. Every connection has its own bucket of
`depth` bytes (64 KiB by default) that refills at `rate` bytes per second and lasts across the
connection's requests, so a client cannot get a fresh burst by asking again: a connection gets
at most depth + rate x t bytes of body in any time t.

It binds 127.0.0.1 on a port chosen by the kernel and writes the number to the port file once it
listens. The log (flushed per line) holds:

    CONNECTION <n>
    REQUEST <n> <method> <target> <range or ->
    CLOSE <n> <body bytes sent on the connection>
"""

import argparse
import email.utils
import os
import socket
import socketserver
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
COUNTER = [0]
CHUNK = 16384


def log(text):
    with LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(text + "\n")


class Bucket:
    def __init__(self, rate, depth):
        self.rate = float(rate)
        self.depth = float(depth)
        self.tokens = float(depth)
        self.stamp = time.monotonic()

    def take(self, n):
        """Blocks until n bytes (at most depth) may be sent."""
        while True:
            now = time.monotonic()
            self.tokens = min(self.depth, self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            if self.tokens >= n:
                self.tokens -= n
                return
            time.sleep((n - self.tokens) / self.rate)


def parse_range(value, size):
    """(first, last) for one satisfiable range; None when absent; 'bad' when unsatisfiable."""
    if value is None:
        return None
    if not value.startswith("bytes=") or "," in value:
        return "bad"
    first, _, last = value[6:].partition("-")
    try:
        if first == "":
            n = int(last)
            if n <= 0 or size == 0:
                return "bad"
            return max(size - n, 0), size - 1
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return "bad"
    if a >= size or b < a:
        return "bad"
    return a, min(b, size - 1)


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        with LOCK:
            COUNTER[0] += 1
            self.number = COUNTER[0]
        self.sent = 0
        self.bucket = Bucket(ARGS.rate, ARGS.depth)
        log("CONNECTION %d" % self.number)

    def finish(self):
        log("CLOSE %d %d" % (self.number, self.sent))
        try:
            super().finish()
        except OSError:
            pass

    def handle(self):
        try:
            while self.one_request():
                pass
        except (ConnectionError, OSError):
            pass

    def send_head(self, status, reason, headers):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % kv for kv in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def one_request(self):
        line = self.rfile.readline(65537)
        if not line:
            return False
        parts = line.decode("latin-1").split()
        if len(parts) != 3:
            return False
        method, target, version = parts
        headers = {}
        while True:
            h = self.rfile.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        close = headers.get("connection", "").lower() == "close" or version == "HTTP/1.0"
        log("REQUEST %d %s %s %s" % (self.number, method, target, headers.get("range", "-")))
        base = [("Date", email.utils.formatdate(usegmt=True)), ("Server", "throttle")]
        if close:
            base.append(("Connection", "close"))
        path = urllib.parse.unquote(urllib.parse.urlsplit(target).path)
        full = os.path.realpath(os.path.join(ARGS.root, path.lstrip("/")))
        root = os.path.realpath(ARGS.root)
        if method not in ("GET", "HEAD"):
            self.send_head(405, "Method Not Allowed", base + [("Content-Length", "0")])
            return not close
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            self.send_head(404, "Not Found", base + [("Content-Length", "0")])
            return not close
        st = os.stat(full)
        size = st.st_size
        etag = '"%x-%x"' % (st.st_mtime_ns, size)
        base += [("ETag", etag), ("Accept-Ranges", "bytes"),
                 ("Last-Modified", email.utils.formatdate(st.st_mtime, usegmt=True))]
        wanted = parse_range(headers.get("range"), size)
        if wanted == "bad":
            self.send_head(416, "Range Not Satisfiable",
                           base + [("Content-Range", "bytes */%d" % size), ("Content-Length", "0")])
            return not close
        if wanted is None:
            first, last, status, reason, extra = 0, size - 1, 200, "OK", []
        else:
            first, last = wanted
            status, reason = 206, "Partial Content"
            extra = [("Content-Range", "bytes %d-%d/%d" % (first, last, size))]
        length = last - first + 1 if size else 0
        self.send_head(status, reason, base + extra + [("Content-Length", str(length))])
        if method == "HEAD":
            self.wfile.flush()
            return not close
        with open(full, "rb") as f:
            f.seek(first)
            left = length
            while left > 0:
                n = min(CHUNK, left)
                self.bucket.take(n)
                data = f.read(n)
                if not data:
                    return False
                self.wfile.write(data)
                self.sent += len(data)
                left -= len(data)
        self.wfile.flush()
        return not close


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--depth", type=int, default=65536)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    ARGS = p.parse_args()
    if ARGS.rate <= 0 or ARGS.depth < CHUNK:
        p.error("rate must be positive and depth at least %d" % CHUNK)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
