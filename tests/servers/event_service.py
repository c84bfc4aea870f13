#!/usr/bin/env python3
"""Stand-in for the telemetry event service, for tests on loopback only.

POST /evmessaging/rest (any query) records the request, checks that the body is an
"eventList" document with exactly one "HostedEvent", and answers the acknowledgement
<EventListAck><EventAck eventGuid="..."/></EventListAck> for the posted event's GUID.

Control (plain text, so that a test can read it without a JSON library):
  GET  /_control/ping       -> "ok"
  GET  /_control/requests   -> every recorded request, oldest first, each as
         "REQUEST <method> <path> <time in ms> <valid 0|1> <header count> <body bytes>\n",
         then one "name: value\n" line per header, then the body and "\n"
  POST /_control/reset      -> forget recorded requests, modes back to "ack"
  POST /_control/modes      -> body lines "modes=a,b,...", "default=ack", "delay=1.5"
       Each service request consumes the next mode of the list; when the list is empty the
       default applies. Modes: "ack", "wrongguid" (the GUID in upper case), "otherguid",
       "nonxml", "noattr", "404", "500", "reset" (close without an answer), "delay" (wait
       "delay" seconds, then acknowledge), "hang" (wait "delay" seconds, then close).
"""

import argparse
import socket
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE_PATH = "/evmessaging/rest"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.modes = []
        self.default = "ack"
        self.delay = 0.0

    def next_mode(self):
        with self.lock:
            if self.modes:
                return self.modes.pop(0), self.delay
            return self.default, self.delay


STATE = State()


def posted_guid(body):
    """The single event's GUID, or None when the body is not one eventList with one event."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    if root.tag != "eventList":
        return None
    events = list(root)
    if len(events) != 1 or events[0].tag != "HostedEvent":
        return None
    guid = events[0].findtext("eventGuid")
    return guid if guid else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, ctype="application/xml"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _abort(self):
        # RST instead of FIN, so the client sees a reset connection.
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        if self.path == "/_control/ping":
            self._send(200, "ok", "text/plain")
        elif self.path == "/_control/requests":
            with STATE.lock:
                records = list(STATE.requests)
            out = []
            for r in records:
                body = r["body"].encode("utf-8")
                out.append(("REQUEST %s %s %d %d %d %d\n" % (
                    r["method"], r["path"], int(r["time"] * 1000), 1 if r["valid"] else 0,
                    len(r["headers"]), len(body))).encode("utf-8"))
                for k, v in r["headers"]:
                    out.append(("%s: %s\n" % (k, v)).encode("utf-8"))
                out.append(body + b"\n")
            data = b"".join(out)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        else:
            self._send(404, "not found", "text/plain")

    def do_POST(self):
        body = self._read_body()
        if self.path == "/_control/reset":
            with STATE.lock:
                STATE.requests.clear()
                STATE.modes = []
                STATE.default = "ack"
                STATE.delay = 0.0
            self._send(200, "ok", "text/plain")
            return
        if self.path == "/_control/modes":
            cfg = {}
            for line in body.decode("utf-8").splitlines():
                if "=" in line:
                    k, v = line.split("=", 1)
                    cfg[k.strip()] = v.strip()
            with STATE.lock:
                STATE.modes = [m for m in cfg.get("modes", "").split(",") if m]
                STATE.default = cfg.get("default", "ack")
                STATE.delay = float(cfg.get("delay", "0") or 0)
            self._send(200, "ok", "text/plain")
            return
        if self.path.split("?", 1)[0] != SERVICE_PATH:
            self._send(404, "not found", "text/plain")
            return
        text = body.decode("utf-8", errors="replace")
        # Header lines go back one per line: no line breaks inside a value.
        guid = posted_guid(body)
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": self.path,
                "headers": [(k, v.replace("\n", " ")) for k, v in self.headers.items()],
                "body": text,
                "time": time.time(),
                "valid": guid is not None,
            })
        if guid is None:
            self._send(400, "<error>not one eventList event</error>")
            return
        mode, delay = STATE.next_mode()
        if mode in ("delay", "hang"):
            time.sleep(delay)
            if mode == "hang":
                self._abort()
                return
            mode = "ack"
        if mode == "reset":
            self._abort()
        elif mode in ("404", "500"):
            self._send(int(mode), "<error>" + mode + "</error>")
        elif mode == "nonxml":
            self._send(200, "thank you, not xml", "text/plain")
        elif mode == "noattr":
            self._send(200, "<EventListAck><EventAck/></EventListAck>")
        else:
            if mode == "wrongguid":
                guid = guid.upper()
            elif mode == "otherguid":
                guid = "00000000-0000-0000-0000-000000000000"
            self._send(200, '<?xml version="1.0" encoding="UTF-8"?>\n'
                            '<EventListAck><EventAck eventGuid="%s"/></EventListAck>' % guid)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def exit_with_parent(parent):
    """A test that crashed cannot stop us; do not outlive it."""
    import os
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    import os
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="written, once listening, with the port bound")
    args = ap.parse_args()
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    server = Server(("127.0.0.1", args.port), Handler)
    sys.stdout.write("listening %d\n" % server.server_address[1])
    sys.stdout.flush()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
