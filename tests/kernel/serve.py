#!/usr/bin/env python3
"""A loopback HTTP server for the kernel package mirror of make_mirror.py.

    serve.py ROOT

Serves the files under ROOT on 127.0.0.1 and writes one line {"port": N} to
standard output once it listens. Every request is logged; faults are armed
per URL path (after percent-decoding) through control requests, which are not
logged themselves:

    GET /_ctl/fault?path=P&kind=K[&count=N][&delay=S]
    GET /_ctl/log       the logged requests as JSON lines
    GET /_ctl/reset     forget the log and every fault

Fault kinds: 404 (that status), nolength (the body without a Content-Length,
ended by closing the connection), truncate (the announced length, half the
body, then the connection closes), stall (headers and half the body, then
silence for S seconds, default 60), slow (the whole body in 64 pieces spread
over S seconds, default 1). A fault applies to its next N requests (all when
count is absent).
"""

import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.faults = []
        self.log = []

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if f["path"] == path and f["count"] != 0:
                    if f["count"] > 0:
                        f["count"] -= 1
                    return dict(f)
        return None

    def record(self, entry):
        with self.lock:
            self.log.append(json.dumps(entry, sort_keys=True))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kernel-mirror-fixture"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/_ctl/"):
            return self.control(state, path, urllib.parse.parse_qs(url.query))
        fault = state.take_fault(path)
        kind = fault["kind"] if fault else ""
        entry = {"path": path, "raw": url.path, "fault": kind}
        local = os.path.realpath(os.path.join(state.root, path.lstrip("/")))
        body = None
        if local.startswith(state.root + os.sep) and os.path.isfile(local):
            with open(local, "rb") as f:
                body = f.read()
        if kind == "404" or body is None:
            entry["status"] = 404
            state.record(entry)
            return self.reply(404, b"not here\n")
        entry["status"] = 200
        state.record(entry)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if kind == "nolength":
                self.wfile.write(body)
                self.close_connection = True
            elif kind in ("truncate", "stall"):
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                if kind == "stall":
                    time.sleep(float(fault.get("delay") or 60))
                self.close_connection = True
            elif kind == "slow":
                pieces = 64
                step = (len(body) + pieces - 1) // pieces
                pause = float(fault.get("delay") or 1) / pieces
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(pause)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def control(self, state, path, query):
        if path == "/_ctl/fault":
            f = {"path": query["path"][0], "kind": query["kind"][0],
                 "count": int(query.get("count", ["-1"])[0]),
                 "delay": query.get("delay", [""])[0]}
            with state.lock:
                state.faults.append(f)
            return self.reply(200, b"ok\n")
        if path == "/_ctl/log":
            with state.lock:
                body = "".join(line + "\n" for line in state.log).encode()
            return self.reply(200, body)
        if path == "/_ctl/reset":
            with state.lock:
                state.faults.clear()
                state.log.clear()
            return self.reply(200, b"ok\n")
        return self.reply(404, b"no such control\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(args.root)
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
