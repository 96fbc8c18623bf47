#!/usr/bin/env python3
"""Writes the archive test fixtures into this folder.

Tars come from the real producers (GNU tar and Python's tarfile), gzip
members from GNU gzip. Beside each archive, NAME.list holds what Python's
tarfile reads from it, one entry a line, tab-separated:
  name linkname type mode(octal) uid gid uname gname size mtime mtime_nsec
  devmajor devminor data_offset crc32(data, hex) pax-keys(comma-separated)
and NAME.members, for gzip files, one member a line:
  compressed-end uncompressed-end crc32(member's data, hex)
Run it again after changing it: python3 make_fixtures.py (needs GNU tar and
gzip). The output is the same on every run.
"""

import decimal
import gzip
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MTIME = 1700000000
HEADER_ONLY = {tarfile.LNKTYPE, tarfile.SYMTYPE, tarfile.CHRTYPE, tarfile.BLKTYPE,
               tarfile.DIRTYPE, tarfile.FIFOTYPE}


def content(n, seed):
    return bytes((i * 7 + seed * 13 + i // 251) % 256 for i in range(n))


def out(name):
    return os.path.join(HERE, name)


def write(name, data):
    with open(out(name), "wb") as f:
        f.write(data)


def field(s):
    assert "\t" not in s and "\n" not in s, s
    return s


def listing(tar_bytes):
    lines = []
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tf:
        for m in tf:
            typ = m.type
            if typ == tarfile.AREGTYPE:
                typ = tarfile.REGTYPE
            size = 0 if typ in HEADER_ONLY else m.size
            data = tar_bytes[m.offset_data:m.offset_data + size]
            assert len(data) == size
            nsec = 0
            if "mtime" in m.pax_headers:
                frac = decimal.Decimal(m.pax_headers["mtime"]) % 1
                nsec = int(frac * 1000000000)
            lines.append("\t".join([
                field(m.name), field(m.linkname), typ.decode(), "%o" % m.mode,
                str(m.uid), str(m.gid), field(m.uname), field(m.gname), str(m.size),
                str(int(m.mtime)), str(nsec), str(m.devmajor), str(m.devminor),
                str(m.offset_data), "%08x" % zlib.crc32(data),
                ",".join(sorted(m.pax_headers))]))
    return "".join(line + "\n" for line in lines)


def save_tar(name, tar_bytes):
    write(name, tar_bytes)
    write(name + ".list", listing(tar_bytes).encode())


def gnu_tar(fmt, root, *extra):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return subprocess.run(
        ["tar", "--format=" + fmt, "--sort=name", "--mtime=@%d" % MTIME,
         "--owner=alice:1000", "--group=staff:100", "-cf", "-", "-C", root, *extra, "."],
        check=True, stdout=subprocess.PIPE, env=env).stdout


def make_tree(root, files, dirs=(), links=(), hardlinks=()):
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for i, (path, size) in enumerate(files):
        p = os.path.join(root, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content(size, i))
        os.chmod(p, 0o640 if i % 2 else 0o755)
    for target, path in links:
        os.symlink(target, os.path.join(root, path))
    for target, path in hardlinks:
        os.link(os.path.join(root, target), os.path.join(root, path))
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)


def gnu_fixtures(tmp):
    long_dir = "d" * 60 + "/" + "e" * 60
    root = os.path.join(tmp, "gnu")
    make_tree(root,
              files=[("empty", 0), ("one", 1), ("b511", 511), ("b512", 512), ("b513", 513),
                     ("big", 10000), (long_dir + "/long-file-name", 700)],
              dirs=["sub"],
              links=[("t" * 120, "long-link"), ("one", "sub/short-link")],
              hardlinks=[("b513", "sub/hard"), (long_dir + "/long-file-name", "hard-to-long")])
    save_tar("gnu.tar", gnu_tar("gnu", root))

    # ustar keeps names of up to 255 bytes by splitting them into prefix and name.
    root = os.path.join(tmp, "ustar")
    make_tree(root, files=[("p" * 90 + "/" + "q" * 60 + "/" + "file-in-prefixed-dir", 33)])
    save_tar("ustar.tar", gnu_tar("ustar", root))

    root = os.path.join(tmp, "pax")
    deep = "/".join(["segment-%02d-%s" % (i, "x" * 30) for i in range(8)])
    make_tree(root, files=[(deep + "/leaf", 100), ("ünïcödé-名前", 3)],
              links=[("l" * 200, "long-target")])
    save_tar("pax.tar", gnu_tar("pax", root, "--pax-option=delete=atime,delete=ctime"))

    root = os.path.join(tmp, "v7")
    make_tree(root, files=[("dir/f", 5)])
    save_tar("v7.tar", gnu_tar("v7", root))


def tarinfo(name, **kw):
    ti = tarfile.TarInfo(name)
    ti.mtime = MTIME
    ti.mode = 0o644
    for k, v in kw.items():
        setattr(ti, k, v)
    return ti


def python_tar(fmt, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for ti, data in members:
            if data is not None:
                ti.size = len(data)
            tf.addfile(ti, io.BytesIO(data) if data else None)
    return buf.getvalue()


def python_fixtures():
    long_name = "/".join(["level%d" % i + "n" * 40 for i in range(6)]) + "/file"  # over 255 bytes
    assert len(long_name) > 255
    members = [
        (tarinfo(long_name, uid=3000000, gid=2500000, uname="u" * 40, gname="g"), content(1000, 1)),
        (tarinfo("frac-time", mtime=MTIME + 0.25, pax_headers={"comment": "hello"}), b"abc"),
        (tarinfo("chr", type=tarfile.CHRTYPE, devmajor=4, devminor=64, mode=0o620), None),
        (tarinfo("blk", type=tarfile.BLKTYPE, devmajor=8, devminor=1, mode=0o660), None),
        (tarinfo("fifo", type=tarfile.FIFOTYPE), None),
        (tarinfo("dir", type=tarfile.DIRTYPE, mode=0o1777), None),
        (tarinfo("setuid", mode=0o4755), b"#!/bin/sh\n"),
        (tarinfo("sym", type=tarfile.SYMTYPE, linkname="k" * 150), None),
        (tarinfo("hard", type=tarfile.LNKTYPE, linkname=long_name), None),
    ]
    save_tar("python_pax.tar", python_tar(tarfile.PAX_FORMAT, members))

    members = [
        (tarinfo("n" * 130 + "/long", uid=2 ** 24, gid=2 ** 30), content(600, 2)),
        (tarinfo("sym", type=tarfile.SYMTYPE, linkname="m" * 180), None),
        (tarinfo("chr", type=tarfile.CHRTYPE, devmajor=1, devminor=3), None),
        (tarinfo("after", uid=1, gid=2), b"tail"),
    ]
    save_tar("python_gnu.tar", python_tar(tarfile.GNU_FORMAT, members))


def base256_fixture():
    """Entries whose numbers are written base-256, as GNU tar does for values
    that do not fit the octal fields (files of 8 GiB, large or negative ids
    and times), written here for small values that do fit."""
    def b256(value, width):
        raw = (value % (1 << (8 * width))).to_bytes(width, "big")
        return bytes([raw[0] | 0x80]) + raw[1:] if value >= 0 else raw

    def header(name, data, typ=b"0", **nums):
        ti = tarinfo(name, size=len(data), type=typ, uname="root", gname="root")
        blk = bytearray(ti.tobuf(format=tarfile.GNU_FORMAT))
        offsets = {"uid": (108, 8), "gid": (116, 8), "size": (124, 12), "mtime": (136, 12)}
        for key, value in nums.items():
            off, width = offsets[key]
            blk[off:off + width] = b256(value, width)
        blk[148:156] = b" " * 8
        blk[148:155] = b"%06o\0" % sum(blk)
        return bytes(blk) + data + b"\0" * (-len(data) % 512)

    tar = (header("sized", b"hello", size=5, uid=2 ** 40) +
           header("old", b"x" * 700, mtime=-1, gid=-2) +
           header("olddir/", b"", typ=b"\0") +
           header("oldfile", b"plain", typ=b"\0") +
           b"\0" * 1024)
    save_tar("base256.tar", tar)


def gzip_members(parts, name):
    """Compresses each part with GNU gzip as a member of its own and writes the
    concatenation with its .members listing."""
    data = b""
    members = []
    plain = 0
    for i, part in enumerate(parts):
        level = "-9" if i % 2 == 0 else "-1"
        member = subprocess.run(["gzip", level, "-n", "-c"], input=part, check=True,
                                stdout=subprocess.PIPE).stdout
        data += member
        plain += len(part)
        members.append("%d\t%d\t%08x\n" % (len(data), plain, zlib.crc32(part)))
    write(name, data)
    write(name + ".members", "".join(members).encode())
    return data


def cut(tar_bytes):
    """The tar without its end-of-archive blocks, as the package tools write
    every part of a package but the last."""
    body = tar_bytes
    while body.endswith(b"\0" * 512):
        body = body[:-512]
    return body


def apk_fixture(tmp):
    sig = python_tar(tarfile.USTAR_FORMAT,
                     [(tarinfo(".SIGN.RSA.test@example.org-1.rsa.pub"), content(256, 3))])
    control = python_tar(tarfile.USTAR_FORMAT, [
        (tarinfo(".PKGINFO"), b"pkgname = linux-virt\npkgver = 6.6.1-r0\narch = x86_64\n")])
    files = [("boot/vmlinuz-virt", content(5000, 4)), ("boot/config-6.6.1-0-virt", b"CONFIG_FUSE_FS=m\n"),
             ("lib/modules/6.6.1-0-virt/modules.dep", b"kernel/fs/fuse/virtiofs.ko.gz: kernel/fs/fuse/fuse.ko.gz\n")]
    data = python_tar(tarfile.PAX_FORMAT, [
        (tarinfo("boot", type=tarfile.DIRTYPE, mode=0o755), None)] + [
        (tarinfo(path, pax_headers={"APK-TOOLS.checksum.SHA1": "%040x" % zlib.crc32(body)}), body)
        for path, body in files])
    parts = [cut(sig), cut(control), data]
    gzip_members(parts, "apk.gz")
    write("apk.gz.list", listing(b"".join(parts)).encode())

    # Plain text members, the second written by gzip with the file's name in its header.
    a = b"first member\n" * 100
    b = content(70000, 5)
    path = os.path.join(tmp, "second.bin")
    with open(path, "wb") as f:
        f.write(b)
    os.utime(path, (MTIME, MTIME))
    first = subprocess.run(["gzip", "-9", "-n", "-c"], input=a, check=True,
                           stdout=subprocess.PIPE).stdout
    second = subprocess.run(["gzip", "-1", "-c", path], check=True, stdout=subprocess.PIPE).stdout
    assert gzip.decompress(first + second) == a + b
    write("multi.gz", first + second)
    write("multi.gz.members", ("%d\t%d\t%08x\n%d\t%d\t%08x\n" % (
        len(first), len(a), zlib.crc32(a), len(first) + len(second), len(a) + len(b),
        zlib.crc32(b))).encode())


def main():
    tmp = tempfile.mkdtemp()
    try:
        gnu_fixtures(tmp)
        python_fixtures()
        base256_fixture()
        apk_fixture(tmp)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
