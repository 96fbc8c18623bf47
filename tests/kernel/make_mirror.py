#!/usr/bin/env python3
"""Builds a package mirror laid out as Alpine Linux's for the kernel tests.

    make_mirror.py CACHE_DIR

Its kernel comes from Debian's cloud kernel package (linux-image-cloud-amd64),
fetched with `apt-get download` into CACHE_DIR when it is not there yet: the
vmlinuz becomes boot/vmlinuz-virt, the modules are gzipped to .ko.gz and a
modules.dep made by depmod is renamed to match, so that tests plan modules on
a real kernel's dependency graph.

Written once into CACHE_DIR/mirror (kept between runs; rebuilt when this
builder's FORMAT changes), whose path it prints on standard output. There,
debian/ holds the Debian package's files and trees/ the mirror, each tree
below it a mirror base:

    <tree>/latest-stable/main/x86_64/APKINDEX.tar.gz
    <tree>/latest-stable/main/x86_64/linux-virt-<version>.apk

Trees: "good" (the package), "badarch" (its record names aarch64),
"badline" (a one-character line in the index), "badname" (a version that
climbs out of the package directory) and "plus" (a version holding "+").
expect.json beside them describes what tests should find.
"""

import fcntl
import glob
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile

FORMAT = 2
MTIME = 1700000000
VERSION = "6.1.194-r0"
PLUS_VERSION = "6.1.194+fixture-r0"


def log(msg):
    sys.stderr.write("make_mirror: " + msg + "\n")


def fetch_deb(deb_dir, meta="linux-image-cloud-amd64", flavour="cloud-amd64"):
    """The newest cached package of a kernel flavour, downloaded when missing."""
    pattern = "linux-image-*-%s_*.deb" % flavour
    found = sorted(glob.glob(os.path.join(deb_dir, pattern)))
    if found:
        return found[-1]
    os.makedirs(deb_dir, exist_ok=True)
    deps = subprocess.run(["apt-cache", "depends", meta],
                          check=True, capture_output=True, text=True).stdout
    m = re.search(r"Depends: (linux-image-\S+-%s)$" % re.escape(flavour), deps, re.M)
    if not m:
        raise SystemExit("make_mirror: cannot resolve %s:\n%s" % (meta, deps))
    log("downloading " + m.group(1))
    subprocess.run(["apt-get", "download", "-q", m.group(1)], cwd=deb_dir, check=True,
                   stdout=subprocess.DEVNULL)
    found = sorted(glob.glob(os.path.join(deb_dir, pattern)))
    if not found:
        raise SystemExit("make_mirror: apt-get download left no package")
    return found[-1]


def tar_entry(name, data=None, mode=0o644, pax=True):
    """One tar entry (headers, data, padding), PAX form as Alpine writes it."""
    info = tarfile.TarInfo(name)
    info.mtime = MTIME
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    if data is None:
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        data = b""
    else:
        info.mode = mode
        info.size = len(data)
        if pax:
            info.pax_headers = {"APK-TOOLS.checksum.SHA1": hashlib.sha1(data).hexdigest()}
    out = info.tobuf(tarfile.PAX_FORMAT if pax else tarfile.USTAR_FORMAT, "utf-8", "strict")
    out += data
    if len(data) % 512:
        out += b"\0" * (512 - len(data) % 512)
    return out


END_BLOCKS = b"\0" * 1024


def gz(data, level=6):
    return gzip.compress(data, compresslevel=level, mtime=0)


def signature_tar(key):
    # The real one is an RSA signature; its bytes are never checked here.
    sig = hashlib.sha512(key.encode()).digest() * 4
    return tar_entry(".SIGN.RSA." + key + ".rsa.pub", sig, pax=False)


def build_data_tar(deb_root, kver):
    """The package's files: boot/, then lib/modules/<kver>/ with .ko.gz modules."""
    mod_root = os.path.join(deb_root, "lib", "modules", kver)
    subprocess.run(["depmod", "-b", deb_root, kver], check=True)
    parts = [tar_entry("boot/")]
    with open(glob.glob(os.path.join(deb_root, "boot", "config-*"))[0], "rb") as f:
        parts.append(tar_entry("boot/config-" + kver, f.read()))
    with open(glob.glob(os.path.join(deb_root, "boot", "vmlinuz-*"))[0], "rb") as f:
        parts.append(tar_entry("boot/vmlinuz-virt", f.read()))
    parts += [tar_entry("lib/"), tar_entry("lib/modules/"), tar_entry("lib/modules/%s/" % kver)]
    modules = []
    for dirpath, dirnames, filenames in os.walk(mod_root):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, deb_root)
        if rel_dir != os.path.join("lib", "modules", kver):
            parts.append(tar_entry(rel_dir + "/"))
        for fn in sorted(filenames):
            if not fn.endswith(".ko"):
                continue
            with open(os.path.join(dirpath, fn), "rb") as f:
                parts.append(tar_entry(os.path.join(rel_dir, fn) + ".gz", gz(f.read())))
            modules.append(os.path.relpath(os.path.join(dirpath, fn), mod_root) + ".gz")
    for fn in ("modules.dep", "modules.order", "modules.builtin"):
        with open(os.path.join(mod_root, fn), "rb") as f:
            text = f.read()
        if fn != "modules.builtin":
            text = re.sub(rb"\.ko\b", b".ko.gz", text)
        parts.append(tar_entry("lib/modules/%s/%s" % (kver, fn), text))
    return b"".join(parts) + END_BLOCKS, len(modules)


def pkginfo(name, version, arch, size, datahash):
    return ("# Generated by the qzvm test fixture\n"
            "pkgname = %s\npkgver = %s\npkgdesc = Linux kernel for virtual guests (test fixture)\n"
            "url = https://www.kernel.org\nbuilddate = %d\npackager = Fixture Builder <fixture@example.invalid>\n"
            "size = %d\narch = %s\norigin = linux-lts\nlicense = GPL-2.0-only\n"
            "depend = mkinitfs\ndatahash = %s\n" % (name, version, MTIME, size, arch, datahash))


def index_record(name, version, arch, size, control, extra=""):
    checksum = "Q1" + __import__("base64").b64encode(hashlib.sha1(control).digest()).decode()
    return ("C:%s\nP:%s\nV:%s\nA:%s\nS:%d\nI:%d\nT:test fixture package\nU:https://example.invalid/\n"
            "L:GPL-2.0-only\no:%s\nm:Fixture Builder <fixture@example.invalid>\nt:%d\nc:0123456789abcdef\n"
            "D:mkinitfs\np:cmd:%s=%s\n%s\n" % (checksum, name, version, arch, size, size * 3, name, MTIME,
                                                name, version, extra))


def write_index(path, records):
    text = "".join(records).encode()
    member = tar_entry("DESCRIPTION", b"v3.99.0-fixture\n", pax=False) + \
        tar_entry("APKINDEX", text, pax=False) + END_BLOCKS
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(gz(signature_tar("fixture-index")) + gz(member))


def build(cache):
    deb = fetch_deb(os.path.join(cache, "deb"))
    work = os.path.join(cache, "work")
    shutil.rmtree(work, ignore_errors=True)
    deb_root = os.path.join(work, "debian")
    os.makedirs(deb_root)
    subprocess.run(["dpkg-deb", "-x", deb, deb_root], check=True)
    kver = os.listdir(os.path.join(deb_root, "lib", "modules"))[0]
    log("building the package from " + os.path.basename(deb))
    data, nmodules = build_data_tar(deb_root, kver)
    data_gz = gz(data)
    control = tar_entry(".PKGINFO", pkginfo("linux-virt", VERSION, "x86_64", len(data),
                                              hashlib.sha256(data_gz).hexdigest()).encode(), pax=False)
    signature = signature_tar("fixture-package")
    apk = gz(signature) + gz(control) + data_gz

    mirror = os.path.join(work, "trees")
    rel = os.path.join("latest-stable", "main", "x86_64")
    apk_name = "linux-virt-%s.apk" % VERSION
    other = [index_record("alpine-base", "3.99.0-r0", "x86_64", 1000, b"base"),
             index_record("linux-lts", VERSION, "x86_64", 9000, b"lts")]
    virt = index_record("linux-virt", VERSION, "x86_64", len(apk), control)

    good = os.path.join(mirror, "good", rel)
    write_index(os.path.join(good, "APKINDEX.tar.gz"), [other[0], virt, other[1]])
    with open(os.path.join(good, apk_name), "wb") as f:
        f.write(apk)
    write_index(os.path.join(mirror, "badarch", rel, "APKINDEX.tar.gz"),
                [other[0], index_record("linux-virt", VERSION, "aarch64", len(apk), control)])
    write_index(os.path.join(mirror, "badline", rel, "APKINDEX.tar.gz"),
                [other[0], virt.replace("S:", "X\nS:", 1)])
    write_index(os.path.join(mirror, "badname", rel, "APKINDEX.tar.gz"),
                [index_record("linux-virt", "../../escape", "x86_64", len(apk), control)])
    plus = os.path.join(mirror, "plus", rel)
    write_index(os.path.join(plus, "APKINDEX.tar.gz"),
                [index_record("linux-virt", PLUS_VERSION, "x86_64", len(apk), control)])
    os.symlink(os.path.relpath(os.path.join(good, apk_name), plus),
               os.path.join(plus, "linux-virt-%s.apk" % PLUS_VERSION))

    expect = {
        "format": FORMAT,
        "version": VERSION,
        "plus_version": PLUS_VERSION,
        "apk": apk_name,
        "apk_size": len(apk),
        "tar_size": len(signature) + len(control) + len(data),
        "kver": kver,
        "modules": nmodules,
        "debian_root": os.path.join(cache, "mirror", "debian"),
    }
    with open(os.path.join(work, "expect.json"), "w") as f:
        json.dump(expect, f, indent=2)
    shutil.rmtree(os.path.join(cache, "mirror"), ignore_errors=True)
    os.rename(work, os.path.join(cache, "mirror"))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    cache = os.path.abspath(sys.argv[1])
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(os.path.join(cache, "mirror", "expect.json")) as f:
                ready = json.load(f).get("format") == FORMAT
        except (OSError, ValueError):
            ready = False
        if not ready:
            build(cache)
    print(os.path.join(cache, "mirror"))


if __name__ == "__main__":
    main()
