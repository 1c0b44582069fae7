#!/usr/bin/env python3
# bus_raw_peer.py SOCKET: a peer that speaks the bus protocol by hand. It sends an INVOKE whose
# attributes are broken (random bytes, then an attribute longer than the body) and prints the
# status of each answer, then a LOOKUP of everything on the same connection and its status.
import random
import socket
import struct
import sys


def message(mtype, seq, peer, attrs):
    return struct.pack(">BBHII", 0, mtype, seq, peer, 4 + len(attrs)) + attrs


def attr(aid, payload):
    raw = struct.pack(">I", (aid << 24) | (4 + len(payload))) + payload
    return raw + b"\0" * (-len(raw) % 4)


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise SystemExit("connection closed by the broker")
        data += chunk
    return data


def read_msg(s):
    head = read_exact(s, 12)
    _, mtype, seq, _ = struct.unpack(">BBHI", head[:8])
    length = struct.unpack(">I", head[8:])[0] & 0xFFFFFF
    body = read_exact(s, length - 4)
    return mtype, seq, body


def status_of(body):
    off = 0
    while off + 4 <= len(body):
        id_len = struct.unpack(">I", body[off:off + 4])[0]
        aid, alen = (id_len >> 24) & 0x7F, id_len & 0xFFFFFF
        if aid == 1 and alen == 8:
            return struct.unpack(">i", body[off + 4:off + 8])[0]
        off += (alen + 3) & ~3
    return None


def until_status(s, seq):
    while True:
        mtype, got_seq, body = read_msg(s)
        if mtype == 1 and got_seq == seq:
            return status_of(body)


s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
read_msg(s)  # HELLO
random.seed(7)
junk = bytes(random.randrange(256) for _ in range(64))
overlong = attr(3, struct.pack(">I", 0x7FFFFFFF)) + attr(4, b"x\0") + \
    struct.pack(">I", (2 << 24) | 64) + b"AAAA"
for seq, attrs in ((1, junk), (2, overlong)):
    s.sendall(message(5, seq, 0x7FFFFFFF, attrs))
    print("invoke %d: status %s" % (seq, until_status(s, seq)))
s.sendall(message(4, 3, 0, b""))
print("lookup: status %s" % until_status(s, 3))
