"""The fixture's images: layers made with umoci and crafted with tarfile,
pushed to the registry with skopeo in several manifest forms, and unpacked
with umoci for comparison.

Roles (the repository each is pushed to, tag v1):
  oci     test/oci      OCI manifest, three gzip layers (two crafted, one
                        made by umoci insert), a full runtime configuration
  docker  test/docker   the same image as Docker v2 schema 2
  plain   test/plain    the same image with layers stored as plain tar: the
                        first under the plain tar media type, the second
                        gzip bytes under the plain tar media type, the third
                        gzip as usual
  index   test/index    OCI index of linux/arm64 (first) and linux/amd64
  list    test/list     the same pair as a Docker manifest list

Hostile images (listed under "hostile", repository test/hostile-ROLE, tag
v1), each of gzip layers crafted with tarfile and no unpacked tree:
  deep        one file under 16,000 levels, its name 64 KiB long
  deep-legal  one file under 2,000 levels of one-letter names, within the
              4095 bytes a Linux path may have
  deep-wide   32 such files, each below a top directory of its own
  underlink   entries below symbolic links, within one layer and across two
  underfile   an entry below a regular file
  loop        an entry below two links that name each other
"""

import gzip
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import tarfile

MTIME = 1700000000


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def _add(t, name, kind="file", data=b"", mode=None, uid=0, gid=0, target=""):
    info = tarfile.TarInfo(name)
    info.mtime = MTIME
    info.uid, info.gid = uid, gid
    info.uname = info.gname = ""
    if kind == "dir":
        info.type = tarfile.DIRTYPE
        info.mode = 0o755 if mode is None else mode
        t.addfile(info)
    elif kind == "symlink":
        info.type = tarfile.SYMTYPE
        info.linkname = target
        info.mode = 0o777
        t.addfile(info)
    elif kind == "hardlink":
        info.type = tarfile.LNKTYPE
        info.linkname = target
        info.mode = 0o644 if mode is None else mode
        t.addfile(info)
    else:
        info.size = len(data)
        info.mode = 0o644 if mode is None else mode
        t.addfile(info, io.BytesIO(data))


def _pseudo_random(n, seed):
    return random.Random(seed).randbytes(n)


LONG_DIR = "long/" + "d" * 120
GNU_LONG = "gnu/" + "n" * 140 + ".txt"


def layer_one(path):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        _add(t, "etc", "dir")
        _add(t, "etc/hostname", data=b"fixture-one\n")
        _add(t, "data", "dir", mode=0o750, uid=1000, gid=1000)
        _add(t, "data/keep.txt", data=b"keep\n", uid=1000, gid=1000)
        _add(t, "data/gone.txt", data=b"gone\n")
        _add(t, "data/old", "dir")
        _add(t, "data/old/a.txt", data=b"a\n")
        _add(t, "data/hard", "hardlink", target="data/keep.txt", uid=1000, gid=1000)
        _add(t, "opaque", "dir")
        _add(t, "opaque/x", data=b"x\n")
        _add(t, "opaque/sub", "dir", mode=0o700)
        _add(t, "opaque/sub/y", data=b"y\n")
        _add(t, "bin", "dir")
        _add(t, "bin/tool", data=b"#!/bin/sh\necho tool\n", mode=0o755)
        _add(t, "bin/link", "symlink", target="tool")
        _add(t, "bin/suid", data=b"suid\n", mode=0o4755)
        _add(t, "abs", "symlink", target="/etc/hostname")
        _add(t, "dangling", "symlink", target="../nowhere/at/all")
        _add(t, "secret", data=b"secret\n", mode=0o600, uid=123, gid=456)
        _add(t, "empty", data=b"")
        _add(t, "big.bin", data=_pseudo_random((1 << 20) + 123, 1))
        _add(t, "caf\u00e9 file.txt", data=b"utf-8 name\n")
        _add(t, LONG_DIR, "dir")
        _add(t, LONG_DIR + "/file-with-a-long-path.txt", data=b"pax path\n")
        _add(t, "deep/a/b/c/d/e/f/g/h/leaf", data=b"leaf\n")


def layer_two(path):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as t:
        _add(t, "etc/hostname", data=b"fixture-two\n", mode=0o640)
        _add(t, "data/.wh.gone.txt")
        _add(t, "opaque", "dir", mode=0o711)
        _add(t, "opaque/.wh..wh..opq")
        _add(t, "opaque/new", data=b"new\n")
        _add(t, "data/old", data=b"a file where a directory was\n")
        _add(t, "data/two.txt", data=b"two\n")
        _add(t, "data/two-hard", "hardlink", target="data/two.txt")
        _add(t, GNU_LONG, data=b"gnu long name\n")
        _add(t, "implicit/parent/file.txt", data=b"no parent entries\n")


def arch_layer(path, arch):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        _add(t, "etc", "dir")
        _add(t, "etc/arch", data=(arch + "\n").encode())
        _add(t, "bin", "dir")
        _add(t, "bin/only-" + arch, data=_pseudo_random(4096, arch), mode=0o755)


def _insert_tree(path):
    os.makedirs(os.path.join(path, "doc"))
    with open(os.path.join(path, "doc", "README"), "w") as f:
        f.write("inserted by umoci\n")
    with open(os.path.join(path, "numbers"), "w") as f:
        f.write("".join("%d\n" % i for i in range(5000)))
    os.chmod(os.path.join(path, "numbers"), 0o664)


def _blob_path(layout, digest):
    return os.path.join(layout, "blobs", *digest.split(":", 1))


def _write_blob(layout, data):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    with open(_blob_path(layout, digest), "wb") as f:
        f.write(data)
    return digest


def _read_json(layout, digest):
    with open(_blob_path(layout, digest), "rb") as f:
        return json.load(f)


def _tag_descriptor(layout, tag):
    with open(os.path.join(layout, "index.json")) as f:
        for m in json.load(f)["manifests"]:
            if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == tag:
                return m
    raise KeyError(tag)


def _add_tag(layout, tag, desc):
    p = os.path.join(layout, "index.json")
    with open(p) as f:
        idx = json.load(f)
    d = dict(desc)
    d["annotations"] = {"org.opencontainers.image.ref.name": tag}
    idx["manifests"].append(d)
    with open(p, "w") as f:
        json.dump(idx, f)


def _plain_variant(layout, src_tag, tag):
    """The image of src_tag with its first layer stored plain and its second
    gzip-compressed under the plain media type."""
    src = _tag_descriptor(layout, src_tag)
    m = _read_json(layout, src["digest"])
    plain = "application/vnd.oci.image.layer.v1.tar"
    with open(_blob_path(layout, m["layers"][0]["digest"]), "rb") as f:
        raw = gzip.decompress(f.read())
    m["layers"][0] = {"mediaType": plain, "digest": _write_blob(layout, raw), "size": len(raw)}
    m["layers"][1] = dict(m["layers"][1], mediaType=plain)
    data = json.dumps(m).encode()
    _add_tag(layout, tag, {"mediaType": src["mediaType"], "digest": _write_blob(layout, data),
                           "size": len(data)})


def _index(layout, tags, tag):
    manifests = []
    for arch_tag, arch in tags:
        d = _tag_descriptor(layout, arch_tag)
        manifests.append({"mediaType": d["mediaType"], "digest": d["digest"], "size": d["size"],
                          "platform": {"architecture": arch, "os": "linux"}})
    data = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
                       "manifests": manifests}).encode()
    _add_tag(layout, tag, {"mediaType": "application/vnd.oci.image.index.v1+json",
                           "digest": _write_blob(layout, data), "size": len(data)})


def _crafted(layout, tag, layers):
    """An image of the given layers (lists of _add arguments), written by
    hand: umoci would read the layers it adds."""
    descs, diff_ids = [], []
    for entries in layers:
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
            for e in entries:
                _add(t, *e[:2], **(e[2] if len(e) > 2 else {}))
        raw = buf.getvalue()
        gz = gzip.compress(raw, mtime=0)
        descs.append({"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                      "digest": _write_blob(layout, gz), "size": len(gz)})
        diff_ids.append("sha256:" + hashlib.sha256(raw).hexdigest())
    config = json.dumps({"architecture": "amd64", "os": "linux", "config": {},
                         "rootfs": {"type": "layers", "diff_ids": diff_ids}}).encode()
    m = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
         "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                    "digest": _write_blob(layout, config), "size": len(config)},
         "layers": descs}
    data = json.dumps(m).encode()
    _add_tag(layout, tag, {"mediaType": m["mediaType"], "digest": _write_blob(layout, data), "size": len(data)})


HOSTILE = {
    "deep": [[("dir/" * 16000 + "f", "file", {"data": b"deep\n"})]],
    "deep-legal": [[("a/" * 2000 + "f", "file", {"data": b"legal\n"})]],
    "deep-wide": [[("b%d/" % i + "a/" * 2000 + "f", "file", {"data": b"wide\n"}) for i in range(32)]],
    "underlink": [
        [("lnk", "symlink", {"target": "/tmp"}),
         ("lnk/x", "file", {"data": b"x\n"}),
         ("etc", "dir"),
         ("up", "symlink", {"target": "../../../etc"}),
         ("up/hostname", "file", {"data": b"host\n"})],
        [("lnk/y", "file", {"data": b"y\n"}),
         ("up/sub", "dir"),
         ("up/sub/z", "file", {"data": b"z\n"})],
    ],
    "underfile": [[("f", "file", {"data": b"f\n"}), ("f/x", "file", {"data": b"x\n"})]],
    "loop": [[("a", "symlink", {"target": "b"}), ("b", "symlink", {"target": "a"}),
              ("a/x", "file", {"data": b"x\n"})]],
}


def build(work):
    """Builds the OCI layout in work/layout and the unpacked trees in
    work/unpacked/{base,amd64,arm64}/rootfs."""
    layout = os.path.join(work, "layout")
    src = os.path.join(work, "src")
    os.makedirs(src)
    run("umoci", "init", "--layout", layout)

    img = layout + ":base"
    run("umoci", "new", "--image", img)
    layer_one(os.path.join(src, "one.tar"))
    layer_two(os.path.join(src, "two.tar"))
    run("umoci", "raw", "add-layer", "--image", img, os.path.join(src, "one.tar"))
    run("umoci", "raw", "add-layer", "--image", img, os.path.join(src, "two.tar"))
    _insert_tree(os.path.join(src, "tree"))
    run("umoci", "insert", "--image", img, os.path.join(src, "tree"), "/usr/share/fixture")
    run("umoci", "config", "--image", img,
        "--config.env", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "--config.env", "FIXTURE=1",
        "--config.entrypoint", "/bin/tool", "--config.cmd", "--flag", "--config.cmd", "x y",
        "--config.workingdir", "/data", "--config.user", "1000:1000",
        "--config.label", "org.example.role=fixture", "--config.label", "a=b",
        "--architecture", "amd64", "--os", "linux")

    for arch in ("amd64", "arm64"):
        tag = layout + ":" + arch
        run("umoci", "new", "--image", tag)
        arch_layer(os.path.join(src, arch + ".tar"), arch)
        run("umoci", "raw", "add-layer", "--image", tag, os.path.join(src, arch + ".tar"))
        run("umoci", "config", "--image", tag, "--architecture", arch, "--os", "linux",
            "--config.env", "ARCH=" + arch)

    for tag in ("base", "amd64", "arm64"):
        run("umoci", "unpack", "--image", layout + ":" + tag, os.path.join(work, "unpacked", tag))

    # Hand-made documents last: umoci walks every tag of the layout.
    _plain_variant(layout, "base", "plain")
    _index(layout, [("arm64", "arm64"), ("amd64", "amd64")], "multi")
    for role, layers in HOSTILE.items():
        _crafted(layout, "hostile-" + role, layers)
    shutil.rmtree(src)
    return layout


PUSHES = [
    # role, layout tag, repository, extra skopeo flags
    ("oci", "base", "test/oci", []),
    ("docker", "base", "test/docker", ["--format", "v2s2"]),
    ("plain", "plain", "test/plain", ["--preserve-digests"]),
    ("index", "multi", "test/index", ["--all"]),
    ("list", "multi", "test/list", ["--all", "--format", "v2s2"]),
]

UNPACKED = {"oci": "base", "docker": "base", "plain": "base", "index": "amd64", "list": "amd64"}


def push(layout, registry, certdir, work):
    """Pushes every role; returns role -> manifest digest of the tag."""
    digests = {}
    for role, tag, repo, flags in PUSHES:
        dfile = os.path.join(work, "digest-" + role)
        run("skopeo", "--insecure-policy", "copy", "--quiet", "--dest-cert-dir", certdir,
            "--digestfile", dfile, *flags, "oci:%s:%s" % (layout, tag),
            "docker://%s/%s:v1" % (registry, repo))
        with open(dfile) as f:
            digests[role] = f.read().strip()
        os.remove(dfile)
    for role in HOSTILE:
        run("skopeo", "--insecure-policy", "copy", "--quiet", "--dest-cert-dir", certdir,
            "--preserve-digests", "oci:%s:hostile-%s" % (layout, role),
            "docker://%s/test/hostile-%s:v1" % (registry, role))
    return digests
