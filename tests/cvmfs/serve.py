#!/usr/bin/env python3
"""A loopback HTTP mirror for the CVMFS tests and benchmark.

    serve.py ROOT [--port N] [--log FILE]

Serves the files under ROOT on 127.0.0.1 (HTTP/1.1, connections kept) and
writes one line {"port": N} to standard output once it listens. Requests are
logged; faults are armed per URL path through the control requests of
fixture_http.py, which are not logged themselves.

Fault kinds: 404 and 500 (that status), truncate (the announced length, half
the body, then the connection closes), long-length (a length 100 bytes over
the body, which ends early), short-length (a length 10 bytes under it, the
rest never sent), corrupt (one byte of the body flipped), redirect (302 to
/_moved/P, which serves P), stall (headers and half the body, then silence
for S seconds, default 60), slow (the whole reply after S seconds), hold (the
whole reply once /_ctl/release is asked for).
"""

import argparse
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixture_http  # noqa: E402


class Handler(fixture_http.MirrorHandler):
    server_version = "cvmfs-fixture"

    def serve_get(self, path, raw_path, fault):
        state = self.server.state
        served = path[len("/_moved"):] if path.startswith("/_moved/") else path
        entry = {"method": "GET", "path": path, "fault": fault["kind"] if fault else ""}
        body = state.file(served)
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
        if kind == "hold":
            state.hold()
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    args = p.parse_args()
    fixture_http.serve(Handler, fixture_http.MirrorState(args.root, args.log), args.port)


if __name__ == "__main__":
    main()
