#!/usr/bin/env python3
"""Writes the device fuzz targets' seeds: guest sessions in the targets'
operation encoding (see tests/devices/*_fuzz.cc), each a driver's ordinary
work: probe, post a request, notify.

    seeds.py OUT
"""

import os
import struct
import sys

OUT = sys.argv[1]


def write(target, name, data):
    os.makedirs(os.path.join(OUT, target), exist_ok=True)
    with open(os.path.join(OUT, target, name), "wb") as f:
        f.write(data)


def probe(size_log2):
    return bytes([4, 1, size_log2])


def chain(queue, first, bufs):
    """bufs: (offset above the buffer base, length in 64-byte units, flags)."""
    out = bytes([5, queue]) + struct.pack("<H", first) + bytes([len(bufs) - 1])
    for off, units, flags in bufs:
        out += bytes([units & 0x3E]) + struct.pack("<H", off) + bytes([flags])
    return out


def poke(addr, data):
    return bytes([2]) + struct.pack("<HB", addr, len(data)) + data


BUF = 0xB000
# FUSE INIT (opcode 26) then LOOKUP "hello" (opcode 1) on the root.
init = struct.pack("<IIQQIIII", 56, 26, 1, 0, 0, 0, 0, 0) + struct.pack("<IIII", 7, 31, 0, 0)
lookup = struct.pack("<IIQQIIII", 46, 1, 2, 1, 0, 0, 0, 0) + b"hello\0"
write("mmio", "fs-init", bytes([0]) + probe(4) + poke(0x0, b"") + poke(BUF & 0xFFFF, init)
      + chain(1, 0, [(0, 2, 0), (0x200, 8, 2)]))
write("mmio", "fs-lookup", bytes([0]) + probe(4) + poke(BUF & 0xFFFF, init)
      + chain(1, 0, [(0, 2, 0), (0x200, 8, 2)]) + poke((BUF + 0x400) & 0xFFFF, lookup)
      + chain(1, 4, [(0x400, 2, 0), (0x600, 8, 2)]))
# Entropy: one writable buffer.
write("mmio", "rng", bytes([2]) + probe(3) + chain(0, 0, [(0, 4, 2)]))
# Socket: receive buffers, then a connection request to a port nobody serves.
req = struct.pack("<QQIIIHHIII", 3, 2, 1024, 10777, 0, 1, 1, 0, 65536, 0)
write("mmio", "vsock-request", bytes([1]) + probe(3) + chain(0, 0, [(0x800, 4, 2)])
      + poke(BUF & 0xFFFF, req) + chain(1, 2, [(0, 2, 0)]))

# The socket device's own target: a connection's life. Packet operands:
# shape, source-port choice, op, flags, payload length and bytes.
def vs_packet(op, port=0, payload=b"", shape=0):
    return bytes([0, shape, port, op, 0, len(payload)]) + payload


def vs_rx(n):
    return bytes([1, n - 1])


write("vsock", "echo", vs_rx(8) + vs_packet(1) + bytes([3, 7]) + vs_packet(5, 0, b"ping\n")
      + bytes([3, 7, 4]) + vs_packet(6) + vs_packet(7) + vs_packet(4) + bytes([3, 7, 4]))
write("vsock", "host-close", vs_rx(8) + vs_packet(1, 1) + bytes([3, 7]) + bytes([2, 0])
      + bytes([3, 7, 4]) + vs_packet(5, 1, b"late") + vs_packet(3, 1) + bytes([4]))
write("vsock", "two", vs_rx(16) + vs_packet(1, 0) + vs_packet(1, 2) + bytes([3, 7])
      + vs_packet(5, 0, b"a" * 200) + vs_packet(5, 2, b"b" * 255) + bytes([3, 7, 4]) + vs_packet(2, 0))

# The FUSE server's target: backend byte, then requests of opcode, node
# byte, body-length byte and body, and the tail the write-back check writes.
def fuse_req(opcode, node, body):
    return bytes([opcode, node, len(body)]) + body + b"\0\0\0\0"


def read_in(fh, off, size):
    return struct.pack("<QQIIQII", fh, off, size, 0, 0, 0, 0)


lookup_hello = fuse_req(1, 1, b"hello\0")
session = (lookup_hello + fuse_req(14, 2, struct.pack("<II", 2, 0))
           + fuse_req(15, 2, read_in(1, 0, 64))
           + fuse_req(16, 2, struct.pack("<QQIIQII", 1, 3, 4, 0, 0, 0, 0) + b"abcd")
           + fuse_req(27, 1, struct.pack("<II", 0, 0)) + fuse_req(28, 1, read_in(2, 0, 4096))
           + fuse_req(35, 1, struct.pack("<IIII", 0o102, 0o644, 0, 0) + b"new\0")
           + fuse_req(9, 1, struct.pack("<II", 0o755, 0) + b"dir\0")
           + fuse_req(12, 1, struct.pack("<Q", 1) + b"new\0moved\0")
           + fuse_req(6, 1, b"sl\0../../../etc/passwd\0") + fuse_req(10, 1, b"lnk\0"))
for kind in range(3):
    write("fuse", f"session-{kind}", bytes([kind]) + session + b"tail bytes")
write("fuse", "namespace", bytes([1]) + fuse_req(1, 1, b"data\0") + fuse_req(1, 2, b"hello\0")
      + fuse_req(1, 1, b"ro\0") + fuse_req(35, 4, struct.pack("<IIII", 0o102, 0o644, 0, 0) + b"x\0")
      + b"written")
