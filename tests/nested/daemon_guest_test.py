"""The daemon with real guests, inside the nested VM: a streamed run's exec
events, an interactive sh over a real WebSocket client with a pty,
resizes and Ctrl-C, which a page of another origin cannot open, what a run
leaves on the host (a share's modes, the daemon's memory) and the guests'
clocks against the host's. The guest
root is the guest fixture's SquashFS image in a SIF (siftool), pulled from
its path; the kernel is the fixture's.
Usage: daemon_guest_test.py QZVM_BINARY FIXTURE_DIR [SIF [TEST...]]
SIF is that image made beforehand (tests/nested/ci.sh makes it outside the VM);
TEST names a class or test as unittest takes it."""

import asyncio
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmd", "qzvm"))
import daemon_linux_test as dt  # noqa: E402

import websockets  # noqa: E402  Debian's python3-websockets

FIXTURE = None
SIF = None


def body(obj):
    return json.dumps(obj).encode()


class GuestCase(dt.DaemonCase):
    """A daemon with the fixture's kernel and the image "deb" pulled."""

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
        if self._testMethodName in ("test_what_a_guest_leaves_on_the_host",
                                    "test_one_shot_output_is_held_once_and_bounded"):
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



class GuestDaemonTest(GuestCase):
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

    def test_what_a_guest_leaves_on_the_host(self):
        share = tempfile.mkdtemp(prefix="qzvm-guest-share-")
        self.addCleanup(subprocess.run, ["rm", "-rf", share])
        # Modest: an emulated processor writes slowly.
        size, memory_mb = 48 << 20, 256
        script = ("cp /bin/true /mnt/w/p && chmod 4755 /mnt/w/p && chmod g+s /mnt/w/p; mkdir /mnt/w/d && chmod 6755 /mnt/w/d;"
                  " stat -c %%a /mnt/w/p /mnt/w/d; head -c %d /dev/zero >/big && stat -c %%s /big" % size)
        req = {"image": "deb", "memory_mb": memory_mb, "command": ["sh", "-c", script],
               "shares": [{"source": share, "mount": "/mnt/w", "writable": True}]}
        # What the first guest costs once (the kernel's files, the image's
        # index) is not the view's.
        status, _, data = self.d.request("POST", "/vm/run", body({"image": "deb", "command": ["true"]}), timeout=400)
        self.assertEqual(status, 200, data[-4000:])
        with open("/proc/%d/clear_refs" % self.d.proc.pid, "w") as f:
            f.write("5")  # the peak starts again from here
        before = dt.proc_status(self.d)["VmRSS"]
        status, _, data = self.d.request("POST", "/vm/run", body(req), timeout=400)
        self.assertEqual(status, 200, data[-4000:])
        self.assertEqual(json.loads(data), {"exit_code": 0, "output": "755\n2755\n%d\n" % size})
        # No set-user-id program on the host; a folder keeps set-group-id.
        self.assertEqual(os.stat(os.path.join(share, "p")).st_mode & 0o7777, 0o755)
        self.assertEqual(os.stat(os.path.join(share, "d")).st_mode & 0o7777, 0o2755)
        # The guest's data, its own memory and a fixed margin (the sanitizer's
        # shadow, the boot).
        grew = dt.proc_status(self.d)["VmHWM"] - before
        self.assertLess(grew, size + (memory_mb << 20) + (128 << 20), "peak resident grew by %d bytes" % grew)
        # The view's memory goes with the VM.
        deadline = time.monotonic() + 60
        while True:
            held = dt.proc_status(self.d)["VmRSS"] - before
            if held < size // 2 or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertLess(held, size // 2, "the daemon still holds %d bytes more" % held)

    def stream_lines(self, req):
        """A streamed run's standard output as (host time of arrival, line)."""
        conn = http.client.HTTPConnection(self.d.host, self.d.port, timeout=300)
        try:
            conn.request("POST", "/vm/run?stream=1", body(req))
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            lines, part = [], b""
            while True:
                event = resp.readline()
                if not event:
                    return lines
                arrived = time.time()
                e = json.loads(event)
                self.assertIn(e["kind"], ("stdout", "stderr", "exit"), e)
                if e["kind"] == "exit":
                    self.assertEqual(e.get("exit_code", 0), 0, lines)
                elif e["kind"] == "stdout":
                    part += base64.b64decode(e["data"])
                    *done, part = part.split(b"\n")
                    lines += [(arrived, line.decode()) for line in done]
        finally:
            conn.close()

    def instance_date(self, name):
        before = time.time()
        status, _, data = self.d.request("POST", "/vm/run", body({"id": name, "image": "deb",
                                                                   "command": ["date", "+%s.%N"]}), timeout=300)
        after = time.time()
        self.assertEqual(status, 200, data)
        r = json.loads(data)
        self.assertEqual(r["exit_code"], 0, r)
        return before, float(r["output"]), after

    def test_guest_clocks_keep_the_hosts_time_and_rate(self):
        # The guest has no clock of its own that knows the date, and a counter
        # whose rate it is told: its time of day and its monotonic clock must
        # both follow the host's, in a named instance and in a one-shot run.
        status, _, data = self.d.request("POST", "/vm", body({"id": "clock", "image": "deb"}), timeout=300)
        self.assertEqual(status, 200, data[-4000:])
        first = self.instance_date("clock")
        self.assertTrue(first[0] - 2 <= first[1] <= first[2] + 2, first)

        share = tempfile.mkdtemp(prefix="qzvm-clock-share-")
        self.addCleanup(shutil.rmtree, share, ignore_errors=True)
        # A minute of host time apart, with nothing between the two readings to
        # set the guest's clock again.
        lines = self.stream_lines({"image": "deb", "shares": [{"source": share, "mount": "/share", "writable": True}],
                                   "command": ["sh", "-c", "touch /share/made; date +%s.%N; cat /proc/uptime; "
                                               "sleep 60; date +%s.%N; cat /proc/uptime"]})
        self.assertEqual(len(lines), 4, lines)
        (t0, date0), (_, up0), (t1, date1), (_, up1) = lines
        for t, date in ((t0, date0), (t1, date1)):
            self.assertLess(abs(float(date) - t), 2, (t, date))
        rate = (float(up1.split()[0]) - float(up0.split()[0])) / (t1 - t0)
        self.assertLess(abs(rate - 1), 0.02, "the guest's monotonic clock ran at %.3f of the host's" % rate)
        made = os.stat(os.path.join(share, "made"))
        # mtime is the guest's, set by touch; ctime the host file system's own.
        self.assertLess(abs(made.st_mtime - made.st_ctime), 2, made)
        self.assertLess(abs(made.st_mtime - t0), 2, (made, t0))

        # Still with the host a minute on, however long the one-shot run took.
        time.sleep(max(0, first[2] + 60 - time.time()))
        later = self.instance_date("clock")
        self.assertTrue(later[0] - 2 <= later[1] <= later[2] + 2, later)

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



class GuestOutputTest(GuestCase):
    """Minutes of output through a real guest, a step of its own in CI, with
    its own time bound."""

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


if __name__ == "__main__":
    dt.QZVM = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SIF = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
