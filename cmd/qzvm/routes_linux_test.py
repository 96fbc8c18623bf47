"""The image, kernel and CVMFS routes of the qzvm binary, with health,
capabilities and the virtio-fs counters, against real HTTP clients; the CVMFS
routes read a generated repository behind the loopback mirror of tests/cvmfs.
Usage: [QZVM_RUNNER=PROGRAM] routes_linux_test.py QZVM_BINARY"""

import base64
import json
import os
import shutil
import subprocess
import sys
import socket
import tempfile
import threading
import time
import unittest
import urllib.request

import daemon_linux_test as dt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class SmallRoutesTest(dt.DaemonCase):
    def setUp(self):
        self.d = self.start()

    def test_health_capabilities_and_virtiofs_counters(self):
        self.assertEqual(self.d.json("GET", "/healthz"), (200, {"status": "ok"}))
        status, caps = self.d.json("GET", "/capabilities")
        self.assertEqual(status, 200)
        self.assertIs(type(caps["supports_multi_image_exec"]), bool)
        self.assertIs(type(caps["requires_privileged_velk"]), bool)
        for query in ["", "?id=", "?id=default", "?id=%20other%20"]:
            with self.subTest(query=query):
                status, _, data = self.d.request("GET", "/debug/virtiofs" + query)
                self.assertEqual((status, data), (200, b"null\n"))

    def test_hypervisor_support_probe(self):
        status, _, data = self.d.request("GET", "/vm/supported")
        if status == 404:
            self.skipTest("this build has no VM routes")
        self.assertEqual(status, 200)
        body = json.loads(data)
        self.assertIs(type(body["supported"]), bool)
        self.assertEqual("error" in body, not body["supported"], body)
        if dt.windows():
            # Wine has no hypervisor platform: its library is not there to load.
            self.assertFalse(body["supported"])
            self.assertTrue(body["error"].startswith(
                'whp unavailable: query hypervisor presence: load library "winhvplatform.dll": '), body)

    def test_empty_store(self):
        self.assertEqual(self.d.json("GET", "/image"), (200, []))
        self.assertEqual(self.d.json("GET", "/image/never-pulled"),
                         (404, {"error": 'image "never-pulled" not found'}))
        for path in ["/image/never-pulled/metadata", "/image/never-pulled/qemu/download"]:
            with self.subTest(path=path):
                status, body = self.d.json("POST", path)
                self.assertEqual(status, 400)
                self.assertEqual(list(body), ["error"])
                self.assertIn("never-pulled", body["error"])

    def test_pull_requests_refused_before_any_stream(self):
        cases = [
            (b"", "decode request body: "),
            (b"{", "decode request body: "),
            (b'{"source": 5}', "decode request body: "),
            (b"{}", "image source is required"),
            (b'{"source": {"type": "oci"}}', "oci path is required"),
        ]
        for query in ["", "?stream=1"]:
            for body, prefix in cases:
                with self.subTest(query=query, body=body):
                    status, headers, data = self.d.request("POST", "/image/x" + query, body)
                    self.assertEqual(status, 400)
                    self.assertEqual(headers["Content-Type"], "application/json")
                    reply = json.loads(data)
                    self.assertEqual(list(reply), ["error"])
                    self.assertTrue(reply["error"].startswith(prefix), reply["error"])

    def test_wrong_methods(self):
        for method, path in [("DELETE", "/image"), ("GET", "/cvmfs/list"), ("PUT", "/kernel")]:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.d.request(method, path)[0], 405)


class KernelRoutesTest(dt.DaemonCase):
    def test_missing_kernel_and_a_failing_download(self):
        # A proxy nobody listens on makes the download fail at once.
        d = self.start(env={"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9"})
        status, st = d.json("GET", "/kernel")
        self.assertEqual(status, 200)
        self.assertEqual(st["status"], "missing")
        self.assertTrue(st["source"])
        self.assertNotIn("error", st)
        self.assertEqual(d.json("POST", "/kernel/download", b"{")[0], 400)
        status, body = d.json("POST", "/kernel/download")
        self.assertEqual(status, 500)
        self.assertEqual(list(body), ["error"])
        status, st = d.json("GET", "/kernel")
        self.assertEqual((st["status"], st["error"]), ("error", body["error"]))
        status, headers, data = d.request("POST", "/kernel/download?stream=1", b'{"source": "ignored"}')
        self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
        records = [json.loads(line) for line in data.splitlines()]
        self.assertEqual(records[-1]["status"], "error")
        self.assertTrue(records[-1]["error"])

    def test_a_second_download_while_one_runs(self):
        hold, proxy = dt.silent_proxy(self)
        d = self.start(env={"https_proxy": proxy, "HTTPS_PROXY": proxy})
        first = dt.http.client.HTTPConnection(d.host, d.port, timeout=60)
        self.addCleanup(first.close)
        first.request("POST", "/kernel/download")
        conn, _ = hold.accept()  # the first download is under way
        self.addCleanup(conn.close)
        want = {"status": "error", "error": "kernel download already in progress"}
        status, _, data = d.request("POST", "/kernel/download?stream=1")
        self.assertEqual((status, [json.loads(line) for line in data.splitlines()]), (200, [want]))
        self.assertEqual(d.json("POST", "/kernel/download"), (500, {"error": want["error"]}))
        # The first client going away ends its download; the next one starts anew.
        first.close()
        deadline = time.monotonic() + 60  # a hang detector only
        while time.monotonic() < deadline:
            status, body = d.json("GET", "/kernel")
            if body["status"] != "downloading":
                break
            time.sleep(0.1)
        self.assertNotEqual(body["status"], "downloading")

    def test_present_kernel(self):
        d = self.start()
        dt.present_kernel(d)
        want = {"status": "downloaded", "version": "6.6.1-r0", "source": "https://mirror.test/alpine"}
        self.assertEqual(d.json("GET", "/kernel"), (200, want))
        self.assertEqual(d.json("POST", "/kernel/download"), (200, want))
        status, headers, data = d.request("POST", "/kernel/download?stream=1")
        self.assertEqual((status, headers["Content-Type"], data), (200, "application/x-ndjson", b""))


class CVMFSRoutesTest(dt.DaemonCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qzvm-cvmfs-")
        cls.mirror, cls.port = dt.start_cvmfs_mirror(cls.tmp)
        with open(os.path.join(cls.tmp, "expect.json")) as f:
            cls.expect = json.load(f)["fixture.test"]

    @classmethod
    def tearDownClass(cls):
        dt.stop_cvmfs_mirror(cls.mirror)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.d = self.start()

    def node(self, path):
        return next(n for n in self.expect["nodes"] if n["path"] == path)

    def test_list_root_in_every_mirror_form(self):
        want = []
        for n in self.expect["nodes"]:
            if n["path"] != "/" and n["path"].count("/") == 1:
                kind = {"dir": "directory", "link": "symlink"}.get(n["kind"], "file")
                entry = {"name": n["path"][1:], "path": n["path"], "kind": kind}
                if n["kind"] != "dir" and n["size"]:
                    entry["size"] = n["size"]
                want.append(entry)
        want.sort(key=lambda e: e["name"].encode())
        base = "http://127.0.0.1:%d" % self.port
        for mirror in [base, base + "/", base + "/cvmfs", " " + base + "/cvmfs/ "]:
            for path in [None, "", "/", " / "]:
                with self.subTest(mirror=mirror, path=path):
                    req = {"mirror": mirror, "repo": " fixture.test "}
                    if path is not None:
                        req["path"] = path
                    status, body = self.d.json("POST", "/cvmfs/list", json.dumps(req).encode())
                    self.assertEqual(status, 200, body)
                    got = body["entries"]
                    for e in got:
                        if e["kind"] == "directory":
                            e.pop("size", None)
                    self.assertEqual(got, want)

    def test_list_subdirectory_paths_and_failures(self):
        base = "http://127.0.0.1:%d" % self.port
        status, body = self.d.json("POST", "/cvmfs/list",
                                   json.dumps({"mirror": base, "repo": "fixture.test", "path": "sw/deep/"}).encode())
        self.assertEqual(status, 200, body)
        self.assertIn({"name": "x.txt", "path": "/sw/deep/x.txt", "kind": "file", "size": 5}, body["entries"])
        for req in [b"", b"[]", json.dumps({"mirror": base, "repo": "fixture.test", "path": "/nope"}).encode(),
                    json.dumps({"mirror": base, "repo": "", "path": "/"}).encode()]:
            with self.subTest(req=req):
                status, body = self.d.json("POST", "/cvmfs/list", req)
                self.assertEqual(status, 400)
                self.assertEqual(list(body), ["error"])

    def test_read_ranges(self):
        base = "http://127.0.0.1:%d/cvmfs/" % self.port
        full = self.read(base, "README", 0, 0)
        self.assertEqual(full[0], 200)
        self.assertEqual(full[1]["path"], "/README")
        data = base64.b64decode(full[1]["data"])
        self.assertEqual(len(data), self.node("/README")["size"])
        self.assertIs(full[1]["eof"], True)
        self.assertNotIn("offset", full[1])
        status, part = self.read(base, "/README", 2, 3)
        self.assertEqual((status, part["path"], part["offset"]), (200, "/README", 2))
        self.assertEqual(base64.b64decode(part["data"]), data[2:5])
        self.assertNotIn("eof", part)
        self.assertEqual(self.read(base, "/README", -1, 0), (400, {"error": "offset must be >= 0"}))
        status, body = self.read(base, "/missing", 0, 0)
        self.assertEqual((status, list(body)), (400, ["error"]))

    def test_request_cache_dir_receives_the_objects(self):
        cache = os.path.join(self.d.tmp, "own-cache")
        req = {"mirror": "http://127.0.0.1:%d" % self.port, "repo": "fixture.test", "path": "/README",
               "cache_dir": " %s " % cache}
        self.assertEqual(self.d.json("POST", "/cvmfs/read", json.dumps(req).encode())[0], 200)
        self.assertTrue(os.path.isdir(cache) and os.listdir(cache))

    def read(self, mirror, path, offset, length):
        req = {"mirror": mirror, "repo": "fixture.test", "path": path, "offset": offset, "length": length}
        return self.d.json("POST", "/cvmfs/read", json.dumps(req).encode())


class PullRoutesTest(dt.DaemonCase):
    """Pulls from the loopback registry. The daemon trusts the test CA through
    a private mount namespace in which it is the system's only one (wine reads
    its root store from the same files)."""

    @classmethod
    def setUpClass(cls):
        # Wine matches a server's name against the DNS names of its
        # certificate only, so the registry is reached as localhost there.
        host = ["--host", "localhost"] if dt.windows() else []
        cls.fx = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "registry", "fixture.py")] + host,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.info = json.loads(cls.fx.stdout.readline())
        if "skip" in cls.info:
            cls.tearDownClass()
            raise unittest.SkipTest(cls.info["skip"])
        cls.certs = tempfile.mkdtemp(prefix="qzvm-certs-")
        shutil.copy(cls.info["ca_bundle"], os.path.join(cls.certs, "ca-certificates.crt"))
        subprocess.run(["openssl", "rehash", cls.certs], check=True)
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            cls.tearDownClass()
            raise unittest.SkipTest("no mount namespace: " + probe.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        cls.fx.stdin.close()
        cls.fx.wait(timeout=60)
        cls.fx.stdout.close()
        if getattr(cls, "certs", None):
            shutil.rmtree(cls.certs, ignore_errors=True)

    def wrap(self):
        script = 'mount --make-rprivate / && mount --bind "$0" /etc/ssl/certs && exec "$@"'
        return ["unshare", "-m", "sh", "-c", script, self.certs]

    def daemon(self):
        return self.start(wrap=self.wrap())

    def wait_for_stall(self):
        """Returns once a pull is inside a stalled blob."""
        deadline = time.monotonic() + 60  # a hang detector only
        while True:
            with open(self.info["blob_host_log"]) as f:
                if any(json.loads(line).get("fault") == "stall" for line in f if line.strip()):
                    return
            if time.monotonic() > deadline:
                self.fail("the pull never reached a stalled blob")
            time.sleep(0.05)

    def stream_pull(self, d, name, ref):
        conn = dt.http.client.HTTPConnection(d.host, d.port, timeout=120)
        self.addCleanup(conn.close)
        conn.request("POST", "/image/%s?stream=1" % name, body=json.dumps({"source": ref}).encode())
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.getheader("Content-Type")), (200, "application/x-ndjson"))
        records = []
        while True:
            line = resp.readline()
            if not line:
                return records
            self.assertTrue(line.endswith(b"\n"))
            records.append(json.loads(line))

    def test_streamed_pulls_read_line_by_line_then_the_stored_image(self):
        d = self.daemon()
        ref = self.info["images"]["oci"]["ref"]
        first = self.stream_pull(d, "fx", ref)
        self.assertNotIn("error", [r["status"] for r in first], first)
        # The store's own reports, each naming the image, and no closing state.
        self.assertEqual(self.stream_pull(d, "fx", ref),
                         [{"status": "available", "artifact": "fx"}, {"status": "downloaded", "artifact": "fx"}])
        self.assertEqual(self.stream_pull(d, "fy", ref),
                         [{"status": "restored", "artifact": "fy"}, {"status": "downloaded", "artifact": "fy"}])
        want = {"name": "fx", "source": ref, "source_kind": "oci", "status": "downloaded"}
        status, got = d.json("GET", "/image/fx")
        self.assertEqual((status, got), (200, want))
        self.assertEqual(d.json("GET", "/image"), (200, [want, dict(want, name="fy")]))
        status, meta = d.json("POST", "/image/fx/metadata")
        self.assertEqual((status, meta["name"], meta["status"], meta["source_kind"]), (200, "fx", "prepared", "oci"))
        self.assertEqual(meta["architecture"], "amd64")
        self.assertIsInstance(meta["env"], list)
        self.assertEqual(d.json("POST", "/image/fx/qemu/download"), (200, {"status": "skipped", "required": False}))
        # Again, single: the store's state; and a failing source in both forms.
        self.assertEqual(d.json("POST", "/image/fx", json.dumps({"source": ref}).encode()), (200, want))
        bad = json.dumps({"source": self.info["registry"] + "/no/such:v1"}).encode()
        status, body = d.json("POST", "/image/bad", bad)
        self.assertEqual((status, list(body)), (500, ["error"]))
        status, _, data = d.request("POST", "/image/bad?stream=1", bad)
        last = json.loads(data.splitlines()[-1])
        self.assertEqual((status, last["status"], last["artifact"]), (200, "error", "bad"))
        self.assertTrue(last["error"])

    def test_client_leaving_mid_pull_leaves_the_store_consistent(self):
        ref = self.info["images"]["oci"]["ref"]
        seen = self.daemon()
        self.assertEqual(seen.json("POST", "/image/fx", json.dumps({"source": ref}).encode())[0], 200)
        with open(self.info["blob_host_log"]) as f:
            digests = {json.loads(line)["digest"] for line in f if line.strip()} - {""}
        self.assertTrue(digests)
        for digest in digests:
            fault = "%s/blob-fault?digest=%s&kind=stall&code=20&count=1" % (self.info["control"], digest)
            urllib.request.urlopen(fault, timeout=10).read()
        reset = lambda: urllib.request.urlopen(self.info["control"] + "/reset", timeout=10).read()
        self.addCleanup(reset)
        d = self.daemon()
        with socket.create_connection((d.host, d.port), timeout=60) as s:
            req = json.dumps({"source": ref}).encode()
            s.sendall(b"POST /image/half?stream=1 HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s"
                      % (d.addr.encode(), len(req), req))
            self.wait_for_stall()
        reset()
        # The cancelled pull is that name's last download: it reports its
        # error, and no half-written image directory is left in the store.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, st = d.json("GET", "/image/half")
            if st.get("status") != "downloading":
                break
            time.sleep(0.1)
        self.assertEqual((status, st["status"]), (200, "error"))
        self.assertEqual(d.json("GET", "/image"), (200, []))
        self.assertIn("context canceled", st["error"])
        self.assertFalse(os.path.exists(os.path.join(d.tmp, "cache", "images", "half")))
        # A new pull of the name succeeds.
        status, body = d.json("POST", "/image/half", json.dumps({"source": ref}).encode())
        self.assertEqual(status, 200, body)
        self.assertEqual(d.json("GET", "/image"), (200, [{"name": "half", "source": ref, "source_kind": "oci",
                                                         "status": "downloaded"}]))

    def test_hostile_layers_pull_only_what_opens(self):
        """Each crafted layer either pulls into an image that opens, its
        entries where extracting the layers would put them, or fails the pull
        naming the entry; none costs more than a small fixed amount of memory."""
        cases = [
            # role, error wanted (None: pulls), paths of the index, paths not in it
            ("deep", "path of 64002 bytes is longer than a Linux guest takes (4095)", [], []),
            ("deep-legal", None, ["/" + "a/" * 2000 + "f"], []),
            ("deep-wide", "the directories that no layer recorded take more than 67108864 bytes", [], []),
            ("underlink", None, ["/lnk", "/tmp/x", "/tmp/y", "/etc/hostname", "/etc/sub/z"],
             ["/lnk/x", "/up/hostname"]),
            ("underfile", '"/f" is not a directory', ["/f"], []),
            ("loop", "too many levels of symbolic links", [], []),
        ]
        d = self.daemon()
        for role, want_err, present, absent in cases:
            with self.subTest(role=role):
                before = None
                if not dt.windows():
                    with open("/proc/%d/clear_refs" % d.proc.pid, "w") as f:
                        f.write("5")  # the peak starts again from here
                    before = dt.proc_status(d)["VmRSS"]
                status, body = d.json("POST", "/image/" + role, json.dumps({"source": self.info["hostile"][role]}).encode())
                if before is not None:
                    # Peak resident set against what the daemon held before
                    # this pull: the layers are a few KiB, and the bound
                    # leaves room for the sanitizers' quarantine only.
                    grew = dt.proc_status(d)["VmHWM"] - before
                    self.assertLess(grew, 512 << 20, "%s: peak resident grew by %d bytes" % (role, grew))
                if want_err:
                    self.assertEqual(status, 500, body)
                    self.assertIn(want_err, body["error"])
                    self.assertEqual(d.json("GET", "/image/" + role)[1]["status"], "error")
                    continue
                self.assertEqual((status, body["status"]), (200, "downloaded"), body)
                status, meta = d.json("POST", "/image/%s/metadata" % role)
                self.assertEqual((status, meta.get("status")), (200, "prepared"), meta)
                with open(os.path.join(d.tmp, "cache", "images", role, "rootfs.index.json")) as f:
                    paths = {n["path"] for n in json.load(f)}
                for p in present:
                    self.assertIn(p, paths)
                for p in absent:
                    self.assertNotIn(p, paths)
        listed = sorted(i["name"] for i in d.json("GET", "/image")[1])
        self.assertEqual(listed, ["deep-legal", "underlink"])

    def test_a_second_daemon_on_the_cache_leaves_a_live_build(self):
        """A daemon that starts on a cache directory while another builds an
        image in it sweeps only what nobody builds."""
        ref = self.info["images"]["oci"]["ref"]
        for digest in self.info["images"]["oci"]["layers"]:
            fault = "%s/blob-fault?digest=%s&kind=stall&code=5&count=1" % (self.info["control"], digest)
            urllib.request.urlopen(fault, timeout=10).read()
        self.addCleanup(lambda: urllib.request.urlopen(self.info["control"] + "/reset", timeout=10).read())
        # No shared cache (its root lies below a file): the image is built in
        # the cache directory itself, under images/first.tmp.
        blocker = os.path.join(tempfile.mkdtemp(prefix="qzvm-noshare-"), "file")
        self.addCleanup(shutil.rmtree, os.path.dirname(blocker), True)
        open(blocker, "w").close()
        env = {"VELK_OCI_SHARED_CACHE_DIR": os.path.join(blocker, "oci")}
        first = self.start(env=env, wrap=self.wrap())
        cache = os.path.join(first.tmp, "cache")
        result = {}
        puller = threading.Thread(target=lambda: result.update(
            reply=first.json("POST", "/image/first", json.dumps({"source": ref}).encode())))
        puller.start()
        self.addCleanup(puller.join)
        self.wait_for_stall()
        building = os.path.join(cache, "images", "first.tmp")
        self.assertTrue(os.path.isdir(building))
        # What a dead daemon left is swept; the live build is not.
        left = os.path.join(cache, "images", "dead.tmp")
        os.makedirs(os.path.join(left, "layers"))
        second = self.start("-cache-dir", cache, env=env, wrap=self.wrap())
        self.assertFalse(os.path.exists(left))
        self.assertTrue(os.path.isdir(building))
        puller.join(timeout=120)
        status, body = result["reply"]
        self.assertEqual((status, body.get("status")), (200, "downloaded"), body)
        for d in (first, second):
            self.assertEqual(d.json("GET", "/image")[1], [{"name": "first", "source": ref, "source_kind": "oci",
                                                          "status": "downloaded"}])


if __name__ == "__main__":
    dt.QZVM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
