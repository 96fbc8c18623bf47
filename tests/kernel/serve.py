#!/usr/bin/env python3
"""A loopback HTTP server for the kernel package mirror of make_mirror.py.

    serve.py ROOT

Serves the files under ROOT on 127.0.0.1 and writes one line {"port": N} to
standard output once it listens. Every request is logged; faults are armed
per URL path (after percent-decoding) through the control requests of
fixture_http.py, which are not logged themselves.

Fault kinds: 404 (that status), nolength (the body without a Content-Length,
ended by closing the connection), truncate (the announced length, half the
body, then the connection closes), stall (headers and half the body, then
silence for S seconds, default 60), slow (the whole body in 64 pieces spread
over S seconds, default 1).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixture_http  # noqa: E402


class Handler(fixture_http.MirrorHandler):
    server_version = "kernel-mirror-fixture"

    def serve_get(self, path, raw_path, fault):
        state = self.server.state
        kind = fault["kind"] if fault else ""
        entry = {"path": path, "raw": raw_path, "fault": kind}
        body = state.file(path)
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    args = p.parse_args()
    fixture_http.serve(Handler, fixture_http.MirrorState(args.root))


if __name__ == "__main__":
    main()
