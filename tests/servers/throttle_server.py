#!/usr/bin/env python3
"""Throttling file server written as an outside tester would: the standard library's threaded
HTTP server, one thread per connection, the body written in pieces with a sleep between them.
Standard library only. It stands beside the C++ throttle_server so that the benchmark measures
the download engine against a server whose pacing it was not written for.

    throttle_server.py --root DIR --rate BYTES_PER_S [--depth BYTES] [--piece BYTES]
                       --port-file FILE --log FILE

Serves the files below DIR to HEAD and GET (one "Range: bytes=a-b" answered with 206, or 416
when it cannot be satisfied), with ETag and keep-alive. Each connection is paced to `rate`
bytes per second across its requests; after a pause it may run at most `depth` bytes ahead
(64 KiB by default). Pieces are `piece` bytes (16 KiB by default), each one send.

It binds 127.0.0.1 on a port chosen by the kernel and writes the number to the port file once
it listens. The log (flushed per line) holds the same lines as the C++ server's:

    CONNECTION <n>
    REQUEST <n> <method> <target> <range or ->
    CLOSE <n> <body bytes sent on the connection>
"""

import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse

ARGS = None
LOG_LOCK = threading.Lock()
COUNTER = [0]


def log(line):
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(line + "\n")
            f.flush()


def parse_range(value, size):
    """(first, last) of the one range asked for; None when none; "bad" when unsatisfiable."""
    if not value:
        return None
    if not value.startswith("bytes=") or "," in value:
        return "bad"
    first, _, last = value[6:].strip().partition("-")
    try:
        if first == "":
            n = int(last)
            return (max(size - n, 0), size - 1) if n > 0 and size > 0 else "bad"
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return "bad"
    if a >= size or b < a:
        return "bad"
    return a, min(b, size - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "throttle-py"

    def setup(self):
        super().setup()
        with LOG_LOCK:
            COUNTER[0] += 1
            self.number = COUNTER[0]
        self.sent = 0
        # When the next piece is due; the pace lasts across the connection's requests.
        self.due = time.monotonic()
        log("CONNECTION %d" % self.number)

    def finish(self):
        try:
            super().finish()
        finally:
            log("CLOSE %d %d" % (self.number, self.sent))

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(with_body=False)

    def do_GET(self):
        self.answer(with_body=True)

    def answer(self, with_body):
        log("REQUEST %d %s %s %s" % (self.number, self.command, self.path,
                                     self.headers.get("Range") or "-"))
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        full = os.path.realpath(os.path.join(ARGS.root, path.lstrip("/")))
        if not full.startswith(ARGS.root + os.sep) or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        st = os.stat(full)
        size = st.st_size
        wanted = parse_range(self.headers.get("Range"), size)
        if wanted == "bad":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last = wanted if wanted else (0, size - 1)
        self.send_response(206 if wanted else 200)
        self.send_header("ETag", '"%x-%x"' % (st.st_mtime_ns, size))
        self.send_header("Accept-Ranges", "bytes")
        if wanted:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(last - first + 1 if size else 0))
        self.end_headers()
        if not with_body or size == 0:
            return
        with open(full, "rb") as f:
            f.seek(first)
            left = last - first + 1
            while left > 0:
                piece = f.read(min(ARGS.piece, left))
                if not piece:
                    break
                now = time.monotonic()
                # After a pause the connection may run ahead by the depth, no more.
                self.due = max(self.due, now - ARGS.depth / ARGS.rate)
                if self.due > now:
                    time.sleep(self.due - now)
                self.wfile.write(piece)
                self.due += len(piece) / ARGS.rate
                self.sent += len(piece)
                left -= len(piece)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-body (a tool that stops early, a probe it cut short) is
        # no fault of the server's.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--depth", type=float, default=65536)
    p.add_argument("--piece", type=int, default=16384)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    ARGS = p.parse_args()
    ARGS.root = os.path.realpath(ARGS.root)
    open(ARGS.log, "a").close()
    server = Server(("127.0.0.1", 0), Handler)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
