"""The qzvm binary as another local user would use it: a request reaches only
what it names plainly, nothing the daemon writes is readable by others, and no
other user's folder is trusted.
Usage: confine_linux_test.py QZVM_BINARY"""

import base64
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import daemon_linux_test as dt

SECRET = b"only the owner may read this\n"
NOBODY = 65534


def files_holding(top, data):
    """Every file below top whose bytes are data."""
    found = []
    for dirpath, _, names in os.walk(top):
        for name in names:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read() == data:
                        found.append(path)
    return found


def shared_key(kind, source):
    return hashlib.sha256(("3\namd64\n%s\n%s" % (kind, source)).encode()).hexdigest()[:32]


def as_nobody(*args):
    subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + list(args),
                   check=True)


class CVMFSPathEscapeTest(dt.DaemonCase):
    """A host-directory mirror holds cvmfs/r; the secret lies beside the mirror."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qzvm-escape-")
        cls.mirror = os.path.join(cls.tmp, "mirror")
        repo = os.path.join(cls.mirror, "cvmfs", "r")
        os.makedirs(os.path.join(repo, "sub"))
        with open(os.path.join(repo, "sub", "file"), "wb") as f:
            f.write(b"inside\n")
        cls.secret = os.path.join(cls.tmp, "secret")
        with open(cls.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(cls.secret, 0o600)
        os.symlink(cls.tmp, os.path.join(repo, "out"))
        os.symlink("../../../secret", os.path.join(repo, "up"))
        os.symlink("sub", os.path.join(repo, "in"))
        cls.server, cls.port = dt.start_cvmfs_mirror(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        dt.stop_cvmfs_mirror(cls.server)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.d = self.start()

    def post(self, route, req):
        return self.d.json("POST", route, json.dumps(req).encode())

    def test_paths_that_leave_the_repository_are_refused(self):
        web = "http://127.0.0.1:%d" % self.port
        climbs = "climbs above its repository's root"
        cases = [
            # (mirror, repo, path, what the refusal says)
            (self.mirror, "r", "/../../../secret", climbs),
            (self.mirror, "r", "../../../secret", climbs),
            (self.mirror, "r", "/sub/../../../../secret", climbs),
            (self.mirror, "..", "/secret", climbs),
            (self.mirror, "r/../..", "/secret", climbs),
            (self.mirror, "r", "/out/secret", "leads out of"),
            (self.mirror, "r", "/up", "leads out of"),
            (self.mirror, "r", self.secret, "no such file"),
            (self.mirror + "/cvmfs/r/../../..", "r", "/x", climbs),
            (web, "fixture.test", "/../../../etc/passwd", climbs),
            (web, "fixture.test", "/%2e%2e/%2e%2e/etc/passwd", climbs),
            (web, "fixture.test", "/%2E%2E/x", climbs),
            ("/cvmfs/", "r", "/../../" + self.secret, climbs),
        ]
        for mirror, repo, path, why in cases:
            for route in ["/cvmfs/read", "/cvmfs/list"]:
                with self.subTest(mirror=mirror, repo=repo, path=path, route=route):
                    status, body = self.post(route, {"mirror": mirror, "repo": repo, "path": path})
                    self.assertEqual(status, 400, body)
                    self.assertIn(why, body["error"])
        # What lies inside, through a link that stays inside, is read.
        status, body = self.post("/cvmfs/read", {"mirror": self.mirror, "repo": "r", "path": "/in/file"})
        self.assertEqual((status, base64.b64decode(body["data"])), (200, b"inside\n"))
        status, body = self.post("/cvmfs/list", {"mirror": self.mirror, "repo": "r", "path": "/sub/.."})
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(e["name"] for e in body["entries"]), ["in", "out", "sub", "up"])

    def test_nul_in_a_mirror_path_or_cache_folder_is_refused(self):
        for req in [{"mirror": self.mirror, "repo": "r", "path": "/sub/file\u0000/x"},
                    {"mirror": self.mirror + "\u0000x", "repo": "r", "path": "/sub/file"},
                    {"mirror": self.mirror, "repo": "r", "path": "/sub/file",
                     "cache_dir": os.path.join(self.d.tmp, "c\u0000d")}]:
            with self.subTest(req=req):
                status, body = self.post("/cvmfs/read", req)
                self.assertEqual(status, 400, body)
                self.assertIn("NUL character", body["error"])

    def test_cvmfs_image_pull_of_a_climbing_source(self):
        source = "http://127.0.0.1:%d/cvmfs/fixture.test/%%2e%%2e/%%2e%%2e/etc" % self.port
        status, body = self.post("/image/esc", {"source": source})
        self.assertEqual(status, 500, body)
        self.assertIn("climbs above its repository's root", body["error"])


class PulledFilesTest(dt.DaemonCase):
    def setUp(self):
        self.d = self.start()
        self.shared = os.path.join(self.d.tmp, "oci")
        self.secret = os.path.join(self.d.tmp, "secret.txt")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)

    def pull(self, name, source):
        return self.d.json("POST", "/image/" + name, json.dumps({"source": source}).encode())

    def test_a_nul_in_the_source_is_refused_before_any_copy(self):
        status, body = self.pull("x", self.secret + "\u0000.sif")
        self.assertEqual(status, 500, body)
        self.assertIn("holds a NUL character", body["error"])
        self.assertEqual(files_holding(self.d.tmp, SECRET), [self.secret])

    def test_a_failed_pull_leaves_no_copy(self):
        link = os.path.join(self.d.tmp, "link.sif")
        os.symlink(self.secret, link)
        status, body = self.pull("x", link)
        self.assertEqual(status, 500, body)
        self.assertIn("index simg: ", body["error"])
        self.assertEqual(files_holding(self.d.tmp, SECRET), [self.secret])
        # ".tmp" itself is the folder of the builds' lock files, which stays.
        self.assertEqual([n for n in os.listdir(self.shared) if n.endswith(".tmp") and n != ".tmp"], [])

    def test_the_daemons_roots_are_its_users_alone(self):
        self.pull("x", os.path.join(self.d.tmp, "missing.sif"))
        for root in ["cache", "oci", "runtime"]:
            with self.subTest(root=root):
                mode = stat.S_IMODE(os.stat(os.path.join(self.d.tmp, root)).st_mode)
                self.assertEqual(mode, 0o700, oct(mode))

    def test_names_the_store_uses_itself_are_refused(self):
        for name in ["z.tmp", "a.b.tmp"]:
            with self.subTest(name=name):
                status, body = self.pull(name, "alpine")
                self.assertEqual((status, body), (500, {"error": 'invalid image name "%s"' % name}))


@unittest.skipUnless(os.geteuid() == 0, "a second user needs root")
class PlantedFoldersTest(dt.DaemonCase):
    """HOME and XDG_CACHE_HOME unset: the fallbacks lie in the temporary folder,
    where another user made them first."""

    def setUp(self):
        self.tmpdir = tempfile.mkdtemp(prefix="qzvm-planted-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        os.chmod(self.tmpdir, 0o1777)
        self.env = {"HOME": None, "XDG_CACHE_HOME": None, "TMPDIR": self.tmpdir,
                    "VELK_OCI_SHARED_CACHE_DIR": None}

    def test_a_planted_shared_cache_is_skipped(self):
        source = os.path.join(self.tmpdir, "never-there.sif")
        planted = os.path.join(self.tmpdir, "velk-oci-cache")
        entry = os.path.join(planted, shared_key("simg", source))
        as_nobody("mkdir", "-m", "0755", "-p", entry)
        record = json.dumps({"name": "planted", "source": source, "source_kind": "simg", "rootfs_dir": entry})
        as_nobody("sh", "-c", 'printf %s "$0" > "$1"', record, os.path.join(entry, "image.json"))
        d = self.start(env=self.env)
        status, _, data = d.request("POST", "/image/x?stream=1", json.dumps({"source": source}).encode())
        events = [json.loads(line) for line in data.splitlines()]
        self.assertEqual(status, 200)
        self.assertNotIn("restored", [e["status"] for e in events], events)
        self.assertEqual(events[0]["status"], "cache-skipped", events)
        self.assertIn("belongs to user %d" % NOBODY, events[0]["error"])
        self.assertEqual(events[-1]["status"], "error", events)
        self.assertEqual(d.json("GET", "/image/x")[1]["status"], "error")

    def test_a_planted_runtime_root_stops_the_start(self):
        as_nobody("mkdir", "-m", "0755", os.path.join(self.tmpdir, "velk-runtime"))
        env = {k: v for k, v in dict(os.environ, **self.env).items() if v is not None}
        env.pop("VELK_RUNTIME_SHARED_CACHE_DIR", None)
        ended = subprocess.run(dt.command("-addr", "127.0.0.1:0", "-cache-dir", os.path.join(self.tmpdir, "cache")),
                               env=env, capture_output=True, timeout=60)
        self.assertEqual(ended.returncode, 1, ended)
        hello = json.loads(ended.stdout)
        self.assertEqual(hello["error"], "qzvm failed to start")
        self.assertTrue(hello["detail"].startswith('use runtime root "%s/velk-runtime": ' % self.tmpdir), hello)
        self.assertIn("belongs to user %d" % NOBODY, hello["detail"])

    def test_own_fallback_folders_are_made_and_used(self):
        env = dict(self.env, VELK_RUNTIME_SHARED_CACHE_DIR=None)
        d = self.start(env=env)
        d.json("POST", "/image/x", json.dumps({"source": os.path.join(self.tmpdir, "none.sif")}).encode())
        for name in ["velk-runtime", "velk-oci-cache"]:
            with self.subTest(name=name):
                st = os.stat(os.path.join(self.tmpdir, name))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (os.geteuid(), 0o700))


if __name__ == "__main__":
    dt.QZVM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
