#!/usr/bin/env python3
"""Prints the path of a Debian kernel image (vmlinuz) for the boot tests.

    vmlinuz.py cloud|generic [CACHE_DIR]

The package comes from `apt-get download` into CACHE_DIR, beside the one the
kernel mirror is built from ("cloud": linux-image-cloud-amd64, shared with
make_mirror.py; "generic": linux-image-amd64, in deb-generic/), and only its
vmlinuz is unpacked, to CACHE_DIR/vmlinuz/. Nothing is installed. CACHE_DIR
defaults to the kernel tests' cache, qzvm-test/kernel in the user's cache.
"""

import fcntl
import io
import os
import subprocess
import sys
import tarfile

import make_mirror

FLAVOURS = {
    "cloud": ("deb", "linux-image-cloud-amd64", "cloud-amd64"),
    "generic": ("deb-generic", "linux-image-amd64", "amd64"),
}


def unpack_vmlinuz(deb, out_dir):
    name = os.path.basename(deb)[:-len(".deb")]
    out = os.path.join(out_dir, name)
    if os.path.exists(out):
        return out
    os.makedirs(out_dir, exist_ok=True)
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        for member in t.getmembers():
            if member.isfile() and os.path.basename(member.name).startswith("vmlinuz-"):
                tmp = out + ".tmp"
                with open(tmp, "wb") as f:
                    f.write(t.extractfile(member).read())
                os.rename(tmp, out)
                return out
    raise SystemExit("vmlinuz: no vmlinuz in " + deb)


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in FLAVOURS:
        raise SystemExit(__doc__)
    sub, meta, flavour = FLAVOURS[sys.argv[1]]
    if len(sys.argv) == 3:
        cache = os.path.abspath(sys.argv[2])
    else:
        user = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        cache = os.path.join(user, "qzvm-test", "kernel")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        deb = make_mirror.fetch_deb(os.path.join(cache, sub), meta, flavour)
        print(unpack_vmlinuz(deb, os.path.join(cache, "vmlinuz")))


if __name__ == "__main__":
    main()
