"""The qzvm binary's CVMFS routes and pulls against hostile loopback mirrors
made here: a catalog that inflates towards 1 GiB, one of a million rows, one
of rows that hold nothing, one whose paths grow past what a guest takes,
nested catalogs minted without end, and mirrors that trickle one byte at a
time while the client leaves. Usage: hostile_linux_test.py QZVM_BINARY"""

import hashlib
import http.server
import itertools
import json
import os
import random
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "cmd", "qzvm"))
import daemon_linux_test as dt  # noqa: E402
import make_repo  # noqa: E402

MiB = 1 << 20
# What one catalog may cost above the daemon's base, whatever its size.
PER_CATALOG = 64 * MiB
# Generous bounds on waits that end at once in a sound daemon.
SETTLE = 30


def catalog_bomb():
    """A database header whose page count is not valid, then zeros to 1 GiB,
    compressed to about 1 MiB."""
    head = bytearray(make_repo.write_sqlite(4096, lambda db: None)[:100])
    head[28:32] = b"\0\0\0\0"
    comp = zlib.compressobj(9)
    zeros = b"\0" * (8 * MiB)
    parts = [comp.compress(bytes(head) + b"\0" * (4096 - 100))]
    parts += [comp.compress(zeros) for _ in range(128)]
    parts.append(comp.flush())
    return b"".join(parts)


def plain_catalog(rows):
    """A catalog database holding only the table "catalog" with rows of
    (key, parent key, flags, name), compressed."""
    def fill(db):
        db.executemany("INSERT INTO catalog VALUES (?,?,?,?,?,?,?)",
                       ((k[0], k[1], p[0], p[1], flags, 0o40755 if flags & 1 else 0o100644, name)
                        for k, p, flags, name in rows))

    return zlib.compress(make_repo.write_sqlite(4096, fill, (
        "CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, parent_1 INTEGER,"
        " parent_2 INTEGER, flags INTEGER, mode INTEGER, name TEXT);")))


ROW_BOMB_ROWS = 1000000


def row_bomb():
    """About 5 MiB that inflate to a sound catalog of a million rows, every
    file the same /d/f."""
    d, f = make_repo.md5pair("/d"), make_repo.md5pair("/d/f")
    head = [((0, 1), (0, 0), 1, ""), (d, (0, 1), 1, "d")]
    return plain_catalog(itertools.chain(head, itertools.repeat((f, d, 4, "f"), ROW_BOMB_ROWS)))


def empty_rows(n):
    """A catalog of n rows that hold nothing, a few bytes each in the
    database and many times that as entries."""
    def fill(db):
        db.executemany("INSERT INTO catalog VALUES (NULL)", itertools.repeat((), n))

    return zlib.compress(make_repo.write_sqlite(4096, fill, "CREATE TABLE catalog (name TEXT);"))


def deep_chain(depth):
    """A catalog whose one directory chain goes depth levels down: its paths
    pass what a guest takes long before the end."""
    def rows():
        yield (0, 1), (0, 0), 1, ""
        for i in range(depth):
            yield (i + 2, 0), (i + 1, 0) if i else (0, 1), 1, "d"
    return plain_catalog(rows())


def nested_name(level):
    return "%040x-rmd160" % level


def endless_catalog(level):
    """The catalog at level of a tree that gets one nested catalog deeper at
    every level, each named freely under a hash the client cannot check."""
    mount = "/c.simg" + "/d" * (level - 1) if level else ""
    child = mount + "/d" if level else "/c.simg"
    rows = [make_repo.raw_row(child, child.rsplit("/", 1)[1], make_repo.md5pair(mount), "dir")]
    if level:
        rows.append(make_repo.raw_row(mount, mount.rsplit("/", 1)[1],
                                      make_repo.md5pair(make_repo.parent_of(mount)), "dir"))
    else:
        rows.append(make_repo.raw_row("", "", (0, 0), "dir"))

    def fill(db):
        db.executemany("INSERT INTO catalog VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
        db.execute("INSERT INTO nested_catalogs VALUES (?,?,?)", (child, nested_name(level + 1), 0))

    return zlib.compress(make_repo.write_sqlite(4096, fill))


def manifest(root_hash):
    return ("C%s\nNrepo\n--\n%s\n" % (root_hash, "0" * 40)).encode()


class Mirror(http.server.ThreadingHTTPServer):
    """Serves the sound repositories written under root, a catalog bomb, an
    endless nest of catalogs and, for the paths in trickle, their bodies one
    byte a second."""

    daemon_threads = True

    def __init__(self, root):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = root
        self.lock = threading.Lock()
        self.log = []
        self.trickle = set()
        self.trickling = threading.Event()
        self.dropped = threading.Event()
        self.objects = {}
        bomb = catalog_bomb()
        self.add_repo("bomb.test", hashlib.sha1(bomb).hexdigest(), bomb)
        root_catalog = endless_catalog(0)
        self.add_repo("endless.test", hashlib.sha1(root_catalog).hexdigest(), root_catalog)
        for repo, catalog in (("rows.test", row_bomb()), ("deep.test", deep_chain(60000)),
                              ("empty.test", empty_rows(3000000))):
            self.add_repo(repo, hashlib.sha1(catalog).hexdigest(), catalog)

    def add_repo(self, repo, root_hash, catalog):
        self.objects["/cvmfs/%s/.cvmfspublished" % repo] = manifest(root_hash)
        self.objects["/cvmfs/%s/data/%s/%sC" % (repo, root_hash[:2], root_hash[2:])] = catalog

    def body(self, path):
        if path in self.objects:
            return self.objects[path]
        m = re.fullmatch(r"/cvmfs/endless\.test/data/([0-9a-f]{2})/([0-9a-f]{38})-rmd160C", path)
        if m:
            return endless_catalog(int(m.group(1) + m.group(2), 16))
        full = os.path.join(self.root, path.lstrip("/"))
        if os.path.isfile(full):
            with open(full, "rb") as f:
                return f.read()
        return None

    def catalogs_served(self, repo):
        with self.lock:
            return sum(1 for p in self.log if p.startswith("/cvmfs/%s/data/" % repo))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        srv = self.server
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        with srv.lock:
            srv.log.append(path)
        body = srv.body(path)
        if body is not None and path in srv.trickle:
            return self.trickle(body)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def trickle(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.server.trickling.set()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            self.server.dropped.set()
        self.close_connection = True


def leave_after(d, method, path, body, until):
    """Sends a request to d and leaves (closes the connection) once until is
    set; gives whether until was set and what arrived before leaving."""
    s = socket.create_connection((d.host, d.port))
    try:
        s.sendall(("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n" % (method, path, d.addr, len(body))).encode() + body)
        reached = until.wait(SETTLE)
        s.setblocking(False)
        try:
            early = s.recv(65536)
        except BlockingIOError:
            early = b""
        return reached, early
    finally:
        s.close()


def temporaries(top):
    out = []
    for dirpath, dirnames, filenames in os.walk(top):
        # A folder named ".tmp" holds the builds' lock files, which stay.
        for name in [d for d in dirnames if d != ".tmp"] + filenames:
            if name.endswith(".tmp") or name.startswith("cvmfs-"):
                out.append(os.path.join(dirpath, name))
    return out


class HostileMirrorTest(dt.DaemonCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qzvm-hostile-")
        rng = random.Random(3)
        sound = make_repo.simple_repo(cls.tmp, "sound.test", rng, [
            make_repo.Node("/c.simg", "dir", 0o755),
            make_repo.Node("/big", "file", 0o644, make_repo.text_blob(rng, MiB))])
        sound.build(rng)
        cls.sound = sound.expect
        cls.mirror = Mirror(cls.tmp)
        cls.base = "http://127.0.0.1:%d/cvmfs" % cls.mirror.server_address[1]
        threading.Thread(target=cls.mirror.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.mirror.shutdown()
        cls.mirror.server_close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.mirror.trickle.clear()
        self.mirror.trickling.clear()
        self.mirror.dropped.clear()
        # Memory a sanitizer's build keeps back after a free would read as
        # the daemon's own.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        self.d = self.start(env={"ASAN_OPTIONS": asan})

    def list(self, repo, path="/"):
        return self.d.json("POST", "/cvmfs/list", json.dumps(
            {"mirror": self.base, "repo": repo, "path": path}).encode())

    def peak_growth(self, action):
        """Runs action; gives what it returns and how far the daemon's peak
        resident set grew above what it held before."""
        with open("/proc/%d/clear_refs" % self.d.proc.pid, "w") as f:
            f.write("5")  # the peak starts again from here
        before = dt.proc_status(self.d)["VmRSS"]
        out = action()
        return out, dt.proc_status(self.d)["VmHWM"] - before

    def test_catalogs_cost_little_memory_however_many_at_once(self):
        def names(body):
            return [e["name"] for e in body.get("entries") or []]

        cases = [
            ("a catalog that inflates towards 1 GiB", "bomb.test",
             lambda status, body: status == 400 and "inflated size exceeds limit" in body["error"]),
            ("a catalog of %d rows" % ROW_BOMB_ROWS, "rows.test",
             lambda status, body: status == 200 and names(body) == ["d"]),
        ]
        self.assertEqual(self.list("sound.test")[0], 200)
        for name, repo, sound in cases:
            with self.subTest(name):
                def three():
                    replies = [None] * 3
                    threads = [threading.Thread(target=lambda i=i: replies.__setitem__(i, self.list(repo)))
                               for i in range(3)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    return replies

                replies, grown = self.peak_growth(three)
                print("%s x3: peak resident grew by %.1f MiB" % (name, grown / MiB), file=sys.stderr)
                for status, body in replies:
                    self.assertTrue(sound(status, body), (status, body))
                self.assertLess(grown, len(replies) * PER_CATALOG)
                self.assertEqual(temporaries(self.d.tmp), [])
                # The daemon goes on serving.
                self.assertEqual(self.list("sound.test")[0], 200)
        status, body = self.list("rows.test", "/d")
        self.assertEqual((status, names(body)), (200, ["f"]), body)

    def test_a_catalog_of_empty_rows_is_refused_before_it_fills_the_disk(self):
        (status, body), grown = self.peak_growth(lambda: self.list("empty.test"))
        self.assertEqual(status, 400, body)
        self.assertIn("catalog rows take more than", body["error"])
        self.assertLess(grown, PER_CATALOG)
        self.assertEqual(temporaries(self.d.tmp), [])

    def test_a_path_too_long_for_a_guest_ends_the_walk_early(self):
        (status, body), grown = self.peak_growth(lambda: self.list("deep.test"))
        self.assertEqual(status, 400, body)
        self.assertIn("is longer than a Linux guest takes (4095)", body["error"])
        self.assertLess(grown, PER_CATALOG)

    def test_endless_nested_catalogs_are_refused(self):
        status, body = self.d.json("POST", "/image/endless", json.dumps(
            {"source": self.base + "/endless.test/c.simg"}).encode())
        self.assertEqual(status, 500, body)
        self.assertIn('hash algorithm "rmd160" cannot be verified here', body["error"])
        self.assertLessEqual(self.mirror.catalogs_served("endless.test"), 2)
        self.assertEqual(self.d.json("GET", "/image"), (200, []))

    def test_a_client_leaving_ends_the_fetch_from_a_stalled_mirror(self):
        sound_root = "/cvmfs" + self.sound["catalogs"]["/"]["url"]
        big_object = "/cvmfs" + next(n for n in self.sound["nodes"] if n["path"] == "/big")["objects"][0]
        cases = [
            ("list, manifest", "/cvmfs/list", {"repo": "sound.test"}, "/cvmfs/sound.test/.cvmfspublished"),
            ("list, catalog", "/cvmfs/list", {"repo": "sound.test"}, sound_root),
            ("read, data object", "/cvmfs/read", {"repo": "sound.test", "path": "/big"}, big_object),
            ("pull, catalog", "/image/stalled", {"source": self.base + "/sound.test/c.simg"}, sound_root),
        ]
        for name, route, req, stalled in cases:
            with self.subTest(name):
                self.mirror.trickle = {stalled}
                self.mirror.trickling.clear()
                self.mirror.dropped.clear()
                if route.startswith("/cvmfs/"):
                    req = dict(req, mirror=self.base)
                # The object cache must not answer for the mirror.
                shutil.rmtree(os.path.join(self.d.tmp, "cache", "_cvmfs_cache"), ignore_errors=True)
                shutil.rmtree(os.path.join(self.d.tmp, "oci"), ignore_errors=True)
                reached, early = leave_after(self.d, "POST", route, json.dumps(req).encode(),
                                             self.mirror.trickling)
                self.assertTrue(reached, "the daemon never asked for %s" % stalled)
                self.assertEqual(early, b"")
                self.assertTrue(self.mirror.dropped.wait(SETTLE),
                                "the daemon still holds the mirror's connection")
                deadline = time.monotonic() + SETTLE
                while temporaries(self.d.tmp) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(temporaries(self.d.tmp), [])
        self.mirror.trickle = set()
        self.assertEqual(self.d.json("GET", "/image"), (200, []))


if __name__ == "__main__":
    dt.QZVM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
