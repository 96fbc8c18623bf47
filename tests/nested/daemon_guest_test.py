"""The daemon with real guests, inside the nested VM: a streamed run's exec
events, and an interactive sh over a real WebSocket client with a pty,
resizes and Ctrl-C, which a page of another origin cannot open. The guest
root is the guest fixture's SquashFS image in a SIF (siftool), pulled from
its path; the kernel is the fixture's.
Usage: daemon_guest_test.py QZVM_BINARY FIXTURE_DIR [SIF]
SIF is that image made beforehand (tests/nested/ci.sh makes it outside the VM)."""

import asyncio
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmd", "qzvm"))
import daemon_linux_test as dt  # noqa: E402

import websockets  # noqa: E402  Debian's python3-websockets

FIXTURE = None
SIF = None


def body(obj):
    return json.dumps(obj).encode()


class GuestDaemonTest(dt.DaemonCase):
    @classmethod
    def setUpClass(cls):
        if SIF:
            cls.sif = SIF
            return
        cls.tmp = tempfile.mkdtemp(prefix="qzvm-guest-sif-")
        cls.sif = os.path.join(cls.tmp, "root.sif")
        subprocess.run(["siftool", "new", cls.sif], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["siftool", "add", cls.sif, os.path.join(FIXTURE, "root.sqfs"), "--datatype", "4",
                        "--parttype", "2", "--partfs", "1", "--partarch", "2"], check=True, stdout=subprocess.DEVNULL)

    def setUp(self):
        env = {"VELK_VM_BOOT_TIMEOUT": os.environ.get("VELK_VM_BOOT_TIMEOUT", "120"), "VELK_DEBUG_TIMING": "1"}
        if self._testMethodName == "test_one_shot_output_is_held_once_and_bounded":
            # AddressSanitizer keeps freed memory aside, which the daemon's RSS would show as held.
            env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0") if o)
        self.d = self.start(env=env)
        self.addCleanup(self.show_daemon_log)
        os.makedirs(os.path.join(self.d.tmp, "runtime"), exist_ok=True)
        os.symlink(os.path.join(FIXTURE, "kernel", "cache"), os.path.join(self.d.tmp, "runtime", "kernel"))
        status, st = self.d.json("POST", "/image/deb", body({"source": {"type": "simg", "path": self.sif}}))
        self.assertEqual(status, 200, st)
        self.assertEqual(self.d.json("GET", "/vm/supported"), (200, {"supported": True}))

    def show_daemon_log(self):
        # What the daemon said is the first thing to read when a guest misbehaves.
        if self.d.proc.poll() is None:
            self.d.proc.kill()
            self.d.proc.wait()
        sys.stderr.write(self.d.proc.stderr.read().decode(errors="replace")[-6000:])

    def test_streamed_run_as_exec_events(self):
        req = {"image": "deb", "command": ["sh", "-c", "echo out; echo err >&2; exit 3"], "dmesg": True}
        status, headers, data = self.d.request("POST", "/vm/run?stream=1", body(req), timeout=300)
        self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
        events = [json.loads(line) for line in data.splitlines()]
        self.assertEqual(events[-1], {"kind": "exit", "exit_code": 3}, events)
        text = {"stdout": b"", "stderr": b""}
        for e in events[:-1]:
            self.assertIn(e["kind"], text, e)
            self.assertEqual(e["stream"], e["kind"])
            self.assertEqual(base64.b64decode(e["data"]).decode(), e["output"])
            text[e["kind"]] += base64.b64decode(e["data"])
        self.assertEqual(text, {"stdout": b"out\n", "stderr": b"err\n"})

    def test_one_shot_output_is_held_once_and_bounded(self):
        # 64 MiB and one byte of output: the reply carries 64 MiB and the cut
        # marker, and the daemon holds the output about once on the way, as
        # its memory outside the guest's RAM (one mapping of memory_mb) shows.
        memory_mb = 512
        self.assertEqual(self.d.request("POST", "/vm/run", body({"image": "deb", "command": ["true"]}), timeout=300)[0], 200)

        def held():
            rss = 0
            with open("/proc/%d/smaps" % self.d.proc.pid) as f:
                size = 0
                for line in f:
                    if "-" in line.split(" ", 1)[0] and not line.startswith(("Rss:", "Size:")):
                        lo, hi = line.split(" ", 1)[0].split("-")
                        size = int(hi, 16) - int(lo, 16)
                    elif line.startswith("Rss:") and size != memory_mb << 20:
                        rss += int(line.split()[1]) << 10
            return rss

        before = held()
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.wait(0.2):
                peak[0] = max(peak[0], held())

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            req = {"image": "deb", "memory_mb": memory_mb,
                   "command": ["sh", "-c", "head -c 50331648 /dev/zero | base64 -w 0; printf x"]}
            status, _, data = self.d.request("POST", "/vm/run", body(req), timeout=900)
        finally:
            done.set()
            sampler.join()
        self.assertEqual(status, 200, data[:2000])
        out = json.loads(data)["output"]
        self.assertEqual(len(out), (64 << 20) + len("\n[qzvm: output cut at 67108864 bytes]\n"))
        self.assertTrue(out.startswith("A" * 4096) and out.endswith("A\n[qzvm: output cut at 67108864 bytes]\n"),
                        out[-200:])
        grew = peak[0] - before
        self.assertLess(grew, 2 * (64 << 20), "the daemon grew by %d MiB" % (grew >> 20))

    def test_interactive_sh_over_the_websocket(self):
        status, _, data = self.d.request("POST", "/vm", body({"id": "tty", "image": "deb", "dmesg": True}), timeout=300)
        self.assertEqual(status, 200, data[-4000:])
        st = json.loads(data)
        self.assertEqual(st["status"], "running", st)

        async def foreign():
            try:
                async with websockets.connect("ws://%s/vm/run" % self.d.addr, ping_interval=None,
                                              origin="http://evil.example"):
                    return None
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code

        # A page of another site reaches no shell, while the instance runs.
        self.assertEqual(asyncio.run(foreign()), 403)

        async def session():
            async with websockets.connect("ws://%s/vm/run" % self.d.addr, ping_interval=None) as ws:
                await ws.send(json.dumps({"id": "tty", "command": ["sh"], "tty": True, "cols": 80, "rows": 24}))
                seen = b""

                async def until(marker):
                    nonlocal seen
                    while marker not in seen:
                        e = json.loads(await asyncio.wait_for(ws.recv(), 120))
                        self.assertIn(e["kind"], ("stdout", "stderr"), e)
                        seen += base64.b64decode(e.get("data", ""))
                    out, seen = seen, b""
                    return out

                async def type_line(text):
                    await ws.send(json.dumps({"kind": "stdin", "input": text}))

                await type_line("stty size; echo E\"N\"D1\n")
                self.assertIn(b"24 80", await until(b"END1\r\n"))
                await ws.send(json.dumps({"kind": "resize", "cols": 100, "rows": 40}))
                await type_line("stty size; echo E\"N\"D2\n")
                self.assertIn(b"40 100", await until(b"END2\r\n"))
                # Ctrl-C through the terminal ends the foreground sleep, not the shell.
                # Sent once the sleep runs: a slow guest may still be starting it.
                await type_line("echo S\"T\"ARTED; sleep 100; echo slept\n")
                await until(b"STARTED\r\n")
                await asyncio.sleep(1)
                await type_line("\x03")
                await type_line("echo E\"N\"D3\n")
                # The terminal echoes the typed line, so only a line of its own
                # would be the command's output.
                self.assertNotIn(b"\nslept\r\n", await until(b"END3\r\n"))
                await type_line("exit 5\n")
                while True:
                    e = json.loads(await asyncio.wait_for(ws.recv(), 120))
                    if e["kind"] == "exit":
                        return e

        self.assertEqual(asyncio.run(session()), {"kind": "exit", "exit_code": 5})


if __name__ == "__main__":
    dt.QZVM = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SIF = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
