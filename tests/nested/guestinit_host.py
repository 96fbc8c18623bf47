#!/usr/bin/env python3
"""Plays the host for one guest init program over vsock: waits for its
connection from guest context 3 on port 10777, for the ready line, runs
`echo hello` and checks the answer.

    guestinit_host.py TIMEOUT_SECONDS

Meant for the nested VM only, whose own guest connects to it.
"""

import base64
import json
import socket
import sys

timeout = float(sys.argv[1])
srv = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
srv.bind((socket.VMADDR_CID_ANY, 10777))
srv.listen(1)
srv.settimeout(timeout)
print("guestinit-host: listening", flush=True)
conn, (cid, _) = srv.accept()
conn.settimeout(timeout)
if cid != 3:
    sys.exit("guestinit-host: connection from context %d, want 3" % cid)
lines = conn.makefile("rb")


def line():
    raw = lines.readline()
    if not raw:
        sys.exit("guestinit-host: the guest closed the connection")
    text = raw.decode().rstrip("\n")
    print("guest: " + text, flush=True)
    return text


seen_ms = False
while True:
    text = line()
    seen_ms = seen_ms or text.startswith("__VELK_INIT_MS__:")
    if text == "__VELK_READY__":
        break
if not seen_ms:
    sys.exit("guestinit-host: no start-up time line before the ready line")

for msg in ({"id": "1", "command": ["echo", "hello"], "kind": "exec"},
            {"id": "1", "command": None, "kind": "stdin_close"}):
    conn.sendall((json.dumps(msg, separators=(",", ":")) + "\n").encode())

out = b""
while True:
    text = line()
    if text.startswith("__VELK_OUT__:1:"):
        out += base64.b64decode(text[len("__VELK_OUT__:1:"):])
    if text.startswith("__VELK_EXIT__:1:"):
        code = int(text[len("__VELK_EXIT__:1:"):])
        break
if out != b"hello\n" or code != 0:
    sys.exit("guestinit-host: output %r, exit code %d" % (out, code))
print("guestinit-host: echo hello ran in the guest", flush=True)
