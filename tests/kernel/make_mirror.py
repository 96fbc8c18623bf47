#!/usr/bin/env python3
"""Builds a package mirror laid out as Alpine Linux's for the kernel tests.

    make_mirror.py CACHE_DIR

Its kernel comes from Debian's cloud kernel package (linux-image-cloud-amd64),
fetched with `apt-get download` into CACHE_DIR when it is not there yet: the
vmlinuz becomes boot/vmlinuz-virt, the modules are gzipped to .ko.gz and a
modules.dep made by depmod is renamed to match, so that tests plan modules on
a real kernel's dependency graph.

Written once into CACHE_DIR/mirror-FORMAT (kept between runs; each format of
this builder has its own), whose path it prints on standard output. There,
debian/ holds the Debian package's files, keys/ the public key the indexes
and packages are signed with (made here, in the distribution's format: an
RSA signature over the signed gzip member, in a ".SIGN.RSA." tar entry led by
a PAX header), and trees/ the mirror, each tree below it a mirror base:

    <tree>/latest-stable/main/x86_64/APKINDEX.tar.gz
    <tree>/latest-stable/main/x86_64/linux-virt-<version>.apk

Trees: "good" (the package), "badarch" (its record names aarch64),
"badline" (a one-character line in the index), "badname" (a version that
climbs out of the package directory), "plus" (a version holding "+"),
"rsa256" (the index signed over SHA-256); refused ones: "nosig" (no
signature member), "badsig" (good's signature on other records), "unknownkey"
(signed by a key not in keys/), "sizeup" and "sizedown" (a record one byte
longer or shorter than the package), "baddata" (other files under the true
control member), "badctrl" (other files and a control member of their own),
"sighides" and "sigconfig" (a signature member that also holds a modules.dep
and a module, or a kernel configuration), "twolead" (a second member between
the signature and the control member); and "real" (the distribution's own
signed index and packages, from internal/kernel/alpine/testdata). expect.json
beside them describes what tests should find.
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

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

FORMAT = 4
MTIME = 1700000000
VERSION = "6.1.194-r0"
PLUS_VERSION = "6.1.194+fixture-r0"
KEY_NAME = "qzvm-fixture@example.invalid-00000001.rsa.pub"
UNKNOWN_KEY_NAME = "qzvm-fixture@example.invalid-00000002.rsa.pub"
REAL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal", "kernel", "alpine",
                        "testdata", "v3.19.1-iso-x86_64")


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


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def signature_tar(key, name, signed, sha256=False):
    """The tar of a signature over the raw bytes of the members after it, as
    the distribution's signing tool writes it: a PAX header, then the entry,
    and no end blocks."""
    sig = key.sign(signed, padding.PKCS1v15(), hashes.SHA256() if sha256 else hashes.SHA1())
    info = tarfile.TarInfo((".SIGN.RSA256." if sha256 else ".SIGN.RSA.") + name)
    info.mtime = MTIME
    info.mode = 0o644
    info.uname = info.gname = "root"
    info.size = len(sig)
    info.pax_headers = {"mtime": "%d.149326535" % MTIME, "atime": "0", "ctime": "0"}
    out = info.tobuf(tarfile.PAX_FORMAT, "utf-8", "strict") + sig
    out += b"\0" * (-len(sig) % 512)
    return out


def signature_member(key, name, signed, sha256=False):
    """The gzip member of that signature."""
    return gz(signature_tar(key, name, signed, sha256))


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


def index_member(records):
    text = "".join(records).encode()
    return gz(tar_entry("DESCRIPTION", b"v3.99.0-fixture\n", pax=False) +
              tar_entry("APKINDEX", text, pax=False) + END_BLOCKS)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_index(path, records, key, name=KEY_NAME, sha256=False):
    member = index_member(records)
    write_file(path, signature_member(key, name, member, sha256) + member)


def control_and_data(files_tar):
    """The control member describing a package's files, and their member."""
    data_gz = gz(files_tar)
    control = gz(tar_entry(".PKGINFO", pkginfo("linux-virt", VERSION, "x86_64", len(files_tar),
                                               hashlib.sha256(data_gz).hexdigest()).encode(), pax=False))
    return control, data_gz


def package(key, files_tar):
    """A package: signature, control and data members; also its control
    member."""
    control, data_gz = control_and_data(files_tar)
    return signature_member(key, KEY_NAME, control) + control + data_gz, control


def fake_files(text):
    return tar_entry("boot/") + tar_entry("boot/vmlinuz-virt", text) + END_BLOCKS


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
    key, unknown = new_key(), new_key()
    keys = os.path.join(work, "keys")
    write_file(os.path.join(keys, KEY_NAME), public_pem(key))
    apk, control = package(key, data)

    mirror = os.path.join(work, "trees")
    rel = os.path.join("latest-stable", "main", "x86_64")
    apk_name = "linux-virt-%s.apk" % VERSION
    other = [index_record("alpine-base", "3.99.0-r0", "x86_64", 1000, b"base"),
             index_record("linux-lts", VERSION, "x86_64", 9000, b"lts")]
    virt = index_record("linux-virt", VERSION, "x86_64", len(apk), control)
    records = [other[0], virt, other[1]]

    def tree(name, *parts):
        return os.path.join(mirror, name, rel, *parts)

    def link_package(name, file=apk_name):
        os.symlink(os.path.relpath(tree("good", apk_name), tree(name)), tree(name, file))

    write_index(tree("good", "APKINDEX.tar.gz"), records, key)
    write_file(tree("good", apk_name), apk)
    write_index(tree("badarch", "APKINDEX.tar.gz"),
                [other[0], index_record("linux-virt", VERSION, "aarch64", len(apk), control)], key)
    write_index(tree("badline", "APKINDEX.tar.gz"), [other[0], virt.replace("S:", "X\nS:", 1)], key)
    write_index(tree("badname", "APKINDEX.tar.gz"),
                [index_record("linux-virt", "../../escape", "x86_64", len(apk), control)], key)
    write_index(tree("plus", "APKINDEX.tar.gz"),
                [index_record("linux-virt", PLUS_VERSION, "x86_64", len(apk), control)], key)
    link_package("plus", "linux-virt-%s.apk" % PLUS_VERSION)
    write_index(tree("rsa256", "APKINDEX.tar.gz"), records, key, sha256=True)
    link_package("rsa256")

    # Refused: the index.
    write_file(tree("nosig", "APKINDEX.tar.gz"), index_member(records))
    link_package("nosig")
    forged = index_member([other[0], index_record("linux-virt", VERSION, "x86_64", len(apk) + 7, control)])
    write_file(tree("badsig", "APKINDEX.tar.gz"),
               signature_member(key, KEY_NAME, index_member(records)) + forged)
    link_package("badsig")
    write_index(tree("unknownkey", "APKINDEX.tar.gz"), records, unknown, UNKNOWN_KEY_NAME)
    link_package("unknownkey")
    # Refused: the package.
    for name, size in (("sizeup", len(apk) + 1), ("sizedown", len(apk) - 1)):
        write_index(tree(name, "APKINDEX.tar.gz"),
                    [index_record("linux-virt", VERSION, "x86_64", size, control)], key)
        link_package(name)
    other_files = fake_files(b"not the kernel the index names\n")
    # The true control member over other files: only its datahash tells.
    bad_data = signature_member(key, KEY_NAME, control) + control + gz(other_files)
    write_index(tree("baddata", "APKINDEX.tar.gz"),
                [index_record("linux-virt", VERSION, "x86_64", len(bad_data), control)], key)
    write_file(tree("baddata", apk_name), bad_data)
    # Other files with a control member that describes them: the index's
    # checksum tells.
    bad_ctrl, _ = package(key, other_files)
    write_index(tree("badctrl", "APKINDEX.tar.gz"),
                [index_record("linux-virt", VERSION, "x86_64", len(bad_ctrl), control)], key)
    write_file(tree("badctrl", apk_name), bad_ctrl)
    # Files before the control member, where neither the index's checksum nor
    # the control's datahash reaches; the true signature still leads.
    small_control, small_data = control_and_data(other_files)
    hidden_modules = (tar_entry("a/modules.dep", b"kernel/foo.ko.gz:\n") +
                      tar_entry("a/kernel/foo.ko.gz", gz(b"not a module the index names\n")))
    true_signature = signature_tar(key, KEY_NAME, small_control)
    leads = {
        "sighides": [gz(true_signature + hidden_modules)],
        "sigconfig": [gz(true_signature + tar_entry("boot/config-0", b"CONFIG_VIRTIO_FS=y\n"))],
        "twolead": [gz(true_signature), gz(hidden_modules)],
    }
    for name, members in leads.items():
        hostile = b"".join(members) + small_control + small_data
        write_index(tree(name, "APKINDEX.tar.gz"),
                    [index_record("linux-virt", VERSION, "x86_64", len(hostile), small_control)], key)
        write_file(tree(name, apk_name), hostile)

    # The distribution's own files, as they were published.
    real_packages = []
    for name in sorted(os.listdir(REAL_DIR)):
        with open(os.path.join(REAL_DIR, name), "rb") as f:
            write_file(tree("real", name), f.read())
        m = re.match(r"(.+)-([^-]+-r[0-9]+)\.apk$", name)
        if m:
            real_packages.append({"name": m.group(1), "version": m.group(2)})

    expect = {
        "format": FORMAT,
        "version": VERSION,
        "plus_version": PLUS_VERSION,
        "apk": apk_name,
        "apk_size": len(apk),
        "tar_size": len(gzip.decompress(control)) + len(data),
        "kver": kver,
        "modules": nmodules,
        "debian_root": os.path.join(cache, "mirror-%d" % FORMAT, "debian"),
        "keys_dir": os.path.join(cache, "mirror-%d" % FORMAT, "keys"),
        "baddata_size": len(bad_data),
        "badctrl_size": len(bad_ctrl),
        "real_packages": real_packages,
    }
    with open(os.path.join(work, "expect.json"), "w") as f:
        json.dump(expect, f, indent=2)
    done = os.path.join(cache, "mirror-%d" % FORMAT)
    shutil.rmtree(done, ignore_errors=True)
    os.rename(work, done)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    cache = os.path.abspath(sys.argv[1])
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(os.path.join(cache, "mirror-%d" % FORMAT, "expect.json")) as f:
                ready = json.load(f).get("format") == FORMAT
        except (OSError, ValueError):
            ready = False
        if not ready:
            build(cache)
    print(os.path.join(cache, "mirror-%d" % FORMAT))


if __name__ == "__main__":
    main()
