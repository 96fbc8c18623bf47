"""What the loopback HTTP fixture servers of the tests share: the handler and
server basics, and for the file mirrors their fault and log state with the
control requests that drive it:

    GET /_ctl/fault?path=P&kind=K[&count=N][&match=prefix][&delay=S]
    GET /_ctl/log       the logged requests as JSON lines
    GET /_ctl/release   let every request held by a "hold" fault go on
    GET /_ctl/reset     forget the log and every fault

A fault applies to its next N requests (all when count is absent).
"""

import http.server
import json
import os
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this each reply on
    # a kept connection waits for the peer's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body=b"", headers=(), head=False):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)


class MirrorHandler(Handler):
    """GET over the server's MirrorState: control requests are answered here,
    every other request goes to serve_get(path, raw_path, fault) with its
    percent-decoded and its raw path and the fault armed for it, or None."""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/_ctl/"):
            return self.server.state.control(self, path, urllib.parse.parse_qs(url.query))
        return self.serve_get(path, url.path, self.server.state.take_fault(path))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


class MirrorState:
    """The files under root, the armed faults and the request log."""

    def __init__(self, root, log_file=""):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.faults = []
        self.log = []
        self.log_file = log_file
        self.released = threading.Event()

    def file(self, path):
        """The bytes of the file at URL path below root, or None."""
        local = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not (local.startswith(self.root + os.sep) and os.path.isfile(local)):
            return None
        with open(local, "rb") as f:
            return f.read()

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                hit = path.startswith(f["path"]) if f["match"] == "prefix" else path == f["path"]
                if hit and f["count"] != 0:
                    if f["count"] > 0:
                        f["count"] -= 1
                    return dict(f)
        return None

    def hold(self):
        """Waits for /_ctl/release; the minute's bound is a hang detector."""
        with self.lock:
            released = self.released
        released.wait(60)

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            self.log.append(line)
            if self.log_file:
                with open(self.log_file, "a") as f:
                    f.write(line + "\n")

    def control(self, handler, path, query):
        """Answers one /_ctl/ request on handler."""
        if path == "/_ctl/fault":
            f = {"path": query["path"][0], "kind": query["kind"][0],
                 "count": int(query.get("count", ["-1"])[0]),
                 "match": query.get("match", ["exact"])[0],
                 "delay": query.get("delay", [""])[0]}
            with self.lock:
                self.faults.append(f)
            return handler.reply(200, b"ok\n")
        if path == "/_ctl/log":
            with self.lock:
                body = "".join(line + "\n" for line in self.log).encode()
            return handler.reply(200, body)
        if path == "/_ctl/release":
            with self.lock:
                self.released.set()
            return handler.reply(200, b"ok\n")
        if path == "/_ctl/reset":
            with self.lock:
                self.faults.clear()
                self.log.clear()
                # What the last test held goes on; the next test's holds wait anew.
                self.released.set()
                self.released = threading.Event()
            return handler.reply(200, b"ok\n")
        return handler.reply(404, b"no such control\n")


def serve(handler, state, port=0):
    """Listens on 127.0.0.1, tells the port in one JSON line on standard
    output, and serves until interrupted."""
    server = Server(("127.0.0.1", port), handler)
    server.state = state
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
