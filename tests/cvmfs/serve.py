#!/usr/bin/env python3
"""A loopback HTTP mirror for the CVMFS tests and benchmark.

    serve.py ROOT [--port N] [--log FILE]

Serves the files under ROOT on 127.0.0.1 (HTTP/1.1, connections kept) and
writes one line {"port": N} to standard output once it listens. Requests are
logged; faults are armed per URL path through control requests, which are not
logged themselves:

    GET /_ctl/fault?path=P&kind=K[&count=N][&match=prefix][&delay=S]
    GET /_ctl/log       the logged requests as JSON lines
    GET /_ctl/reset     forget the log and every fault

Fault kinds: 404 and 500 (that status), truncate (the announced length, half
the body, then the connection closes), long-length (a length 100 bytes over
the body, which ends early), short-length (a length 10 bytes under it, the
rest never sent), corrupt (one byte of the body flipped), redirect (302 to
/_moved/P, which serves P), stall (headers and half the body, then silence
for S seconds, default 60), slow (the whole reply after S seconds). A fault applies to its next N requests (all when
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
    def __init__(self, root, log_file):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.faults = []
        self.log = []
        self.log_file = log_file

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                hit = path.startswith(f["path"]) if f["match"] == "prefix" else path == f["path"]
                if hit and f["count"] != 0:
                    if f["count"] > 0:
                        f["count"] -= 1
                    return dict(f)
        return None

    def record(self, entry):
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            self.log.append(line)
            if self.log_file:
                with open(self.log_file, "a") as f:
                    f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cvmfs-fixture"
    # Headers and body go out in separate writes: without this each reply on
    # a kept connection waits for the peer's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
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
        served = path[len("/_moved"):] if path.startswith("/_moved/") else path
        entry = {"method": "GET", "path": path, "fault": fault["kind"] if fault else ""}
        local = os.path.realpath(os.path.join(state.root, served.lstrip("/")))
        body = None
        if local.startswith(state.root + os.sep) and os.path.isfile(local):
            with open(local, "rb") as f:
                body = f.read()
        kind = fault["kind"] if fault else ""
        if kind in ("404", "500") or body is None:
            code = int(kind) if kind in ("404", "500") else 404
            entry["status"] = code
            state.record(entry)
            return self.reply(code, b"not here\n")
        if kind == "redirect":
            entry["status"] = 302
            state.record(entry)
            return self.reply(302, b"", [("Location", "/_moved" + urllib.parse.quote(path))])
        entry["status"] = 200
        state.record(entry)
        if kind == "slow":
            time.sleep(float(fault.get("delay") or 1))
        if kind == "corrupt" and body:
            mid = len(body) // 2
            body = body[:mid] + bytes([body[mid] ^ 0x55]) + body[mid + 1:]
        length = len(body)
        if kind == "long-length":
            length += 100
        elif kind == "short-length":
            length = max(0, length - 10)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if kind in ("truncate", "stall"):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if kind == "stall":
                time.sleep(float(fault.get("delay") or 60))
            self.close_connection = True
            return
        self.wfile.write(body[:length])
        if kind in ("long-length", "short-length"):
            self.close_connection = True

    def control(self, state, path, query):
        if path == "/_ctl/fault":
            f = {"path": query["path"][0], "kind": query["kind"][0],
                 "count": int(query.get("count", ["-1"])[0]),
                 "match": query.get("match", ["exact"])[0],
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
    request_queue_size = 64


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    args = p.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args.root, args.log)
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
