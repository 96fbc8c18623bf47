"""The fixture's own servers: certificates from a throw-away CA, the token
service the registry's token auth points at, and the blob host the registry's
redirect middleware sends blob GETs to. Both servers log every request as one
JSON line, written before the reply goes out."""

import base64
import datetime
import hashlib
import ipaddress
import json
import os
import shutil
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixture_http  # noqa: E402

SERVICE = "qzvm-fixture-registry"
ISSUER = "qzvm-fixture-token"


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def _write_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_certs(dir, hosts):
    """Writes ca.crt, server.crt/key (valid for hosts: IP addresses or names)
    and token.crt/key (the token signer, no extended key usage so the
    registry's chain check accepts it) into dir. Returns the token key and its
    DER certificate."""
    now = datetime.datetime.utcnow() - datetime.timedelta(minutes=5)
    later = now + datetime.timedelta(days=2)
    # RSA signatures have one length: wine refuses the one ECDSA signature in
    # a hundred or so whose r or s is shorter than the curve's 32 bytes.
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca = (x509.CertificateBuilder()
          .subject_name(_name("qzvm fixture CA")).issuer_name(_name("qzvm fixture CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now).not_valid_after(later)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))

    def leaf(cn, san):
        key = ec.generate_private_key(ec.SECP256R1())
        b = (x509.CertificateBuilder()
             .subject_name(_name(cn)).issuer_name(ca.subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now).not_valid_after(later)
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                            critical=False))
        if san:
            b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
        return key, b.sign(ca_key, hashes.SHA256())

    san = []
    for h in hosts:
        try:
            san.append(x509.IPAddress(ipaddress.ip_address(h)))
        except ValueError:
            san.append(x509.DNSName(h))
    server_key, server = leaf("qzvm fixture server", san)
    token_key, token = leaf("qzvm fixture token signer", None)
    _write_cert(os.path.join(dir, "ca.crt"), ca)
    _write_cert(os.path.join(dir, "server.crt"), server)
    _write_key(os.path.join(dir, "server.key"), server_key)
    _write_cert(os.path.join(dir, "token.crt"), token)
    _write_key(os.path.join(dir, "token.key"), token_key)
    return token_key, token.public_bytes(serialization.Encoding.DER)


def _b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def sign_token(key, cert_der, access):
    """A JWT the registry accepts: ES256, the signer's certificate in x5c."""
    header = {"typ": "JWT", "alg": "ES256", "x5c": [base64.b64encode(cert_der).decode()]}
    now = int(time.time())
    claims = {"iss": ISSUER, "sub": "", "aud": SERVICE, "exp": now + 3600, "nbf": now - 60,
              "iat": now, "jti": _b64url(os.urandom(12)), "access": access}
    signing_input = (_b64url(json.dumps(header).encode()) + "." +
                     _b64url(json.dumps(claims).encode())).encode()
    r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
    sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    return signing_input.decode() + "." + _b64url(sig)


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        open(path, "w").close()

    def write(self, entry):
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def clear(self):
        with self.lock:
            open(self.path, "w").close()


class Faults:
    """Armed faults by key; a fault with a count applies to that many uses."""

    def __init__(self):
        self.lock = threading.Lock()
        self.armed = {}

    def arm(self, key, value, count):
        with self.lock:
            self.armed[key] = [value, count]

    def take(self, key):
        with self.lock:
            f = self.armed.get(key)
            if f is None:
                return None
            if f[1] > 0:
                f[1] -= 1
                if f[1] == 0:
                    del self.armed[key]
            return f[0]

    def clear(self):
        with self.lock:
            self.armed.clear()


_Handler = fixture_http.Handler


class _Server(fixture_http.Server):
    allow_reuse_address = True


def serve(host, handler, state, tls):
    """Starts a threaded server on host and a free port; returns the port."""
    srv = _Server((host, 0), handler)
    srv.state = state
    if tls is not None:
        # The handshake runs on the request's own thread, not the accept loop.
        srv.socket = tls.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def tls_context(dir):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(dir, "server.crt"), os.path.join(dir, "server.key"))
    return ctx


class TokenState:
    def __init__(self, log_path, key, cert_der):
        self.log = Log(log_path)
        self.key = key
        self.cert_der = cert_der
        self.modes = Faults()


class TokenHandler(_Handler):
    """GET /token?service=S&scope=repository:NAME:ACTIONS (scope may repeat).

    Modes, armed through the control server (default "ok"): "ok" grants what
    the scopes ask; "insufficient" signs a token with no access, so the
    registry answers 401 again; "status" answers the armed status code with
    the body "token service failure"; "empty" answers {} and "access_token"
    puts the token in access_token only."""

    def do_GET(self):
        st = self.server.state
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        scopes = query.get("scope", [])
        mode = st.modes.take("mode") or ("ok", 0)
        st.log.write({"path": url.path, "query": url.query, "service": query.get("service", [""])[0],
                      "scope": scopes, "authorization": self.headers.get("Authorization", ""),
                      "mode": mode[0]})
        if url.path != "/token":
            self.reply(404, b"not found")
            return
        if mode[0] == "status":
            self.reply(mode[1], b"token service failure", [("Content-Type", "text/plain")])
            return
        if mode[0] == "empty":
            self.reply(200, b"{}", [("Content-Type", "application/json")])
            return
        access = []
        if mode[0] != "insufficient":
            for s in scopes:
                for one in s.split(" "):
                    parts = one.split(":")
                    if len(parts) >= 3:
                        access.append({"type": parts[0], "name": ":".join(parts[1:-1]),
                                       "actions": [a for a in parts[-1].split(",") if a]})
        tok = sign_token(st.key, st.cert_der, access)
        if mode[0] == "access_token":
            doc = {"access_token": tok}
        else:
            doc = {"token": tok, "access_token": tok}
        doc.update({"expires_in": 3600,
                    "issued_at": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.reply(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])


class BlobState:
    def __init__(self, log_path, storage):
        self.log = Log(log_path)
        self.storage = os.path.realpath(storage)
        self.faults = Faults()


class BlobHandler(_Handler):
    """Serves the registry's storage files at the paths the redirect
    middleware names (/docker/registry/v2/blobs/sha256/XX/HEX/data).

    Faults by digest, armed through the control server: "corrupt" flips one
    byte in the middle of the body; "status" answers the armed code; "stall"
    sends the headers and half the body, then nothing for code seconds."""

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        st = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        parts = path.split("/")
        digest = ""
        if len(parts) >= 3 and parts[-1] == "data":
            digest = parts[-4] + ":" + parts[-2] if len(parts) >= 4 else ""
        fault = st.faults.take(digest) if digest else None
        st.log.write({"method": self.command, "path": path, "digest": digest,
                      "authorization": self.headers.get("Authorization", ""),
                      "fault": fault[0] if fault else ""})
        full = os.path.realpath(os.path.join(st.storage, path.lstrip("/")))
        if not full.startswith(st.storage + os.sep) or not os.path.isfile(full):
            self.reply(404, b"blob not found", head=head)
            return
        if fault and fault[0] == "status":
            self.reply(fault[1], b"blob host failure", head=head)
            return
        headers = [("Content-Type", "application/octet-stream"), ("Docker-Content-Digest", digest)]
        if fault and fault[0] == "stall" and not head:
            size = os.path.getsize(full)
            self.send_response(200)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(full, "rb") as f:
                self.wfile.write(f.read(size // 2))
            self.wfile.flush()
            time.sleep(fault[1])
            # Then the connection ends, the body short.
            self.close_connection = True
            return
        if fault and fault[0] == "corrupt":
            with open(full, "rb") as f:
                body = bytearray(f.read())
            if body:
                body[len(body) // 2] ^= 0xFF
            self.reply(200, bytes(body), headers, head=head)
            return
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(os.path.getsize(full)))
        self.end_headers()
        if not head:
            with open(full, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1 << 20)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return "sha256:" + h.hexdigest()
