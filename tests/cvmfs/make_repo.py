#!/usr/bin/env python3
"""Writes CernVM-FS repositories in the layout a stratum server publishes.

    make_repo.py OUT [--small-files N] [--big-mib N] [--nested-catalogs N [--large-catalogs N]]
    make_repo.py OUT --wide-files N [--wide-catalogs N]

OUT/cvmfs/REPO/.cvmfspublished is the manifest, OUT/cvmfs/REPO/data/XX/REST
the zlib-compressed objects named by the SHA-1 of their compressed bytes
(suffix C for catalogs, P for chunks). Catalogs are SQLite files with the
tables and flags of catalog schema 2.5. Besides the regular repository
"fixture.test" a few damaged ones are written, each breaking one rule a client
must not trust. OUT/expect.json describes every repository for the tests.
"""

import argparse
import hashlib
import json
import os
import random
import sqlite3
import struct
import tempfile
import zlib

FLAG_DIR = 1
FLAG_MOUNTPOINT = 2
FLAG_FILE = 4
FLAG_LINK = 8
FLAG_NESTED_ROOT = 32
FLAG_CHUNKED = 64

# Levels of nested catalogs in deepnest.test: past the client's bound of
# 64 catalogs from the root down.
DEEP_NEST = 70

S_IFIFO = 0o010000
S_IFDIR = 0o040000
S_IFREG = 0o100000
S_IFLNK = 0o120000

SCHEMA = """
CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, parent_1 INTEGER,
  parent_2 INTEGER, hardlinks INTEGER, hash BLOB, size INTEGER, mode INTEGER,
  mtime INTEGER, mtimens INTEGER, flags INTEGER, name TEXT, symlink TEXT,
  uid INTEGER, gid INTEGER, xattr BLOB,
  CONSTRAINT pk_catalog PRIMARY KEY (md5path_1, md5path_2));
CREATE INDEX idx_catalog_parent ON catalog (parent_1, parent_2);
CREATE TABLE chunks (md5path_1 INTEGER, md5path_2 INTEGER, offset INTEGER,
  size INTEGER, hash BLOB,
  CONSTRAINT pk_chunks PRIMARY KEY (md5path_1, md5path_2, offset, size),
  FOREIGN KEY (md5path_1, md5path_2) REFERENCES catalog(md5path_1, md5path_2));
CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT, size INTEGER,
  CONSTRAINT pk_nested_catalogs PRIMARY KEY (path));
CREATE TABLE properties (key TEXT, value TEXT,
  CONSTRAINT pk_properties PRIMARY KEY (key));
CREATE TABLE statistics (counter TEXT, value INTEGER,
  CONSTRAINT pk_statistics PRIMARY KEY (counter));
"""


def md5pair(path):
    """The two signed halves of the MD5 of a path, as catalogs key entries."""
    d = hashlib.md5(path.encode("utf-8", "surrogateescape")).digest()
    return struct.unpack("<qq", d)


def parent_of(path):
    return "" if path.count("/") <= 1 else path.rsplit("/", 1)[0]


class Store:
    """The data directory of one repository."""

    def __init__(self, root):
        self.root = root
        # Objects already written, by hash: many files may share one.
        self.written = set()

    def url_path(self, name, suffix):
        return "data/%s/%s%s" % (name[:2], name[2:], suffix)

    def put_raw(self, name, suffix, compressed):
        rel = self.url_path(name, suffix)
        if rel in self.written:
            return rel
        self.written.add(rel)
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(compressed)
        return rel

    def put(self, data, suffix):
        """Stores data compressed; gives (hash bytes, url path)."""
        compressed = zlib.compress(data, 6)
        digest = hashlib.sha1(compressed).digest()
        return digest, self.put_raw(digest.hex(), suffix, compressed)


class Node:
    def __init__(self, path, kind, perm=0o644, data=b"", target="", mtime=1700000000,
                 mtimens=0, uid=0, gid=0, chunk_sizes=None, nested=False, page_size=4096):
        self.path = path
        self.kind = kind
        self.perm = perm
        self.data = data
        self.target = target
        self.mtime = mtime
        self.mtimens = mtimens
        self.uid = uid
        self.gid = gid
        self.chunk_sizes = chunk_sizes
        self.nested = nested
        self.page_size = page_size
        self.name = path.rsplit("/", 1)[-1] if path else ""
        self.parent = None  # (p1, p2) to override the real parent key
        self.xattr = None


def raw_name(name):
    """A name as the catalog stores it: bytes that are not UTF-8 as they are."""
    try:
        return name.encode().decode()
    except UnicodeEncodeError:
        return name.encode("utf-8", "surrogateescape")


def type_bits(kind):
    return {"dir": S_IFDIR, "file": S_IFREG, "link": S_IFLNK, "pipe": S_IFIFO}[kind]


def write_sqlite(page_size, fill, schema=SCHEMA):
    fd, tmp = tempfile.mkstemp(suffix=".db")
    os.close(fd)
    os.unlink(tmp)
    try:
        db = sqlite3.connect(tmp)
        db.execute("PRAGMA page_size=%d" % page_size)
        # Nothing to recover: the file is read back whole at once.
        db.execute("PRAGMA synchronous=OFF")
        db.executescript(schema)
        fill(db)
        db.commit()
        db.close()
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


class Repo:
    def __init__(self, out, name, revision=7):
        self.name = name
        self.revision = revision
        self.root = os.path.join(out, "cvmfs", name)
        os.makedirs(self.root, exist_ok=True)
        self.store = Store(self.root)
        self.nodes = []
        # Raw catalog rows added as they stand, by mount point.
        self.extra_rows = {}
        # Nested rows whose hash text is given, by mount point of the owner.
        self.extra_nested = {}
        self.expect = {"nodes": [], "catalogs": {}}

    def add(self, node):
        self.nodes.append(node)
        return node

    def mounts(self):
        return [""] + sorted(n.path for n in self.nodes if n.nested)

    def catalog_of(self, path, mounts):
        # The deepest mount point at the path or above it.
        if id(mounts) != getattr(self, "_mounts_id", None):
            self._mounts_id, self._mount_set = id(mounts), set(mounts)
        while path:
            if path in self._mount_set:
                return path
            path = parent_of(path)
        return ""

    def file_rows(self, node):
        """Stores a node's data; gives (hash, size, chunk rows, info)."""
        info = {"objects": []}
        if node.kind != "file":
            return None, len(node.target.encode()) if node.kind == "link" else 0, [], info
        info["sha256"] = hashlib.sha256(node.data).hexdigest()
        if not node.chunk_sizes:
            digest, rel = self.store.put(node.data, "")
            info["objects"].append("/%s/%s" % (self.name, rel))
            return digest, len(node.data), [], info
        chunks, off = [], 0
        for size in node.chunk_sizes:
            part = node.data[off:off + size]
            digest, rel = self.store.put(part, "P")
            chunks.append((off, len(part), digest))
            info["objects"].append("/%s/%s" % (self.name, rel))
            info.setdefault("chunks", []).append([off, len(part)])
            off += size
        # The bulk hash names the whole file; only its chunks are stored.
        bulk = hashlib.sha1(zlib.compress(node.data, 6)).digest()
        return bulk, len(node.data), chunks, info

    def build(self, rng):
        mounts = self.mounts()
        by_catalog = {m: [] for m in mounts}
        for n in self.nodes:
            if n.nested:
                # The mount point is an entry of the enclosing catalog and the
                # nested catalog's own root entry.
                by_catalog[self.catalog_of(parent_of(n.path), mounts)].append(n)
                by_catalog[n.path].append(n)
            else:
                by_catalog[self.catalog_of(n.path, mounts)].append(n)
        hashes = {}
        # Deepest first, so every nested catalog's hash is known to its parent.
        for m in sorted(mounts, key=lambda m: -m.count("/") if m else 1):
            hashes[m] = self.write_catalog(m, by_catalog[m], hashes, mounts, rng)
        self.expect["root_hash"] = hashes[""]
        for m, h in hashes.items():
            self.expect["catalogs"][m or "/"] = {
                "hash": h, "url": "/%s/%s" % (self.name, self.store.url_path(h, "C"))}
        self.write_manifest(hashes[""], rng)

    def write_catalog(self, mount, nodes, hashes, mounts, rng):
        rows, chunk_rows = [], []
        for n in nodes:
            root_of_this = n.nested and n.path == mount
            flags = {"dir": FLAG_DIR, "file": FLAG_FILE, "link": FLAG_LINK,
                     "pipe": FLAG_FILE}[n.kind]
            if n.nested:
                flags |= FLAG_NESTED_ROOT if root_of_this else FLAG_MOUNTPOINT
            digest, size, chunks, info = self.file_rows(n)
            if chunks:
                flags |= FLAG_CHUNKED
            key = md5pair(n.path)
            parent = (0, 0) if n.path == "" else md5pair(parent_of(n.path))
            if n.parent is not None:
                parent = n.parent
            rows.append((key[0], key[1], parent[0], parent[1], 1, digest, size,
                         type_bits(n.kind) | n.perm, n.mtime, n.mtimens, flags, raw_name(n.name),
                         n.target, n.uid, n.gid, n.xattr))
            for off, csize, cdigest in chunks:
                chunk_rows.append((key[0], key[1], off, csize, cdigest))
            if not root_of_this:
                entry = {"path": n.path or "/", "kind": n.kind,
                         "mode": type_bits(n.kind) | n.perm, "size": size,
                         "mtime": n.mtime, "mtimens": n.mtimens, "uid": n.uid,
                         "gid": n.gid, "symlink": n.target, "flags": flags,
                         "catalog": mount or "/"}
                entry.update(info)
                self.expect["nodes"].append(entry)
        rows.extend(self.extra_rows.get(mount, []))
        # Rows come in no particular order: children before their parents too.
        rng.shuffle(rows)
        rng.shuffle(chunk_rows)
        nested = []
        for m in mounts:
            if m and m != mount and self.catalog_of(parent_of(m), mounts) == mount:
                nested.append((m, hashes[m], 0))
        nested.extend(self.extra_nested.get(mount, []))
        page = 4096
        for n in nodes:
            if n.nested and n.path == mount:
                page = n.page_size

        def fill(db):
            db.executemany("INSERT INTO catalog VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
            db.executemany("INSERT INTO chunks VALUES (?,?,?,?,?)", chunk_rows)
            db.executemany("INSERT INTO nested_catalogs VALUES (?,?,?)", nested)
            db.executemany("INSERT INTO properties VALUES (?,?)", [
                ("revision", str(self.revision)), ("schema", "2.5"),
                ("schema_revision", "7"), ("root_prefix", mount or "/")])
            db.executemany("INSERT INTO statistics VALUES (?,?)", [
                ("self_regular", sum(1 for r in rows if r[10] & FLAG_FILE)),
                ("self_dir", sum(1 for r in rows if r[10] & FLAG_DIR))])

        data = write_sqlite(page, fill)
        return self.put_catalog(mount, data)

    def put_catalog(self, mount, data):
        digest, _ = self.store.put(data, "C")
        return digest.hex()

    def write_manifest(self, root_hash, rng, extra_lines=()):
        catalog = os.path.join(self.root, self.store.url_path(root_hash, "C"))
        size = os.path.getsize(catalog) if os.path.exists(catalog) else 0
        body = "".join(line + "\n" for line in [
            "C" + root_hash,
            "B%d" % size,
            "R" + hashlib.md5(b"").hexdigest(),
            "D240",
            "S%d" % self.revision,
            "Gno",
            "Ano",
            "N" + self.name,
            "X" + hashlib.sha1(b"certificate").hexdigest(),
            "H" + hashlib.sha1(b"history").hexdigest(),
            "T1700000000",
            *extra_lines,
        ])
        signed = hashlib.sha1(body.encode()).hexdigest()
        # The signature is binary and may hold anything, a "C" line included.
        signature = b"\nCdeadbeef\n" + bytes(rng.getrandbits(8) for _ in range(256))
        with open(os.path.join(self.root, ".cvmfspublished"), "wb") as f:
            f.write(body.encode() + b"--\n" + signed.encode() + b"\n" + signature)


def text_blob(rng, size):
    """Hex text: compresses about as well as ordinary program files."""
    return rng.randbytes((size + 1) // 2).hex().encode()[:size]


def fixture_repo(out, rng, small_files, big_mib):
    r = Repo(out, "fixture.test")
    r.add(Node("", "dir", 0o755))
    r.add(Node("/README", "file", 0o644, b"hello cvmfs\n", mtime=1700000001,
               mtimens=123456789, uid=1000, gid=100))
    r.add(Node("/empty", "file", 0o644, b""))
    r.add(Node("/link", "link", 0o777, target="README"))
    r.add(Node("/Bcase", "file", 0o600, b"upper\n"))
    r.add(Node("/acase", "file", 0o640, b"lower\n"))
    r.add(Node("/with space", "file", 0o644, b"spaced name\n"))
    r.add(Node("/setuid", "file", 0o4755, b"#!/bin/sh\n"))
    r.add(Node("/pipe", "pipe", 0o644))
    r.add(Node("/dir", "dir", 0o755, mtime=1600000000))
    r.add(Node("/dir/a.txt", "file", 0o644, b"a" * 100))
    r.add(Node("/dir/b.txt", "file", 0o644, text_blob(rng, 70000)))
    r.add(Node("/dir/sub", "dir", 0o700))
    r.add(Node("/dir/sub/c.txt", "file", 0o644, b"c\n"))
    # A sibling whose name begins with "dir": listings of /dir must skip it.
    r.add(Node("/dirx", "dir", 0o755))
    r.add(Node("/dirx/f.txt", "file", 0o644, b"f\n"))
    # Larger than a 4096-byte page can hold: the row spills to overflow pages.
    r.add(Node("/longlink", "link", 0o777, target="/" + "x" * 254 + ("/" + "y" * 200) * 24))
    r.add(Node("/many", "dir", 0o755))
    for i in range(small_files):
        r.add(Node("/many/f%05d" % i, "file", 0o644,
                   (b"small file %d\n" % i) * (1 + i % 40), mtime=1700000000 + i))
    big_size = big_mib * 1024 * 1024 + 12345
    sizes, left = [], big_size
    while left > 0:
        s = min(left, rng.randint(3, 5) * 1024 * 1024 if big_mib > 8 else
                rng.randint(300, 700) * 1024)
        sizes.append(s)
        left -= s
    r.add(Node("/big", "file", 0o644, text_blob(rng, big_size), chunk_sizes=sizes))

    # Nested catalogs three levels deep, with the three page sizes.
    r.add(Node("/sw", "dir", 0o755, nested=True, page_size=1024))
    r.add(Node("/sw/bin", "dir", 0o755))
    r.add(Node("/sw/bin/tool", "file", 0o755, b"#!/bin/sh\necho tool\n", uid=500, gid=500))
    r.add(Node("/sw/lib", "dir", 0o755))
    r.add(Node("/sw/lib/libx.so.1", "file", 0o644, text_blob(rng, 5000)))
    r.add(Node("/sw/lib/libx.so", "link", 0o777, target="libx.so.1"))
    r.add(Node("/sw/deep", "dir", 0o755, nested=True, page_size=512))
    r.add(Node("/sw/deep/x.txt", "file", 0o644, b"deep\n"))
    r.add(Node("/sw/deep/spill", "link", 0o777, target="t" * 1500))
    r.add(Node("/sw/deep/er", "dir", 0o755, nested=True, page_size=512))
    r.add(Node("/sw/deep/er/leaf.txt", "file", 0o644, b"leaf\n"))
    r.add(Node("/data", "dir", 0o755, nested=True, page_size=1024))
    r.add(Node("/data/d.txt", "file", 0o644, b"data\n"))
    r.build(rng)
    return r


def nested_repo(out, catalogs, large):
    """nested.test: a few large nested catalogs of long names, then many small
    ones, side by side. Its description lists the catalogs only."""
    r = Repo(out, "nested.test")
    r.add(Node("", "dir", 0o755))
    for i in range(large):
        top = "/l%d" % i
        r.add(Node(top, "dir", 0o755, nested=True))
        for j in range(60000):
            r.add(Node("%s/%s%06d" % (top, "x" * 200, j), "link", 0o777, target="t"))
    for i in range(catalogs):
        top = "/n%05d" % i
        r.add(Node(top, "dir", 0o755, nested=True, page_size=1024))
        for j in range(3):
            r.add(Node("%s/f%d" % (top, j), "file", 0o644, b"file %d of %d\n" % (j, i)))
    r.build(random.Random(catalogs))
    r.expect["nodes"] = []
    return r


def wide_repo(out, files, catalogs, odd_names=False):
    """wide.test: one container of files whose paths are about 1 KB long, in
    nested catalogs below a deep chain of directories, under siblings whose
    names sort apart from the order they are walked in. Its description lists
    the catalogs only."""
    r = Repo(out, "wide.test")
    rng = random.Random(files)
    r.add(Node("", "dir", 0o755))
    r.add(Node("/wide", "dir", 0o755))
    deep = container_nodes(r, "/wide/big_1.0", rng, 0)
    if odd_names:
        # Names that are not UTF-8 beside one that is, which sorts between
        # them once they are read back as U+FFFD.
        for name, uid in (("x\udc81", 1), ("x\u4e00", 2), ("x\udc80", 3)):
            r.add(Node(deep + "/" + name, "file", 0o644, b"odd\n", uid=uid))
    for d in range(8):
        deep += "/%s%d" % ("d" * 100, d)
        r.add(Node(deep, "dir", 0o755))
    per = files // catalogs
    for c in range(catalogs):
        top = "%s/c%03d" % (deep, c)
        r.add(Node(top, "dir", 0o755, nested=True))
        subs = [top + "/" + s for s in ("a", "a-b", "a.b")]
        for s in subs:
            r.add(Node(s, "dir", 0o755))
        for j in range(per):
            path = "%s/%s%06d" % (subs[j % 3], "f" * 120, j)
            if j % 50 == 0:
                r.add(Node(path, "dir", 0o750, uid=j % 3))
            elif j % 10 == 0:
                r.add(Node(path, "link", 0o777, target="../a/x%d" % j))
            else:
                r.add(Node(path, "file", 0o644, b"%d\n" % (j % 7), mtimens=j, gid=j % 5))
    r.build(rng)
    r.expect["nodes"] = []
    return r


def simple_repo(out, name, rng, extra_nodes=()):
    r = Repo(out, name)
    r.add(Node("", "dir", 0o755))
    r.add(Node("/ok", "file", 0o644, b"ok\n"))
    for n in extra_nodes:
        r.add(n)
    return r


def raw_row(path, name, parent, kind="file", digest=None, size=0):
    key = md5pair(path)
    flags = {"file": FLAG_FILE, "dir": FLAG_DIR}[kind]
    return (key[0], key[1], parent[0], parent[1], 1, digest, size,
            type_bits(kind) | 0o644, 1700000000, 0, flags, name, "", 0, 0, None)


def elf_head(machine, big_endian=False):
    order = ">" if big_endian else "<"
    ident = b"\x7fELF" + bytes([2, 2 if big_endian else 1, 1]) + b"\0" * 9
    return ident + struct.pack(order + "HHI", 2, machine, 1) + b"\0" * 40


def container_nodes(r, top, rng, files, arch_machine=62):
    """A container directory top holding its tree in top/NAME.simg."""
    name = top.rsplit("/", 1)[-1]
    root = "%s/%s.simg" % (top, name)
    r.add(Node(top, "dir", 0o755))
    r.add(Node(root, "dir", 0o755, nested=True))
    for d in ["/bin", "/usr", "/usr/bin", "/opt", "/opt/tool", "/opt/tool/bin", "/etc",
              "/.singularity.d", "/.singularity.d/env", "/.singularity.d/env/sub", "/data"]:
        r.add(Node(root + d, "dir", 0o755))
    r.add(Node(root + "/bin/sh", "link", 0o777, target="bash"))
    r.add(Node(root + "/bin/bash", "file", 0o755, elf_head(arch_machine) + text_blob(rng, 3000)))
    r.add(Node(root + "/usr/bin/env", "file", 0o755, elf_head(40) + b"other machine"))
    r.add(Node(root + "/opt/tool/bin/tool", "file", 0o4755, b"#!/bin/sh\necho tool\n", uid=10, gid=20))
    r.add(Node(root + "/.singularity.d/env/90-environment.sh", "file", 0o644,
               b"#!/bin/sh\nexport PATH=\"/opt/tool/bin:$PATH\"\nexport TOOL_HOME=/opt/tool\n"
               b"export FOO=first\n"))
    r.add(Node(root + "/.singularity.d/env/sub/95-sub.sh", "file", 0o644,
               b"export FOO=second\nexport SUB=$FOO\n"))
    r.add(Node(root + "/.singularity.d/env/README", "file", 0o644, b"export NOT_A_SCRIPT=1\n"))
    # An export cut by the 1,000,000-byte read limit.
    pad = 1000000 - len(b"export BIG=") - 3
    r.add(Node(root + "/.singularity.d/env/99-big.sh", "file", 0o644,
               b"#" * (pad - 1) + b"\nexport BIG=abcdefgh\n", chunk_sizes=[400000, 400000, 200006]))
    r.add(Node(root + "/build.yaml", "file", 0o644,
               b"deploy:\n  path:\n    - /opt/tool/bin\n  bins: [tool, viewer]\n"))
    r.add(Node(root + "/etc/build.yaml", "file", 0o644, b"deploy:\n  path: [/nowhere]\n"))
    r.add(Node(root + "/data/empty", "file", 0o644, b""))
    for i in range(files):
        r.add(Node(root + "/data/f%05d" % i, "file", 0o644, text_blob(rng, 1 + (i * 7919) % 9000)))
    return root


def container_repo(out, rng, files, revision=7, changed=b"first publication\n"):
    r = Repo(out, "containers.test", revision)
    r.add(Node("", "dir", 0o755))
    r.add(Node("/tools", "dir", 0o755))
    container_nodes(r, "/tools/tool_1.0", rng, files)
    r.add(Node("/tools/tool_1.0/tool_1.0.simg/data/changed", "file", 0o644, changed))
    container_nodes(r, "/arm", rng, 0, arch_machine=183)
    r.add(Node("/plain", "dir", 0o755))
    r.add(Node("/plain/file", "file", 0o644, b"x\n"))
    r.build(rng)
    return r


def damaged_repos(out, rng):
    repos = []
    # Entries whose parents point at each other: no path can be rebuilt.
    r = simple_repo(out, "cycle.test", rng)
    r.extra_rows[""] = [raw_row("/a", "a", md5pair("/b"), "dir"),
                        raw_row("/b", "b", md5pair("/a"), "dir")]
    r.build(rng)
    repos.append(r)

    # Entry names a path element must never be.
    for repo, name in [("dotdot.test", ".."), ("dot.test", "."), ("slash.test", "a/b"),
                       ("nul.test", "a\0b"), ("noname.test", "")]:
        r = simple_repo(out, repo, rng)
        r.extra_rows[""] = [raw_row("/bad", name, md5pair(""))]
        r.build(rng)
        repos.append(r)

    # A catalog whose nested row names that catalog itself: only a hash
    # algorithm the client cannot check allows a name chosen freely, so the
    # client refuses that name.
    r = simple_repo(out, "nestloop.test", rng, [Node("/loop", "dir", 0o755)])
    loop_name = "ab" * 20 + "-rmd160"
    r.extra_nested[""] = [("/loop", loop_name, 0)]
    r.build(rng)
    src = os.path.join(r.root, r.store.url_path(r.expect["root_hash"], "C"))
    with open(src, "rb") as f:
        r.store.put_raw(loop_name, "C", f.read())
    r.expect["root_hash"] = loop_name
    r.write_manifest(loop_name, rng)
    repos.append(r)

    # Nested catalogs one below the other, each named by its own hash, deeper
    # than a walk goes.
    r = simple_repo(out, "deepnest.test", rng, [
        Node("/d" * level, "dir", 0o755, nested=True) for level in range(1, DEEP_NEST + 1)])
    r.build(rng)
    repos.append(r)

    # Paths as long as a guest takes (4095 bytes) in the root catalog, and
    # longer in the nested catalog at /n.
    level = "/" + "a" * 255
    longest = level * 15 + "/" + "a" * 254
    deeper = "/n" + ("/" + "b" * 255) * 16
    r = simple_repo(out, "longpath.test", rng,
                    [Node(longest[:i], "dir", 0o755) for i in range(256, len(longest), 256)] +
                    [Node(longest, "dir", 0o755), Node("/n", "dir", 0o755, nested=True)] +
                    [Node(deeper[:i], "dir", 0o755) for i in range(2 + 256, len(deeper) + 1, 256)])
    r.build(rng)
    repos.append(r)

    # Hash texts that would climb out of the data directory.
    r = simple_repo(out, "badhash.test", rng)
    r.build(rng)
    r.write_manifest("../../../etc/passwd", rng)
    repos.append(r)
    r = simple_repo(out, "badnested.test", rng, [Node("/n", "dir", 0o755)])
    r.extra_nested[""] = [("/n", "ab/../../x", 0)]
    r.build(rng)
    repos.append(r)

    # Sizes that lie: an object inflating far past its recorded size, a huge
    # recorded size over a tiny object, a truncated stream named by its own
    # hash, a chunk list promising bytes that never come.
    r = simple_repo(out, "sizes.test", rng)
    comp = zlib.compressobj(9)
    bomb = b"".join(comp.compress(b"\0" * (1 << 20)) for _ in range(64)) + comp.flush()
    bomb_hash = hashlib.sha1(bomb).digest()
    r.store.put_raw(bomb_hash.hex(), "", bomb)
    tiny_hash, _ = r.store.put(b"tiny\n", "")
    # A sound stream stored under a name that is not its hash.
    wrong_hash = hashlib.sha1(b"some other object").digest()
    r.store.put_raw(wrong_hash.hex(), "", zlib.compress(b"not what the name says\n"))
    cut = zlib.compress(text_blob(rng, 50000), 6)[:-100]
    cut_hash = hashlib.sha1(cut).digest()
    r.store.put_raw(cut_hash.hex(), "", cut)
    r.extra_rows[""] = [raw_row("/bomb", "bomb", md5pair(""), digest=bomb_hash, size=10),
                        raw_row("/huge", "huge", md5pair(""), digest=tiny_hash, size=1 << 50),
                        raw_row("/negative", "negative", md5pair(""), digest=tiny_hash, size=-5),
                        raw_row("/cut", "cut", md5pair(""), digest=cut_hash, size=50000),
                        raw_row("/nohash", "nohash", md5pair(""), digest=None, size=3),
                        raw_row("/mismatch", "mismatch", md5pair(""), digest=wrong_hash,
                                size=23)]
    r.build(rng)
    repos.append(r)

    # Root catalogs that inflate past the size their header gives, and one
    # whose header claims more than any catalog may hold.
    small = write_sqlite(4096, lambda db: None)
    for name, head, tail in [("catbomb.test", small, 64), ("catclaim.test", None, 0)]:
        r = Repo(out, name)
        if head is None:
            head = bytearray(small)
            head[28:32] = struct.pack(">I", 1 << 24)
            head = bytes(head)
        comp = zlib.compressobj(9)
        data = comp.compress(head) + b"".join(
            comp.compress(b"\0" * (1 << 20)) for _ in range(tail)) + comp.flush()
        h = hashlib.sha1(data).hexdigest()
        r.store.put_raw(h, "C", data)
        r.expect["root_hash"] = h
        r.write_manifest(h, rng)
        repos.append(r)
    return repos


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--small-files", type=int, default=300)
    p.add_argument("--big-mib", type=int, default=2)
    p.add_argument("--only-fixture", action="store_true")
    p.add_argument("--nested-catalogs", type=int, default=0,
                   help="also write nested.test with that many small nested catalogs")
    p.add_argument("--large-catalogs", type=int, default=0,
                   help="and that many large ones before them")
    p.add_argument("--wide-files", type=int, default=0,
                   help="write only wide.test, with that many entries")
    p.add_argument("--wide-catalogs", type=int, default=4)
    p.add_argument("--wide-odd-names", action="store_true",
                   help="add to wide.test files whose names are not UTF-8")
    p.add_argument("--seed", type=int, default=6)
    p.add_argument("--container-files", type=int, default=40)
    p.add_argument("--only-containers", action="store_true")
    p.add_argument("--republish", action="store_true",
                   help="publish containers.test again with data/changed changed")
    args = p.parse_args()
    if args.wide_files:
        r = wide_repo(args.out, args.wide_files, args.wide_catalogs, args.wide_odd_names)
        with open(os.path.join(args.out, "expect.json"), "w") as f:
            json.dump({r.name: r.expect}, f, indent=1, sort_keys=True)
        return
    rng = random.Random(args.seed)
    # A generator of its own: a republication differs only where it means to.
    crng = random.Random(args.seed + 1)
    if args.republish or args.only_containers:
        r = container_repo(args.out, crng, args.container_files, *(
            (8, b"second publication\n") if args.republish else ()))
        if not args.republish:
            with open(os.path.join(args.out, "expect.json"), "w") as f:
                json.dump({r.name: r.expect}, f, indent=1, sort_keys=True)
        return
    repos = [fixture_repo(args.out, rng, args.small_files, args.big_mib)]
    repos.append(container_repo(args.out, crng, args.container_files))
    if not args.only_fixture:
        repos += damaged_repos(args.out, rng)
    if args.nested_catalogs:
        repos.append(nested_repo(args.out, args.nested_catalogs, args.large_catalogs))
    expect = {r.name: r.expect for r in repos}
    with open(os.path.join(args.out, "expect.json"), "w") as f:
        json.dump(expect, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
