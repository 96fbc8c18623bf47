#!/usr/bin/env python3
"""A loopback image registry for the image store's tests and benchmark.

    fixture.py [--no-images] [--direct-blobs] [--host NAME]

Starts, in a fresh temporary directory: a test CA and certificates; the
token service (https://127.0.0.1:T/token); the blob host
(https://127.0.0.2:B), which serves blobs that the registry redirects to it
and logs any Authorization header it sees; the distribution registry
(https://127.0.0.1:R, token auth, storage redirect middleware pointing at the
blob host); and a control server (http://127.0.0.1:C). Then it builds and
pushes the images of images.py, writes one JSON line describing all of it to
standard output, and serves until standard input closes or it is sent
SIGTERM or SIGINT, when it stops the registry and removes the directory.
--no-images starts the servers only; --direct-blobs leaves out the redirect,
so the registry serves blobs itself (for benchmarks). --host names the
registry, token service and blob host by NAME (a name of 127.0.0.1) in the
addresses it hands out, for clients that match certificates by DNS name only
(WinHTTP under wine); the blob host then listens on 127.0.0.1 too.

A missing peer program or module gives the line {"skip": REASON} and exit
status 0 without starting anything.

Control requests (plain HTTP GET on the control server; each answers 200
"ok" unless it says otherwise):
  /reset                     forget every fault, token mode and tampering,
                             and empty the three logs
  /blob-fault?digest=D&kind=K[&code=N][&count=N]
                             K "corrupt" flips a byte of the blob's body, K
                             "status" answers code N (default 500) from the
                             blob host, K "stall" sends half the body,
                             then nothing for N seconds, then closes; for
                             count requests (default all)
  /token-mode?mode=M[&code=N][&count=N]
                             see services.TokenHandler
  /tamper?digest=D           rewrites the stored manifest D (adds an
                             annotation), so the registry serves bytes that
                             no longer hash to D
  /registry-requests         the registry's access log since the last reset
                             as JSON lines {"method", "uri", "status"},
                             complete up to this call
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import http.server

HERE = os.path.dirname(os.path.abspath(__file__))
BLOB_HOST = "127.0.0.2"


def missing_peer():
    if os.geteuid() != 0:
        return "needs root: umoci unpack keeps owners only as root"
    for prog in ("docker-registry", "skopeo", "umoci"):
        if shutil.which(prog) is None:
            return "%s is not installed" % prog
    try:
        import cryptography  # noqa: F401
    except ImportError:
        return "python3-cryptography is not installed"
    try:
        s = socket.socket()
        s.bind((BLOB_HOST, 0))
        s.close()
    except OSError as e:
        return "cannot bind %s: %s" % (BLOB_HOST, e)
    return None


def die_with_parent():
    # A fixture killed outright must not leave the registry running.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


REDIRECT = """middleware:
  storage:
    - name: redirect
      options:
        baseurl: https://{blobhost}
"""

REGISTRY_CONFIG = """version: 0.1
log:
  level: warn
  formatter: text
storage:
  filesystem:
    rootdirectory: {storage}
  delete:
    enabled: true
  maintenance:
    uploadpurging:
      enabled: false
{middleware}http:
  addr: 127.0.0.1:{port}
  tls:
    certificate: {dir}/server.crt
    key: {dir}/server.key
auth:
  token:
    realm: https://{host}:{token_port}/token
    service: {service}
    issuer: {issuer}
    rootcertbundle: {dir}/ca.crt
"""

ACCESS_LINE = re.compile(r'"(\S+) (\S+) [^"]*" (\d{3}) ')


class Fixture:
    def __init__(self):
        import services
        import images
        self.services, self.images = services, images
        self.dir = tempfile.mkdtemp(prefix="qzvm-registry-")
        self.registry = None
        self.tampered = {}

    def start(self, with_images, redirect, host):
        svc = self.services
        d = self.dir
        certs = os.path.join(d, "certs")
        os.makedirs(certs)
        key, cert_der = svc.make_certs(certs, sorted({"127.0.0.1", BLOB_HOST, "localhost", host}))
        tls = svc.tls_context(certs)
        storage = os.path.join(d, "storage")
        os.makedirs(storage)

        self.token = svc.TokenState(os.path.join(d, "token.log"), key, cert_der)
        token_port = svc.serve("127.0.0.1", svc.TokenHandler, self.token, tls)
        self.blobs = svc.BlobState(os.path.join(d, "blobhost.log"), storage)
        blob_ip, blob_name = (BLOB_HOST, BLOB_HOST) if host == "127.0.0.1" else ("127.0.0.1", host)
        blob_port = svc.serve(blob_ip, svc.BlobHandler, self.blobs, tls)

        self.port = free_port()
        self.address = "%s:%d" % (host, self.port)
        config = os.path.join(d, "registry.yml")
        with open(config, "w") as f:
            middleware = REDIRECT.format(blobhost="%s:%d" % (blob_name, blob_port)) if redirect else ""
            f.write(REGISTRY_CONFIG.format(storage=storage, middleware=middleware, port=self.port, dir=certs, host=host,
                                           token_port=token_port, service=svc.SERVICE, issuer=svc.ISSUER))
        self.registry_log = os.path.join(d, "registry.log")
        self.registry_err = os.path.join(d, "registry.err")
        # The access log (one line per request) goes to standard output.
        with open(self.registry_log, "ab") as out, open(self.registry_err, "ab") as err:
            self.registry = subprocess.Popen(["docker-registry", "serve", config], stdout=out,
                                             stderr=err, stdin=subprocess.DEVNULL,
                                             preexec_fn=die_with_parent)
        self.wait_listening()
        # skopeo reads every key in a certificate directory as a client key.
        trust = os.path.join(d, "trust")
        os.makedirs(trust)
        shutil.copy(os.path.join(certs, "ca.crt"), trust)

        info = {
            "registry": self.address,
            "blob_host": "%s:%d" % (blob_name, blob_port),
            "token_url": "https://%s:%d/token" % (host, token_port),
            "service": svc.SERVICE,
            "ca_bundle": os.path.join(certs, "ca.crt"),
            "cert_dir": trust,
            "registry_log": self.registry_log,
            "token_log": self.token.log.path,
            "blob_host_log": self.blobs.log.path,
            "dir": d,
            "images": {},
        }
        if with_images:
            layout = self.images.build(os.path.join(d, "build"))
            digests = self.images.push(layout, self.address, trust, d)
            for role, _tag, repo, _flags in self.images.PUSHES:
                info["images"][role] = {
                    "ref": "%s/%s:v1" % (self.address, repo),
                    "digest": digests[role],
                    "unpacked": os.path.join(d, "build", "unpacked", self.images.UNPACKED[role], "rootfs"),
                }
            self.describe(info["images"])
            info["hostile"] = {role: "%s/test/hostile-%s:v1" % (self.address, role) for role in self.images.HOSTILE}
        self.reset()
        ctl = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
        ctl.fixture = self
        threading.Thread(target=ctl.serve_forever, daemon=True).start()
        info["control"] = "http://127.0.0.1:%d" % ctl.server_address[1]
        return info

    def wait_listening(self):
        deadline = time.time() + 60  # a hang detector
        while time.time() < deadline:
            if self.registry.poll() is not None:
                raise RuntimeError("docker-registry exited: " + open(self.registry_err).read()[-2000:])
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("docker-registry did not listen on " + self.address)

    def storage_blob(self, digest):
        algo, hexpart = digest.split(":", 1)
        return os.path.join(self.blobs.storage, "docker/registry/v2/blobs", algo, hexpart[:2], hexpart,
                            "data")

    def manifest(self, digest):
        with open(self.storage_blob(digest), "rb") as f:
            return json.load(f)

    def describe(self, roles):
        """Adds config and layer digests, and for lists the platform
        manifests, read from the registry's own storage."""
        for role, r in roles.items():
            m = self.manifest(r["digest"])
            if "manifests" in m:
                r["platforms"] = {}
                for e in m["manifests"]:
                    p = e["platform"]["architecture"]
                    r["platforms"][p] = e["digest"]
                    if p == "amd64":
                        m = self.manifest(e["digest"])
            r["config"] = m["config"]["digest"]
            r["layers"] = [l["digest"] for l in m["layers"]]

    def tamper(self, digest):
        path = self.storage_blob(digest)
        with open(path, "rb") as f:
            orig = f.read()
        doc = json.loads(orig)
        doc.setdefault("annotations", {})["org.example.tampered"] = "yes"
        self.tampered.setdefault(path, orig)
        with open(path, "wb") as f:
            f.write(json.dumps(doc).encode())

    def reset(self):
        self.blobs.faults.clear()
        self.token.modes.clear()
        for path, orig in self.tampered.items():
            with open(path, "wb") as f:
                f.write(orig)
        self.tampered.clear()
        self.token.log.clear()
        self.blobs.log.clear()
        open(self.registry_log, "w").close()

    def registry_requests(self):
        """Sends a marker request and waits for its access-log line, so every
        request answered before this call is in the result."""
        marker = "/v2/_qzvm_sync/tags/list?n=%d" % time.monotonic_ns()
        ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "certs", "ca.crt"))
        with socket.create_connection(("127.0.0.1", self.port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
                           (marker, self.address)).encode())
                while s.recv(65536):
                    pass
        deadline = time.time() + 60  # a hang detector
        while time.time() < deadline:
            with open(self.registry_log) as f:
                lines = f.read().splitlines()
            out = []
            for line in lines:
                m = ACCESS_LINE.search(line)
                if not m:
                    continue
                if m.group(2) == marker:
                    return out
                if not m.group(2).startswith("/v2/_qzvm_sync/"):
                    out.append({"method": m.group(1), "uri": m.group(2), "status": int(m.group(3))})
            time.sleep(0.01)
        raise RuntimeError("registry access log has no line for " + marker)

    def stop(self):
        if self.registry is not None and self.registry.poll() is None:
            self.registry.terminate()
            try:
                self.registry.wait(10)
            except subprocess.TimeoutExpired:
                self.registry.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        fx = self.server.fixture
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        count = int(q.get("count", "-1"))
        body = "ok"
        try:
            if url.path == "/reset":
                fx.reset()
            elif url.path == "/blob-fault":
                fx.blobs.faults.arm(q["digest"], (q["kind"], int(q.get("code", "500"))), count)
            elif url.path == "/token-mode":
                fx.token.modes.arm("mode", (q["mode"], int(q.get("code", "500"))), count)
            elif url.path == "/tamper":
                fx.tamper(q["digest"])
            elif url.path == "/registry-requests":
                body = "".join(json.dumps(r, sort_keys=True) + "\n" for r in fx.registry_requests())
            else:
                self.answer(404, "unknown control " + url.path)
                return
        except (KeyError, ValueError, OSError, RuntimeError) as e:
            self.answer(400, "%s: %r" % (url.path, e))
            return
        self.answer(200, body)

    def answer(self, code, text):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)


def main():
    args = sys.argv[1:]
    with_images = "--no-images" not in args
    redirect = "--direct-blobs" not in args
    host = args[args.index("--host") + 1] if "--host" in args else "127.0.0.1"
    reason = missing_peer()
    if reason:
        print(json.dumps({"skip": reason}), flush=True)
        return 0
    sys.path.insert(0, HERE)
    sys.dont_write_bytecode = True  # keep the source tree clean
    fx = Fixture()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    try:
        info = fx.start(with_images, redirect, host)
        print(json.dumps(info), flush=True)
        # Standard input closing means the test program is gone.
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        while not stop.wait(0.5):
            pass
    except subprocess.CalledProcessError as e:
        sys.stderr.write("%s failed: %s\n" % (" ".join(e.cmd), (e.stderr or b"").decode(errors="replace")))
        return 1
    finally:
        fx.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
