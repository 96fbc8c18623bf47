"""The VM routes and the WebSocket on /vm/run against real HTTP and WebSocket
clients: the qzvm binary where this host gives it no hypervisor, and the same
daemon over a scripted VM runtime (tests/daemon) for the success shapes. The
image is a SIF made by mksquashfs and siftool, pulled from its path.
Usage: [QZVM_RUNNER=PROGRAM] vmroutes_linux_test.py QZVM_BINARY SCRIPTED_BINARY"""

import asyncio
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import daemon_linux_test as dt

try:
    import websockets
except ImportError:  # Debian's python3-websockets is for the system interpreter
    websockets = None

SCRIPTED = None
NO_STATE = {"status": ""}


def body(obj):
    return json.dumps(obj).encode()


def records(data):
    return [json.loads(line) for line in data.splitlines()]


def established(local_port, remote_port):
    """Whether a loopback TCP connection from local_port to remote_port is
    established on this host (the daemon's side, wine's too, is a Linux socket)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if (int(local.split(":")[1], 16), int(remote.split(":")[1], 16)) == (local_port, remote_port):
                return state == "01"
    return False


def ws_handshake_headers(**extra):
    h = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
         "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
    h.update(extra)
    return h


class SIFImage:
    """One small SIF on disk, made once for the module."""
    path = None

    @classmethod
    def get(cls):
        if cls.path is None:
            tmp = tempfile.mkdtemp(prefix="qzvm-sif-")
            tree = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(tree, "bin"))
            with open(os.path.join(tree, "bin", "hello"), "w") as f:
                f.write("#!/bin/sh\necho hello\n")
            sqfs = os.path.join(tmp, "tree.sqfs")
            subprocess.run(["mksquashfs", tree, sqfs, "-quiet", "-noappend", "-all-root"], check=True,
                           stdout=subprocess.DEVNULL)
            cls.path = os.path.join(tmp, "img.sif")
            subprocess.run(["siftool", "new", cls.path], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["siftool", "add", cls.path, sqfs, "--datatype", "4", "--parttype", "2", "--partfs", "1",
                            "--partarch", "2"], check=True, stdout=subprocess.DEVNULL)
        return cls.path


def pull(d, name):
    status, got = d.json("POST", "/image/" + name, body({"source": {"type": "simg", "path": SIFImage.get()}}))
    assert status == 200, got


class NoHypervisorTest(dt.DaemonCase):
    """The shipped binary on a host whose probe fails (as this one, without
    /dev/kvm): every refusal the routes make before a VM."""

    def setUp(self):
        self.d = self.start()
        status, self.supported = self.d.json("GET", "/vm/supported")
        self.assertEqual(status, 200)
        if self.supported["supported"]:
            self.skipTest("this host has a hypervisor")

    def test_support_and_states(self):
        self.assertEqual(list(self.supported), ["supported", "error"])
        self.assertIs(self.supported["supported"], False)
        self.assertTrue(self.supported["error"])
        status, caps = self.d.json("GET", "/capabilities")
        self.assertEqual((caps["vm_supported"], caps["vm_error"]), (False, self.supported["error"]))
        self.assertEqual(self.d.request("GET", "/vm")[::2], (200, b"null\n"))
        for query, want in [("", "default"), ("?id=", "default"), ("?id=%20x%20", "x"), ("?id=a&id=b", "a")]:
            with self.subTest(query=query):
                self.assertEqual(self.d.json("GET", "/vm/status" + query), (200, {"id": want, "status": "stopped"}))

    def test_starts_refused(self):
        probe = self.supported["error"]
        unknown = 'image "nope" is not available'
        cases = [
            ("/vm/start", None, 503, probe),
            ("/vm/start", b"{}", 503, probe),
            ("/vm", body({"image": "nope"}), 400, unknown),
            ("/vm", body({"image": "nope", "unknown_key": [1, {}]}), 400, unknown),
        ]
        for path, req, status, text in cases:
            with self.subTest(path=path, body=req):
                self.assertEqual(self.d.json("POST", path, req), (status, {"error": text}))
                got, headers, data = self.d.request("POST", path + "?stream=1", req)
                self.assertEqual((got, headers["Content-Type"]), (200, "application/x-ndjson"))
                # The probe and the image check come before any record of the route's.
                self.assertEqual(records(data), [{"kind": "error", "error": text, "state": NO_STATE}])

    def test_malformed_bodies_are_single_400s_even_for_streams(self):
        cases = [("/vm", b""), ("/vm", b"{"), ("/vm", b'{"image": 5}'), ("/vm/start", b"[1]"),
                 ("/vm/run", b""), ("/vm/run", b'{"command": "ls"}'), ("/vm/forward", b""),
                 ("/vm/forward", b'{"host_port": "x"}')]
        for path, req in cases:
            for query in ["", "?stream=1"]:
                with self.subTest(path=path, body=req, query=query):
                    status, headers, data = self.d.request("POST", path + query, req)
                    self.assertEqual((status, headers["Content-Type"]), (400, "application/json"))
                    reply = json.loads(data)
                    self.assertEqual(list(reply), ["error"])
                    self.assertTrue(reply["error"].startswith("decode request body: "), reply)
        self.assertEqual(self.d.json("POST", "/vm/run", b""), (400, {"error": "decode request body: EOF"}))

    def test_runs_shutdowns_and_forwards_without_an_instance(self):
        cases = [
            ("/vm/run", body({}), 'image is required'),
            ("/vm/run", body({"id": "x", "command": ["true"], "future_field": 1}), "image is required"),
            ("/vm/run", body({"image": "nope", "command": ["true"]}), 'image "nope" is not available'),
            ("/vm/shutdown", None, 'no VM "default" is running'),
            ("/vm/shutdown?id=%20a%20", None, 'no VM "a" is running'),
            ("/vm/forward?id=a", body({"host_port": 8080, "guest_port": 80}), 'no VM "a" is running'),
        ]
        for path, req, text in cases:
            with self.subTest(path=path, body=req):
                self.assertEqual(self.d.json("POST", path, req), (400, {"error": text}))

    def test_wrong_methods_and_limits(self):
        for method, path, allow in [("DELETE", "/vm", "GET, HEAD, POST"), ("PUT", "/vm/status", "GET, HEAD"),
                                    ("GET", "/vm/start", "POST"), ("GET", "/vm/shutdown", "POST")]:
            with self.subTest(method=method, path=path):
                status, headers, data = self.d.request(method, path)
                self.assertEqual((status, headers["Allow"], data), (405, allow, b"Method Not Allowed\n"))
        # The reply comes before the body is read; only its head is sent.
        with socket.create_connection((self.d.host, self.d.port), timeout=60) as s:
            s.sendall(b"POST /vm/run HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n{"
                      % (self.d.addr.encode(), 33 << 20))
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 413 "))

    def test_websocket_endpoint_refusals(self):
        host = "%s:%d" % (self.d.host, self.d.port)
        cases = [
            ("GET", {}, 400),
            ("DELETE", ws_handshake_headers(), 405),
            ("PUT", {}, 405),
            ("GET", ws_handshake_headers(**{"Sec-WebSocket-Version": "8"}), 400),
            ("GET", ws_handshake_headers(Origin="http://evil.example"), 403),
            ("GET", ws_handshake_headers(Origin="null"), 403),
            ("GET", ws_handshake_headers(Origin="http://%s:1" % self.d.host.replace("127.0.0.1", "example.com")), 403),
        ]
        for method, headers, status in cases:
            with self.subTest(method=method, headers=headers):
                got, reply_headers, data = self.d.request(method, "/vm/run", headers=headers)
                self.assertEqual(got, status, data)
                if status == 403:
                    self.assertEqual(data, b"")
        for origin in dt.hostile_origins(self.d):
            with self.subTest(origin=origin):
                got, _, data = self.d.request("GET", "/vm/run", headers=ws_handshake_headers(Origin=origin))
                self.assertEqual((got, data), (403, b""))
        # Accepted: no Origin, a loopback one on any port, the daemon's own.
        for origin in [None, "http://localhost:3000", "http://[::1]", "http://" + host]:
            with self.subTest(origin=origin):
                events = ws_session(self.d, [{"id": "x", "command": ["true"]}], origin=origin)
                self.assertEqual(events, [{"kind": "error", "error": 'no VM "x" is running'}])


def ws_session(d, messages, origin=None, binary=False, close_after=None, max_size=None):
    """Sends messages (records as JSON, bytes as they are) and reads every
    event until the server closes; close_after closes our side after that
    many events. Returns the events, then the close code when asked."""
    if websockets is None:
        raise unittest.SkipTest("python3-websockets is not installed for this interpreter")

    async def go():
        kwargs = {"max_size": max_size or 2 ** 26, "ping_interval": None}
        if origin:
            kwargs["origin"] = origin
        async with websockets.connect("ws://%s:%d/vm/run" % (d.host, d.port), **kwargs) as ws:
            events = []
            try:
                for m in messages:
                    payload = m if isinstance(m, (bytes, str)) else json.dumps(m)
                    if binary and isinstance(payload, str):
                        payload = payload.encode()
                    await ws.send(payload)
            except websockets.exceptions.ConnectionClosed:
                # The server may end before it has read all of a message it
                # refuses (one over its limit); what it said first still counts.
                pass
            try:
                while True:
                    if close_after is not None and len(events) >= close_after:
                        await ws.close()
                        break
                    msg = await asyncio.wait_for(ws.recv(), 60)
                    assert isinstance(msg, str), "events travel as text frames"
                    events.append(json.loads(msg))
            except websockets.exceptions.ConnectionClosed:
                pass
            return events, ws.close_code

    events, code = asyncio.run(go())
    return events if max_size is None else (events, code)


def ws_frame(payload, opcode=1, mask=None):
    """One masked client frame (a fresh masking key unless one is given)."""
    mask = os.urandom(4) if mask is None else mask
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    if mask == bytes(4):
        return head + mask + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_ws_frame(s, pending):
    """(opcode, payload, rest) of the next server frame; pending holds bytes read ahead."""
    def need(n):
        nonlocal pending
        while len(pending) < n:
            more = s.recv(65536)
            if not more:
                raise AssertionError("connection closed inside a frame")
            pending += more
    need(2)
    opcode, n = pending[0] & 0x0F, pending[1] & 0x7F
    at = 2
    if n == 126:
        need(4)
        n, at = int.from_bytes(pending[2:4], "big"), 4
    elif n == 127:
        need(10)
        n, at = int.from_bytes(pending[2:10], "big"), 10
    need(at + n)
    return opcode, pending[at:at + n], pending[at + n:]


def post_raw(s, d, path, payload):
    s.sendall(b"POST %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
              % (path.encode(), d.addr.encode(), len(payload), payload))


def read_head(s):
    """The reply's head, and what came after it."""
    got = b""
    while b"\r\n\r\n" not in got:
        more = s.recv(4096)
        if not more:
            break
        got += more
    head, _, rest = got.partition(b"\r\n\r\n")
    return head, rest


def raw_stream(d, path, payload):
    """POSTs payload and reads the reply's head, then its chunked body to the
    end. Returns (head, body)."""
    with socket.create_connection((d.host, d.port), timeout=60) as s:
        post_raw(s, d, path, payload)
        head, rest = read_head(s)
        while True:
            more = s.recv(65536)
            if not more:
                break
            rest += more
    out = b""
    while rest:
        size, _, rest = rest.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            break
        out, rest = out + rest[:n], rest[n + 2:]
    return head, out


class ScriptedRoutesTest(dt.DaemonCase):
    """The daemon over the scripted runtime, with its kernel present and the
    SIF pulled as "img" (and as the names the runtime reads as scripts)."""

    def daemon(self, env=None, kernel=True):
        d = self.start(env=env, binary=SCRIPTED)
        if kernel:
            dt.present_kernel(d)
        for name in ["img", "boot-fails", "boot-hangs", "boot-floods"]:
            pull(d, name)
        return d

    def test_instance_lifecycle_by_field(self):
        d = self.daemon()
        status, st = d.json("POST", "/vm", body({"id": " a ", "image": "img", "memory_mb": 256, "cpus": 1,
                                                 "shares": [{"source": "/tmp", "mount": "/data"}],
                                                 "network": {"enabled": True}, "unknown": True}))
        self.assertEqual(status, 200, st)
        self.assertRegex(st.pop("started_at"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(st, {"id": "a", "status": "running", "image": "img", "memory_mb": 256, "cpus": 1})
        status, again = d.json("GET", "/vm/status?id=a")
        self.assertEqual((status, list(again)), (200, ["id", "status", "image", "memory_mb", "cpus", "started_at"]))
        self.assertEqual(d.json("POST", "/vm", body({"id": "a", "image": "img"})),
                         (400, {"error": 'VM "a" is already running'}))
        self.assertEqual(d.json("POST", "/vm/start"), (200, {"id": "default", "status": "running",
                                                              "started_at": d.json("GET", "/vm/status")[1]["started_at"]}))
        self.assertEqual(d.json("POST", "/vm/start", b""), (400, {"error": 'VM "default" is already running'}))
        status, listed = d.json("GET", "/vm")
        self.assertEqual([s["id"] for s in listed], ["a", "default"])
        self.assertEqual(d.json("POST", "/vm/forward?id=a", body({"host_port": 8080, "guest_port": 80})),
                         (400, {"error": "instance network port forwarding is not supported on windows/amd64"}))
        self.assertEqual(d.json("POST", "/vm/shutdown?id=%20a"), (200, {"id": "a", "status": "stopped"}))
        self.assertEqual(d.json("POST", "/vm/shutdown?id=a"), (400, {"error": 'no VM "a" is running'}))
        self.assertEqual(d.json("POST", "/vm/shutdown"), (200, {"id": "default", "status": "stopped"}))
        self.assertEqual(d.request("GET", "/vm")[::2], (200, b"null\n"))

    def test_streamed_starts(self):
        d = self.daemon()
        status, headers, data = d.request("POST", "/vm?stream=1", body({"id": "b", "image": "img"}))
        self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
        got = records(data)
        ready = got.pop()
        self.assertEqual(got, [
            {"kind": "status", "message": "validated image img", "state": NO_STATE},
            {"kind": "status", "message": "starting VM for img", "state": NO_STATE},
            {"kind": "serial", "data": "[    0.000000] Linux version 6.6", "state": NO_STATE},
            {"kind": "serial", "data": "[    0.100000] Run /init", "state": NO_STATE},
        ])
        self.assertEqual(ready["kind"], "ready")
        self.assertEqual(ready["state"], d.json("GET", "/vm/status?id=b")[1])
        _, _, data = d.request("POST", "/vm/start", None, {"Accept": "application/x-ndjson"})
        self.assertEqual([r["kind"] for r in records(data)], ["status", "serial", "serial", "ready"])
        self.assertEqual(records(data)[0]["message"], "starting VM")
        _, _, data = d.request("POST", "/vm/start", None, {"Accept": "application/x-ndjson"})
        self.assertEqual(records(data)[-1], {"kind": "error", "error": 'VM "default" is already running',
                                             "state": NO_STATE})

    def test_start_failures_and_boot_time_outs(self):
        # A failing boot gets a time-out it cannot meet by chance on a loaded machine.
        fails = self.daemon(env={"VELK_VM_BOOT_TIMEOUT": "60"})
        hangs = self.daemon(env={"VELK_VM_BOOT_TIMEOUT": "0.25"})
        hung = "wait for guest ready: context deadline exceeded"
        cases = [
            (fails, "/vm", {"image": "boot-fails"}, 400, "scripted boot failure"),
            (hangs, "/vm", {"image": "boot-hangs", "timeout_seconds": 0.3}, 504, "vm boot timed out after 300ms"),
            (hangs, "/vm", {"image": "boot-hangs", "timeout_seconds": 0.3, "dmesg": True}, 504,
             "vm boot timed out after 300ms: " + hung),
            (hangs, "/vm", {"image": "boot-hangs"}, 504, "vm boot timed out after 250ms"),
            (hangs, "/vm/start", {"id": "boot-hangs", "dmesg": True}, 504,
             "vm boot timed out after 250ms: " + hung),
            (fails, "/vm/start", {"id": "boot-fails"}, 400, "scripted boot failure"),
        ]
        for d, path, req, status, text in cases:
            with self.subTest(path=path, req=req):
                self.assertEqual(d.json("POST", path, body(req)), (status, {"error": text}))
                _, _, data = d.request("POST", path + "?stream=1", body(req))
                # A stream never carries the time-out's cause.
                self.assertEqual(records(data)[-1], {"kind": "error", "error": text.split(": ")[0],
                                                     "state": NO_STATE})
        self.assertEqual(hangs.json("GET", "/vm/status?id=boot-hangs"),
                         (200, {"id": "boot-hangs", "status": "stopped"}))

    def test_probe_failure_comes_after_the_image_check(self):
        d = self.daemon(env={"QZVM_TEST_UNSUPPORTED": "1"})
        self.assertEqual(d.json("GET", "/vm/supported"),
                         (200, {"supported": False, "error": "scripted: hypervisor is not available"}))
        self.assertEqual(d.json("POST", "/vm", body({"image": "nope"}))[0], 400)
        self.assertEqual(d.json("POST", "/vm", body({"image": "img"})),
                         (503, {"error": "scripted: hypervisor is not available"}))
        _, _, data = d.request("POST", "/vm?stream=1", body({"image": "img"}))
        self.assertEqual([r.get("message", r.get("error")) for r in records(data)],
                         ["validated image img", "scripted: hypervisor is not available"])

    def test_kernel_download_on_the_boot_road(self):
        # A proxy that accepts and never answers holds the download until the
        # boot deadline; one that refuses fails it at once.
        hold, proxy = dt.silent_proxy(self)
        d = self.daemon(env={"https_proxy": proxy, "HTTPS_PROXY": proxy}, kernel=False)
        req = body({"image": "img", "timeout_seconds": 0.3})
        self.assertEqual(d.json("POST", "/vm", req), (504, {"error": "vm boot timed out after 300ms"}))
        _, _, data = d.request("POST", "/vm?stream=1", req)
        self.assertEqual([r.get("message", r.get("error")) for r in records(data)],
                         ["validated image img", "ensuring kernel is available", "vm boot timed out after 300ms"])
        refused = self.daemon(env={"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9"},
                              kernel=False)
        for path, req in [("/vm", {"image": "img", "timeout_seconds": 20}), ("/vm/start", {"timeout_seconds": 20}),
                          ("/vm/run", {"image": "img", "command": ["echo"]})]:
            with self.subTest(path=path):
                status, reply = refused.json("POST", path, body(req))
                self.assertEqual((status, list(reply)), (500, ["error"]))
                self.assertNotIn("timed out", reply["error"])

    def test_runs_single_and_streamed(self):
        d = self.daemon()
        self.assertEqual(d.json("POST", "/vm", body({"id": "a", "image": "img"}))[0], 200)
        hi = base64.b64encode(b"hi there\n").decode()
        cases = [
            ({"id": "a", "command": ["echo", "hi", "there"]}, {"exit_code": 0, "output": "hi there\n"},
             [{"kind": "stdout", "stream": "stdout", "output": "hi there\n", "data": hi}, {"kind": "exit"}]),
            ({"id": "a", "command": ["exit", "7"]}, {"exit_code": 7}, [{"kind": "exit", "exit_code": 7}]),
            ({"image": "img", "command": ["echo", "hi", "there"]}, {"exit_code": 0, "output": "hi there\n"},
             [{"kind": "stdout", "stream": "stdout", "output": "hi there\n", "data": hi}, {"kind": "exit"}]),
            ({"image": "img", "command": ["nosuch"]}, 'exec "nosuch": no such command',
             [{"kind": "error", "error": 'exec "nosuch": no such command'}]),
            # Bytes that are not UTF-8 travel only as Base64.
            ({"image": "img", "command": ["badutf8"]}, None,
             [{"kind": "stdout", "stream": "stdout", "data": base64.b64encode(b"a\xff\xfe").decode()},
              {"kind": "exit"}]),
        ]
        for req, single, streamed in cases:
            with self.subTest(req=req):
                if single is not None:
                    status, reply = d.json("POST", "/vm/run", body(req))
                    want = (400, {"error": single}) if isinstance(single, str) else (200, single)
                    self.assertEqual((status, reply), want)
                status, headers, data = d.request("POST", "/vm/run?stream=1", body(req))
                self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
                self.assertEqual(records(data), streamed)

    def test_streamed_one_shot_head_and_boot_time_out(self):
        # The head comes before the boot ends: with a boot bound no test
        # outlasts, a head at all came while the boot still waited.
        hangs = self.daemon(env={"VELK_VM_BOOT_TIMEOUT": "3600"})
        with socket.create_connection((hangs.host, hangs.port), timeout=60) as s:
            post_raw(s, hangs, "/vm/run?stream=1", body({"image": "boot-hangs", "command": ["echo"]}))
            head, rest = read_head(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            self.assertEqual(rest, b"")
        d = self.daemon(env={"VELK_VM_BOOT_TIMEOUT": "4"})
        cases = [
            ({"image": "boot-hangs", "command": ["echo"]}, [{"kind": "error", "error": "vm boot timed out after 4s"}]),
            # The run's own time-out ends the boot first: the run's closing records.
            ({"image": "boot-hangs", "command": ["echo"], "timeout_seconds": 0.5},
             [{"kind": "stderr", "output": "\n[qzvm] command timed out after 0.5s\n"},
              {"kind": "exit", "exit_code": 124}]),
        ]
        for req, want in cases:
            with self.subTest(req=req):
                head, data = raw_stream(d, "/vm/run?stream=1", body(req))
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertIn(b"content-type: application/x-ndjson", head.lower())
                self.assertEqual(records(data), want)

    def test_run_request_reaches_the_runtime_field_by_field(self):
        d = self.daemon()
        req = {"id": "one-shot", "image": "img", "shares": [{"source": "/srv", "mount": "/data", "writable": True}],
               "network": {"enabled": True, "port_forwards": [{"protocol": "tcp", "host_port": 1, "guest_port": 2}]},
               "command": ["request", "x"], "env": ["A=1"], "root_dir": "/r", "replace_env": True, "workdir": "/w",
               "user": "root", "stdin": base64.b64encode(b"in").decode(), "tty": True, "cols": 80, "rows": 24,
               "cpus": 1, "memory_mb": 1024, "dmesg": True, "timeout_seconds": 30}
        status, reply = d.json("POST", "/vm/run", body(dict(req, ignored_key={"a": 1})))
        self.assertEqual((status, reply["exit_code"]), (200, 0))
        self.assertEqual(json.loads(reply["output"]), req)

    def wait_status(self, d, vm_id, status):
        for _ in range(1200):  # a hang detector, not a time the server must meet
            if d.json("GET", "/vm/status?id=" + vm_id)[1]["status"] == status:
                return
            threading.Event().wait(0.1)
        self.fail("VM %s never became %s" % (vm_id, status))

    def test_a_client_that_stops_reading_a_streamed_start_then_resets_ends_it(self):
        d = self.daemon()
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((d.host, d.port))
            req = body({"id": "f", "image": "boot-floods", "timeout_seconds": 600})
            s.sendall(b"POST /vm?stream=1 HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s"
                      % (d.addr.encode(), len(req), req))
            self.wait_status(d, "f", "starting")
            # Never read, then leave with a reset while the start's writes
            # wait for room: the start gives up its slot.
            time.sleep(1)
            port = s.getsockname()[1]
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.wait_status(d, "f", "stopped")
        self.assertFalse(established(d.port, port))
        self.assertEqual(d.json("GET", "/healthz"), (200, {"status": "ok"}))

    def test_a_pipelining_client_that_leaves_ends_its_request(self):
        d = self.daemon()
        s = socket.create_connection((d.host, d.port), timeout=60)
        req = body({"id": "p", "image": "boot-hangs", "timeout_seconds": 600})
        s.sendall(b"POST /vm HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s"
                  b"GET /healthz HTTP/1.1\r\nHost: %s\r\n\r\n" % (d.addr.encode(), len(req), req, d.addr.encode()))
        self.wait_status(d, "p", "starting")
        s.close()
        self.wait_status(d, "p", "stopped")

    def test_run_time_outs(self):
        d = self.daemon()
        # The time-out bounds the boot too: long enough for a busy machine.
        req = body({"image": "img", "command": ["sleep"], "timeout_seconds": 2})
        self.assertEqual(d.json("POST", "/vm/run", req),
                         (200, {"exit_code": 124, "output": "partial\n[qzvm] command timed out after 2.0s\n"}))
        _, _, data = d.request("POST", "/vm/run?stream=1", req)
        got = records(data)
        self.assertEqual(got[1:], [{"kind": "stderr", "output": "\n[qzvm] command timed out after 2.0s\n"},
                                   {"kind": "exit", "exit_code": 124}])
        self.assertEqual(got[0]["output"], "partial")

    def test_pipelined_requests_then_a_half_close_are_all_answered(self):
        # The end of input comes right behind the requests, a little later
        # each time: wherever the server's reads meet it, every request is
        # answered, in order.
        d = self.daemon()
        host = d.addr.encode()
        run = body({"image": "img", "command": ["echo", "hi"]})
        kinds = {
            "GET": (b"GET /healthz HTTP/1.1\r\nHost: %s\r\n\r\n" % host, b'{"status":"ok"}\n'),
            "run": (b"POST /vm/run HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s" % (host, len(run), run),
                    b'{"exit_code":0,"output":"hi\\n"}\n'),
        }
        for pair in [("GET", "GET"), ("run", "run"), ("run", "GET"), ("GET", "run")]:
            with self.subTest(pair=pair):
                short = []
                for attempt in range(250):
                    with socket.create_connection((d.host, d.port), timeout=60) as s:
                        s.sendall(kinds[pair[0]][0] + kinds[pair[1]][0])
                        time.sleep(attempt % 25 * 0.0002)
                        s.shutdown(socket.SHUT_WR)
                        try:
                            got = dt.recv_all(s)
                        except OSError as e:
                            got = repr(e).encode()
                    first = got.find(kinds[pair[0]][1])
                    if got.count(b"HTTP/1.1 200 ") != 2 or first < 0 or got.find(kinds[pair[1]][1], first + 1) < 0:
                        short.append((attempt, got))
                self.assertEqual(short[:1], [], "%d of 250 short" % len(short))

    def test_an_http10_run_that_half_closes_keeps_its_run(self):
        # As a client piping its request through nc. Runs that follow their
        # request's context (no time-out of their own): a stream goes on to
        # its boot's bound, and a command that waits is still waiting.
        d = self.daemon(env={"VELK_VM_BOOT_TIMEOUT": "2"})

        def half_closed(path, req, timeout):
            s = socket.create_connection((d.host, d.port), timeout=timeout)
            self.addCleanup(s.close)
            s.sendall(b"POST %s HTTP/1.0\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s"
                      % (path, d.addr.encode(), len(req), req))
            s.shutdown(socket.SHUT_WR)
            return s

        s = half_closed(b"/vm/run?stream=1", body({"image": "boot-hangs", "command": ["echo"]}), 60)
        head, _, data = dt.recv_all(s).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 "), head)
        self.assertEqual(records(data), [{"kind": "error", "error": "vm boot timed out after 2s"}])
        s = half_closed(b"/vm/run", body({"image": "img", "command": ["sleep"]}), 1)
        with self.assertRaises(socket.timeout):
            s.recv(100)

@unittest.skipIf(websockets is None, "python3-websockets is not installed for this interpreter")
class ScriptedWebSocketTest(dt.DaemonCase):
    def setUp(self):
        self.d = self.start(binary=SCRIPTED)
        dt.present_kernel(self.d)
        self.assertEqual(self.d.json("POST", "/vm/start", body({"id": "a"}))[0], 200)

    def test_input_resize_and_end_of_input_in_order(self):
        events = ws_session(self.d, [
            {"id": " a ", "command": ["cat"], "tty": True, "cols": 80, "rows": 24},
            {"kind": "stdin", "input": "abc"},
            {"kind": "stdin", "data": base64.b64encode(b"\x00\x01").decode(), "unknown": 1},
            {"kind": "resize", "cols": 100, "rows": 40},
            {"kind": "stdin", "input": "<&>"},
            {"kind": "stdin_close"},
        ])
        self.assertEqual([(e["kind"], e.get("output")) for e in events],
                         [("stdout", "abc"), ("stdout", "\x00\x01"), ("stdout", "resize 100x40"),
                          ("stdout", "<&>"), ("exit", None)])
        self.assertEqual(base64.b64decode(events[1]["data"]), b"\x00\x01")

    def test_binary_frames_and_signals(self):
        events = ws_session(self.d, [{"id": "a", "command": ["cat"]}, {"kind": "signal", "signal": "INT"}],
                            binary=True)
        self.assertEqual(events[-2:], [{"kind": "stdout", "stream": "stdout", "output": "signal INT",
                                        "data": base64.b64encode(b"signal INT").decode()},
                                       {"kind": "exit", "exit_code": 130}])

    def test_commands_and_failures(self):
        cases = [
            ([{"id": "a", "command": ["exit", "3"]}], [{"kind": "exit", "exit_code": 3}]),
            ([{"command": ["echo"]}], [{"kind": "error", "error": 'no VM "default" is running'}]),
            ([{"id": "a", "command": ["nosuch"]}], [{"kind": "error", "error": 'exec "nosuch": no such command'}]),
            # Unlike the HTTP stream, the text goes too, its bad bytes replaced.
            ([{"id": "a", "command": ["badutf8"]}],
             [{"kind": "stdout", "stream": "stdout", "output": "a\ufffd\ufffd",
               "data": base64.b64encode(b"a\xff\xfe").decode()}, {"kind": "exit"}]),
        ]
        for messages, want in cases:
            with self.subTest(messages=messages):
                self.assertEqual(ws_session(self.d, messages), want)
        for first in ["not json", "[1, 2]", '{"command": "ls"}']:
            with self.subTest(first=first):
                events = ws_session(self.d, [first])
                self.assertEqual(len(events), 1, events)
                self.assertEqual(events[0]["kind"], "error")
                self.assertTrue(events[0]["error"].startswith("decode exec request: "), events)

    def test_client_close_and_bad_input_end_the_run(self):
        # cat ends only by its input; both ends cancel the run and the
        # instance takes the next command.
        self.assertEqual(ws_session(self.d, [{"id": "a", "command": ["cat"]}, {"kind": "stdin", "input": "x"}],
                                    close_after=1), [{"kind": "stdout", "stream": "stdout", "output": "x",
                                                      "data": base64.b64encode(b"x").decode()}])
        events = ws_session(self.d, [{"id": "a", "command": ["cat"]}, "garbage"])
        self.assertEqual(events, [{"kind": "error", "error": "context canceled"}])
        self.assertEqual(ws_session(self.d, [{"id": "a", "command": ["exit", "0"]}]), [{"kind": "exit"}])

    def test_oversized_messages_get_an_error_record_then_the_close(self):
        # Framed before the connection, under a zero masking key: masking 33 MiB
        # in Python took a busy machine past the server's 10 s pause bound.
        big = ws_frame(json.dumps({"kind": "stdin", "input": "x" * (33 << 20)}).encode(), mask=bytes(4))
        cases = [
            ([ws_frame(body({"id": "a", "command": ["cat"]})), big], [{"kind": "error", "error": "context canceled"}]),
            ([big], [{"kind": "error", "error": "decode exec request: websocket: read limit exceeded"}]),
        ]
        for frames, want in cases:
            with self.subTest(first=frames[0] is big):
                self.assertEqual(self.raw_websocket_events(frames), (want, 1000))
        self.assertEqual(self.d.json("GET", "/healthz"), (200, {"status": "ok"}))

    def raw_websocket(self, pieces, pause=0):
        """Sends the handshake, then the pieces, each after the pause; returns
        the socket after the 101 reply and the bytes read past it."""
        h = ws_handshake_headers(Host=self.d.addr)
        head = "GET /vm/run HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
        s = socket.create_connection((self.d.host, self.d.port), timeout=60)
        self.addCleanup(s.close)
        try:
            if pause == 0:
                s.sendall(head.encode() + b"".join(pieces))
            else:
                s.sendall(head.encode())
                for piece in pieces:
                    time.sleep(pause)
                    s.sendall(piece)
        except OSError:
            pass  # the server may end before it has read all of a message it refuses
        got = b""
        while b"\r\n\r\n" not in got:
            more = s.recv(65536)
            self.assertTrue(more, got)
            got += more
        reply, _, rest = got.partition(b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 101 "), reply)
        return s, rest

    def raw_websocket_reply(self, pieces, pause=0):
        """The first frame after the 101 reply, and the socket and bytes left."""
        s, rest = self.raw_websocket(pieces, pause)
        opcode, payload, rest = read_ws_frame(s, rest)
        return (opcode, json.loads(payload)), s, rest

    def raw_websocket_events(self, frames):
        """The events up to the server's close, and the close's code."""
        s, rest = self.raw_websocket(frames)
        events = []
        while True:
            opcode, payload, rest = read_ws_frame(s, rest)
            if opcode == 8:
                s.sendall(ws_frame(payload[:2], opcode=8))
                return events, int.from_bytes(payload[:2], "big")
            self.assertEqual(opcode, 1, "events travel as text frames")
            events.append(json.loads(payload))

    def test_a_frame_sent_with_the_handshake_belongs_to_the_websocket(self):
        frame = ws_frame(body({"id": "nope", "command": ["true"]}))
        got, s, rest = self.raw_websocket_reply([frame])
        self.assertEqual(got, (1, {"kind": "error", "error": 'no VM "nope" is running'}))
        self.assertEqual(read_ws_frame(s, rest)[0], 8)  # the close

    def test_a_command_that_pauses_is_read_past_the_pause_bound(self):
        # Each pause is within the 10 s bound, the whole is past it.
        frame = ws_frame(body({"id": "nope", "command": ["true"]}))
        third = len(frame) // 3
        got, _, _ = self.raw_websocket_reply([frame[:third], frame[third:2 * third], frame[2 * third:]], pause=4)
        self.assertEqual(got, (1, {"kind": "error", "error": 'no VM "nope" is running'}))

    def test_a_websocket_that_sends_no_command_is_closed(self):
        h = ws_handshake_headers(Host=self.d.addr)
        head = "GET /vm/run HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
        with socket.create_connection((self.d.host, self.d.port), timeout=120) as s:
            s.sendall(head.encode())
            # Whatever comes, the server ends the connection on its own.
            data = dt.recv_all(s)
            self.assertTrue(data.startswith(b"HTTP/1.1 101 "), data)


if __name__ == "__main__":
    dt.QZVM = os.path.abspath(sys.argv.pop(1))
    SCRIPTED = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
