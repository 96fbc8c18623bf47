"""The qzvm binary against real HTTP clients: its banner and exit statuses,
routing, the watchdog and shutdown routes, the profiling routes read by
google-pprof, the request-source checks and limits, and many connections at
once. Usage: [QZVM_RUNNER=PROGRAM] daemon_linux_test.py QZVM_BINARY, where
QZVM_RUNNER holds the words of a program that runs the binary (wine for the
Windows build)."""

import http.client
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QZVM = None
RUNNER = shlex.split(os.environ.get("QZVM_RUNNER", ""))


def windows():
    return QZVM.endswith(".exe")


def command(*args):
    return RUNNER + [QZVM] + list(args)


def exit_status(returncode, stderr):
    """The daemon's exit status. wine's server kills a process whose Unix
    side has not gone half a second after it left the server, which a loaded
    machine can make it miss; its Windows status is lost then. The daemon
    ends with a status other than 0 only after writing "qzvm startup
    failed" to stderr, so stderr tells which status it was."""
    if windows() and returncode == -signal.SIGKILL:
        return 1 if b"qzvm startup failed: " in stderr else 0
    return returncode


class Daemon:
    """One qzvm process with its own cache directories."""

    def __init__(self, *args, env=None, wrap=(), binary=None):
        self.tmp = tempfile.mkdtemp(prefix="qzvm-test-")
        full_env = dict(os.environ)
        full_env["VELK_RUNTIME_SHARED_CACHE_DIR"] = os.path.join(self.tmp, "runtime")
        full_env["VELK_OCI_SHARED_CACHE_DIR"] = os.path.join(self.tmp, "oci")
        full_env.update(env or {})
        # None in env removes the variable.
        full_env = {k: v for k, v in full_env.items() if v is not None}
        cmd = list(wrap) + RUNNER + [binary or QZVM, "-addr", "127.0.0.1:0", "-cache-dir", os.path.join(self.tmp, "cache")] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.banner = self.proc.stdout.readline().decode()
        if not self.banner:
            # It ended before its first line: what it said is the only clue.
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError("qzvm ended before its banner (status %s): %s" %
                                 (self.proc.returncode, err.decode(errors="replace")))
        hello = json.loads(self.banner)
        self.addr = hello["addr"]
        self.host, port = self.addr.rsplit(":", 1)
        self.port = int(port)

    def request(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, json.loads(data)

    def wait(self, timeout):
        returncode = self.proc.wait(timeout=timeout)
        if returncode != -signal.SIGKILL:
            return returncode
        return exit_status(returncode, self.proc.stderr.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def present_kernel(d):
    """Makes the kernel manager of d find a downloaded kernel."""
    kdir = os.path.join(d.tmp, "runtime", "kernel")
    os.makedirs(kdir, exist_ok=True)
    tar = os.path.join(kdir, "package.tar")
    open(tar, "wb").close()
    with open(os.path.join(kdir, "kernel.json"), "w") as f:
        json.dump({"version": "6.6.1-r0", "source": "https://mirror.test/alpine", "package_name": "linux-virt",
                   "package_file": tar, "arch": "x86_64", "checksum": "Q1lJjUjga9N2+T+wI4k4se3BhThIM="}, f)


def start_cvmfs_mirror(top):
    """Writes the fixture repositories of tests/cvmfs below top and serves them
    on loopback; gives the server process and its port."""
    fixture = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                           "tests", "cvmfs")
    subprocess.run([sys.executable, os.path.join(fixture, "make_repo.py"), top],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    server = subprocess.Popen([sys.executable, os.path.join(fixture, "serve.py"), top], stdout=subprocess.PIPE)
    return server, json.loads(server.stdout.readline())["port"]


def stop_cvmfs_mirror(server):
    server.kill()
    server.wait()
    server.stdout.close()


def silent_proxy(case):
    """A listener that accepts and never answers, as an HTTPS proxy URL: it
    holds every download through it until the download is cancelled."""
    hold = socket.socket()
    hold.bind(("127.0.0.1", 0))
    hold.listen(8)
    case.addCleanup(hold.close)
    return hold, "http://127.0.0.1:%d" % hold.getsockname()[1]


def hostile_origins(d):
    """Origins of other sites that begin like the daemon's or a loopback name."""
    return ["http://127.0.0.1.evil.com", "http://127.0.0.1evil.com", "http://127.0.0.2.attacker.example",
            "http://127.0.0.1x", "http://127.0.0.1.evil.com:%d" % d.port, "http://%s.evil.com" % d.addr,
            "http://localhost.evil.com:%d" % d.port, "http://%s/path" % d.addr, "http://%s?q" % d.addr,
            "http://user@%s" % d.addr, "http://%s@evil.com" % d.addr, "http://evil.example",
            "http://[::1].evil.com", "null", "%s" % d.addr]


def recv_all(s, until=None):
    """What the peer sends until it closes (or, with until, until that is
    seen, or until returns true of what came)."""
    done = until if callable(until) else lambda data: until is not None and until in data
    data = b""
    while not done(data):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def proc_status(d):
    """Numbers of the daemon's /proc status: memory in bytes, thread count."""
    out = {}
    with open("/proc/%d/status" % d.proc.pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            words = value.split()
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(words[0]) * 1024
            elif key == "Threads":
                out[key] = int(words[0])
    return out


class DaemonCase(unittest.TestCase):
    def start(self, *args, env=None, wrap=(), binary=None):
        d = Daemon(*args, env=env, wrap=wrap, binary=binary)
        self.addCleanup(d.close)
        return d


class StartupTest(DaemonCase):
    def test_banner_is_the_only_stdout_line_and_names_the_address(self):
        d = self.start()
        self.assertEqual(json.loads(d.banner), {"addr": d.addr})
        self.assertTrue(d.banner.endswith("}\n"))
        self.assertNotEqual(d.port, 0)
        self.assertEqual(d.json("GET", "/healthz"), (200, {"status": "ok"}))
        self.assertEqual(d.json("POST", "/shutdown")[0], 200)
        self.assertEqual(d.wait(60), 0)
        self.assertEqual(d.proc.stdout.read(), b"")

    def test_start_failures_print_the_error_line_and_exit_1(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        busy_addr = "127.0.0.1:%d" % busy.getsockname()[1]
        tmp = tempfile.mkdtemp(prefix="qzvm-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        plain = os.path.join(tmp, "file")
        open(plain, "w").close()
        # A port another daemon serves is taken too, whatever its socket options.
        other = self.start().addr
        in_use = 'listen on "%s": listen tcp %s: bind: address already in use'
        cases = [
            (["-addr", busy_addr], in_use % (busy_addr, busy_addr)),
            (["-addr", other], in_use % (other, other)),
            # An address of no interface here.
            (["-addr", "192.0.2.1:0"],
             'listen on "192.0.2.1:0": listen tcp 192.0.2.1:0: bind: cannot assign requested address'),
            (["-addr", "no-port"], 'listen on "no-port": '),
            # A port past 65535 is refused, not taken modulo 65536.
            (["-addr", "127.0.0.1:99999"], 'listen on "127.0.0.1:99999": listen tcp 127.0.0.1:99999: invalid port'),
            (["-addr", "127.0.0.1:-1"], 'listen on "127.0.0.1:-1": listen tcp 127.0.0.1:-1: unknown port "-1"'),
            (["-addr", ":65536"], 'listen on ":65536": listen tcp :65536: invalid port'),
            (["-cache-dir", plain + "/below"], 'resolve cache directory "%s/below": ' % plain),
            (["-nope"], "parse qzvm flags: flag provided but not defined: -nope"),
            (["-addr"], "parse qzvm flags: flag needs an argument: -addr"),
            (["--help"], "parse qzvm flags: flag: help requested"),
        ]
        for args, prefix in cases:
            with self.subTest(args=args):
                full = ["-cache-dir", os.path.join(tmp, "c")] + args
                p = subprocess.run(command(*full), capture_output=True, timeout=60,
                                   env=dict(os.environ, VELK_RUNTIME_SHARED_CACHE_DIR=tmp))
                # Under wine a process can end before ours starts: what it said tells which.
                said = (p.stdout, p.stderr)
                self.assertEqual(exit_status(p.returncode, p.stderr), 1, said)
                lines = p.stdout.decode().splitlines()
                self.assertEqual(len(lines), 1, said)
                line = json.loads(lines[0])
                self.assertEqual(line["kind"], "error")
                self.assertEqual(line["error"], "qzvm failed to start")
                self.assertNotIn("addr", line)
                self.assertTrue(line["detail"].startswith(prefix), line["detail"])
                self.assertIn("qzvm startup failed: " + line["detail"] + "\n", p.stderr.decode())

    def test_banner_write_failure_exits_1(self):
        tmp = tempfile.mkdtemp(prefix="qzvm-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        p = subprocess.run(["bash", "-c", 'exec >&-; exec "$@"', "sh", *command("-addr", "127.0.0.1:0",
                                                     "-cache-dir", os.path.join(tmp, "c"))],
                           stderr=subprocess.PIPE, timeout=60,
                           env=dict(os.environ, VELK_RUNTIME_SHARED_CACHE_DIR=tmp))
        self.assertEqual(exit_status(p.returncode, p.stderr), 1)
        self.assertIn("qzvm startup failed: write startup banner: bad file descriptor\n", p.stderr.decode())

    def test_missing_cache_dir_is_created_and_extra_arguments_are_ignored(self):
        tmp = tempfile.mkdtemp(prefix="qzvm-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        # Windows drops a trailing blank from every path element.
        target = os.path.join(tmp, " a", "b" if windows() else "b ")
        d = self.start("-cache-dir=" + target, "ignored", "-nope")
        self.assertTrue(os.path.isdir(target))
        self.assertEqual(d.json("GET", "/healthz")[0], 200)


class RoutingTest(DaemonCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(env={"VELK_DEBUG_PPROF": "1", "VELK_PPROF": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_route_table(self):
        cases = [
            ("GET", "/nothing", 404, {}, b"404 page not found\n"),
            ("DELETE", "/healthz", 405, {"Allow": "GET, HEAD"}, b"Method Not Allowed\n"),
            ("GET", "/watchdog", 405, {"Allow": "POST"}, b"Method Not Allowed\n"),
            ("HEAD", "/healthz", 200, {"Content-Length": str(len('{"status":"ok"}\n'))}, b""),
            ("GET", "//healthz", 301, {"Location": "/healthz"}, None),
            ("GET", "/x/../healthz?a=1", 301, {"Location": "/healthz?a=1"}, None),
            ("GET", "/./debug//pprof/", 301, {"Location": "/debug/pprof/"}, None),
            ("GET", "/debug/pprof", 301, {"Location": "/debug/pprof/"}, None),
            ("GET", "/debug/pprof/nothing", 404, {}, b"Unknown profile\n"),
        ]
        for method, path, status, headers, body in cases:
            with self.subTest(method=method, path=path):
                got, got_headers, data = self.d.request(method, path)
                self.assertEqual(got, status, data)
                for k, v in headers.items():
                    self.assertEqual(got_headers.get(k), v)
                if body is not None:
                    self.assertEqual(data, body)

    def test_bodies_decode_from_the_first_value(self):
        cases = [
            (b"", 200, {"status": "watching", "timeout_seconds": 30}),
            (b'{"timeout_seconds": 20.5}{"timeout_seconds": 9}', 200, {"status": "watching", "timeout_seconds": 20.5}),
            (b'{"timeout_seconds": -4}', 200, {"status": "watching", "timeout_seconds": 30}),
            (b'{"timeout_seconds": 1e-12}', 400, {"error": "watchdog timeout must be positive"}),
            (b'{"timeout_seconds": "x"}', 400, None),
            (b"{", 400, None),
        ]
        for body, status, reply in cases:
            with self.subTest(body=body):
                got, headers, data = self.d.request("POST", "/watchdog", body)
                self.assertEqual(got, status, data)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertTrue(data.endswith(b"\n"))
                if reply is not None:
                    self.assertEqual(json.loads(data), reply)
                else:
                    self.assertTrue(json.loads(data)["error"].startswith("decode request body: "))
        # Disarm again so the shared daemon outlives the tests.
        self.d.request("POST", "/watchdog", b'{"timeout_seconds": 3600}')

    def test_every_profiling_route_answers_once(self):
        for name in ["", "cmdline", "symbol", "trace", "allocs", "block", "threads", "heap",
                     "mutex", "threadcreate"]:
            with self.subTest(route=name):
                status, _, data = self.d.request("GET", "/debug/pprof/" + name)
                self.assertIn(status, (200, 500, 501), data)
                if status != 200:
                    self.assertTrue(data.strip(), "a refusal says why")
        status, _, data = self.d.request("GET", "/debug/pprof/cmdline")
        if windows():
            # The program's own name for itself is a Windows path.
            self.assertTrue(data.split(b"\0")[0].endswith(b"\\qzvm.exe"), data)
            return
        self.assertEqual(data.split(b"\0")[0], QZVM.encode())
        status, _, data = self.d.request("GET", "/debug/pprof/threads")
        self.assertEqual(status, 200)
        self.assertIn(b"qzvm::", data)

    def test_cpu_profile_is_read_by_pprof_and_names_our_functions(self):
        if windows():
            status, _, data = self.d.request("GET", "/debug/pprof/profile?seconds=1")
            self.assertEqual(status, 500)
            self.assertTrue(data.endswith(b": profiling is not available on windows\n"), data)
            return
        stop = threading.Event()

        def load():
            while not stop.is_set():
                try:
                    self.d.request("GET", "/healthz", timeout=5)
                except OSError:
                    pass

        workers = [threading.Thread(target=load) for _ in range(4)]
        for w in workers:
            w.start()
        try:
            status, headers, data = self.d.request("GET", "/debug/pprof/profile?seconds=3", timeout=60)
        finally:
            stop.set()
            for w in workers:
                w.join()
        self.assertEqual(status, 200, data[:200])
        with tempfile.NamedTemporaryFile(suffix=".prof") as f:
            f.write(data)
            f.flush()
            p = subprocess.run(["google-pprof", "--text", QZVM, f.name], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode()[-2000:])
        self.assertIn("qzvm::", p.stdout.decode())


class SourceCheckTest(DaemonCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_origin_and_host(self):
        own = "http://" + self.d.addr
        port = self.d.port
        cases = [
            ({}, 200),
            ({"Origin": own}, 200),
            ({"Origin": "http://localhost:%d" % port}, 200),
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "http://localhost:%d" % (port + 1)}, 403),
            ({"Origin": "https://" + self.d.addr}, 403),
            ({"Origin": "null"}, 403),
            ({"Host": "localhost:%d" % port}, 200),
            ({"Host": "127.0.0.2"}, 200),
            ({"Host": "[::1]:%d" % port}, 200),
            ({"Host": "evil.example:%d" % port}, 403),
            ({"Host": "127.0.0.1.evil.example"}, 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                got, _, data = self.d.request("GET", "/healthz", headers=headers)
                self.assertEqual(got, status, data)
                if status == 403:
                    self.assertIn("is not allowed", json.loads(data)["error"])
        # Refused before routing: an unknown path says nothing about the routes.
        got, _, _ = self.d.request("GET", "/nothing", headers={"Origin": "http://evil.example"})
        self.assertEqual(got, 403)

    def test_origins_that_only_look_like_the_daemon(self):
        # An origin is scheme, host and port: anything more, or a host that
        # merely begins like a loopback one, is another site.
        for origin in hostile_origins(self.d):
            with self.subTest(origin=origin):
                got, _, data = self.d.request("POST", "/watchdog/feed", headers={"Origin": origin})
                self.assertEqual(got, 403, data)
                self.assertIn("is not allowed", json.loads(data)["error"])

    def test_foreign_requests_are_refused_on_their_head(self):
        # The body of a foreign request is never read: a client that never
        # sends the body it announced still hears 403 at once.
        for headers in [{"Host": "evil.example"}, {"Origin": "http://127.0.0.1.evil.com:%d" % self.d.port}]:
            with self.subTest(headers=headers):
                with socket.create_connection((self.d.host, self.d.port), timeout=60) as s:
                    head = "".join("%s: %s\r\n" % kv for kv in dict({"Host": self.d.addr}, **headers).items())
                    s.sendall(b"POST /watchdog HTTP/1.1\r\n%sContent-Length: 100\r\n\r\n" % head.encode())
                    self.assertTrue(recv_all(s).startswith(b"HTTP/1.1 403 "))

    def test_a_huge_trailer_ends_the_request_not_the_daemon(self):
        trailer = b"0\r\nX-T: " + b"a" * 65600 + b"\r\n\r\n"
        # A route that reads the body: one no route takes is answered unread.
        for host, status in [("evil.example", b"403"), (self.d.addr, b"400")]:
            with self.subTest(host=host):
                with socket.create_connection((self.d.host, self.d.port), timeout=60) as s:
                    s.sendall(b"POST /vm/run HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n%s"
                              % (host.encode(), trailer))
                    self.assertTrue(recv_all(s, b"\r\n\r\n").startswith(b"HTTP/1.1 " + status + b" "))
        self.assertEqual(self.d.json("GET", "/healthz"), (200, {"status": "ok"}))

    def test_a_dense_body_costs_little_memory(self):
        if windows():
            self.skipTest("the daemon's memory is read from Linux's /proc")
        with open("/proc/%d/maps" % self.d.proc.pid) as f:
            if "san." in f.read():
                self.skipTest("a sanitizer's allocator keeps what is freed")
        body = b'{"command":[' + b"1," * (4 << 20) + b'1]}'
        before = proc_status(self.d)["VmRSS"]
        got, _, data = self.d.request("POST", "/vm/run", body, timeout=120)
        self.assertEqual(got, 400, data)
        self.assertTrue(json.loads(data)["error"].startswith("decode request body: "), data)
        st = proc_status(self.d)
        # At its peak well under 8 times the body, and most of it given back.
        self.assertLess(st["VmHWM"] - before, 8 * len(body), st)
        self.assertLess(st["VmRSS"] - before, 2 * len(body), st)

    def test_bounded_heads_and_bodies(self):
        got, _, _ = self.d.request("GET", "/healthz", headers={"X-Big": "a" * (70 * 1024)})
        self.assertEqual(got, 431)
        s = socket.create_connection((self.d.host, self.d.port), timeout=10)
        s.sendall(b"POST /watchdog HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (33 * 1024 * 1024))
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413"))
        s.close()

    def test_a_silent_client_is_dropped(self):
        s = socket.create_connection((self.d.host, self.d.port), timeout=120)
        s.sendall(b"GET /healthz HTTP/1.1\r\n")
        start = time.monotonic()
        self.assertEqual(s.recv(100), b"")
        # The head's bound, not the body's minute: with room for a busy machine.
        self.assertLess(time.monotonic() - start, 50)
        s.close()

    def test_thousand_connections_at_once(self):
        socks = []
        try:
            for _ in range(1000):
                socks.append(socket.create_connection((self.d.host, self.d.port), timeout=60))
            for s in socks:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
            for s in socks:
                data = b""
                while not data.endswith(b'{"status":"ok"}\n'):
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, data)
                    data += chunk
                self.assertTrue(data.startswith(b"HTTP/1.1 200 OK"))
        finally:
            for s in socks:
                s.close()


class ConnectionBoundsTest(DaemonCase):
    def test_trickling_clients_hold_no_task_each(self):
        if windows():
            self.skipTest("the daemon's tasks are read from Linux's /proc")
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        d = self.start()
        socks = []
        try:
            for _ in range(2000):
                s = socket.create_connection((d.host, d.port), timeout=60)
                s.sendall(b"G")
                socks.append(s)
            # Every one of them has been accepted: the next request is served
            # after them, and none of them waits on a task of its own.
            self.assertEqual(d.json("GET", "/healthz"), (200, {"status": "ok"}))
            self.assertLess(proc_status(d)["Threads"], 200)
        finally:
            for s in socks:
                s.close()


    def test_a_body_no_route_takes_is_never_read(self):
        if windows():
            self.skipTest("the daemon's memory is read from Linux's /proc")
        d = self.start()
        size = 32 * 1024 * 1024 - 1
        piece = b"b" * (1 << 20)

        def client(method, path, replies):
            with socket.create_connection((d.host, d.port), timeout=60) as s:
                s.sendall(b"%s %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                          % (method, path, d.addr.encode(), size))

                def send():
                    try:
                        for at in range(0, size, len(piece)):
                            s.sendall(piece[:size - at])
                    except OSError:
                        pass  # answered and closed before the body is in
                sender = threading.Thread(target=send)
                sender.start()
                try:
                    replies.append(recv_all(s, b"found\n" if path == b"/nothing" else b"Allowed\n"))
                except OSError as e:
                    replies.append(repr(e).encode())
                try:
                    s.shutdown(socket.SHUT_RDWR)  # ends the sender's write
                except OSError:
                    pass
                sender.join()

        before = proc_status(d)["VmHWM"]
        replies = []
        clients = [threading.Thread(target=client, args=(m, p, replies))
                   for m, p in [(b"POST", b"/nothing"), (b"PUT", b"/healthz")] * 4]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        self.assertEqual(sorted(r.split(b"\r\n", 1)[0] for r in replies),
                         [b"HTTP/1.1 404 Not Found"] * 4 + [b"HTTP/1.1 405 Method Not Allowed"] * 4, replies)
        # Eight bodies in flight, and not one of them in memory.
        self.assertLess(proc_status(d)["VmHWM"] - before, size, proc_status(d))
        self.assertEqual(d.json("GET", "/healthz"), (200, {"status": "ok"}))


class WatchdogTest(DaemonCase):
    def test_feed_before_arming_is_refused(self):
        d = self.start()
        self.assertEqual(d.json("POST", "/watchdog/feed"), (409, {"error": "watchdog has not been created"}))

    def test_fed_watchdog_keeps_the_daemon_and_a_starved_one_ends_it_with_status_0(self):
        d = self.start()
        self.assertEqual(d.json("POST", "/watchdog", b'{"timeout_seconds": 20}')[0], 200)
        # The second arming's time-out applies from the second call. Fed at
        # gaps well inside it, for longer than it in all: a busy machine (a
        # loaded wine most of all) may answer a feed seconds late without
        # starving the watchdog.
        self.assertEqual(d.json("POST", "/watchdog", b'{"timeout_seconds": 10}')[1]["timeout_seconds"], 10)
        for _ in range(44):
            time.sleep(0.25)
            self.assertEqual(d.json("POST", "/watchdog/feed"), (200, {"status": "fed"}))
        started = time.monotonic()
        self.assertEqual(d.wait(60), 0)
        self.assertGreater(time.monotonic() - started, 5)
        self.assertEqual(d.proc.stdout.read(), b"")

    def test_shutdown_replies_before_the_process_ends(self):
        d = self.start()
        d.json("POST", "/watchdog", b'{"timeout_seconds": 30}')
        status, headers, data = d.request("POST", "/shutdown")
        self.assertEqual((status, json.loads(data)), (200, {"status": "ok"}))
        self.assertEqual(d.wait(60), 0)


def one_reply(data):
    """The status line and body when data is one whole reply with its
    length, else None."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.split(b"\r\n")
    fields = dict(line.split(b": ", 1) for line in lines[1:] if b": " in line)
    if int(fields.get(b"Content-Length", -1)) != len(body):
        return None
    return lines[0], body


def read_end(s):
    """What the peer sends until it closes, and how it closes: "close", or
    "reset" for a reset."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data, "close"
            data += chunk
    except ConnectionResetError:
        return data, "reset"


def send_shutdown(d):
    """The whole of what the daemon answers POST /shutdown with."""
    with socket.create_connection((d.host, d.port), timeout=60) as s:
        s.sendall(b"POST /shutdown HTTP/1.1\r\nHost: %s\r\n\r\n" % d.addr.encode())
        return recv_all(s, lambda data: one_reply(data) is not None)


class ShutdownTest(DaemonCase):
    OK = (b"HTTP/1.1 200 OK", b'{"status":"ok"}\n')

    def test_the_reply_is_out_before_the_process_ends_however_late_its_write(self):
        if windows():
            self.skipTest("the daemon's sends are held with strace")
        strace = shutil.which("strace")
        if not strace or subprocess.run([strace, "-f", "-qq", "-o", os.devnull, "true"]).returncode != 0:
            self.skipTest("no strace that may trace here")
        # Every send of the daemon waits 50 ms before it begins, far past the
        # shutdown's own pause: the reply arrives only if the shutdown waits
        # for it.
        sends = "sendto,sendmsg,writev"
        wrap = [strace, "-f", "-qq", "-o", os.devnull, "-e", "trace=" + sends,
                "-e", "inject=%s:delay_enter=50000" % sends]
        for _ in range(5):
            d = self.start(wrap=wrap)
            data = send_shutdown(d)
            self.assertEqual(one_reply(data), self.OK, data)
            self.assertEqual(d.wait(60), 0)

    def test_no_request_begun_is_closed_as_if_answered_with_nothing(self):
        if windows():
            self.skipTest("the daemon is pinned to one core with Linux's taskset")
        # The daemon shares one core with a busy process, so that its threads
        # are held at any point. Whatever a client sent before the shutdown
        # request: a whole reply, or a reset where its request was cut, never
        # a plain close after part or all of a request.
        core = str(min(os.sched_getaffinity(0)))
        burner = subprocess.Popen(["taskset", "-c", core, sys.executable, "-c", "while True: pass"])
        self.addCleanup(burner.wait)
        self.addCleanup(burner.kill)
        healthz = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"
        healthy = (b"HTTP/1.1 200 OK", b'{"status":"ok"}\n')
        for round in range(150):
            # The start-up, which takes most of the time, goes at full speed.
            burner.send_signal(signal.SIGSTOP)
            d = Daemon(wrap=["taskset", "-c", core])
            burner.send_signal(signal.SIGCONT)
            try:
                conns = {name: socket.create_connection((d.host, d.port), timeout=60)
                         for name in ["silent", "kept", "head begun", "body begun", "sent", "sent on kept"]}
                kept = conns["kept"]
                kept.sendall(healthz)
                recv_all(kept, lambda data: one_reply(data) is not None)
                conns["head begun"].sendall(healthz[:-2])
                conns["body begun"].sendall(
                    b"POST /watchdog HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{")
                conns["sent"].sendall(healthz)
                conns["sent on kept"].sendall(healthz)
                shutdown = send_shutdown(d)
                status = d.wait(60)
                ends = {}
                for name, s in conns.items():
                    ends[name] = read_end(s)
                    s.close()
            finally:
                d.close()
            with self.subTest(round=round):
                self.assertEqual(one_reply(shutdown), self.OK, shutdown)
                self.assertEqual(status, 0)
                for name in ["silent", "kept"]:
                    self.assertEqual(ends[name][0], b"", name)
                for name in ["head begun", "body begun"]:
                    self.assertEqual(ends[name], (b"", "reset"), name)
                for name in ["sent", "sent on kept"]:
                    data, how = ends[name]
                    self.assertTrue(how == "reset" or one_reply(data) == healthy, (name, ends[name]))


if __name__ == "__main__":
    QZVM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
