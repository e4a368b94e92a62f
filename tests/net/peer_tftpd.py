"""A scripted TFTP server for the client's tests.

    peer_tftpd.py SCENARIO ADDR PORT OTHER_ADDR LOG

Listens on ADDR:PORT, plays one scenario, and logs every datagram it gets
(on any of its sockets) as a JSON line {"sock", "op", "block", "len",
"port", "data"(hex)} to LOG. Creates LOG + ".ready" once it listens.
"""
import json
import os
import select
import socket
import struct
import sys
import time

scenario, addr, port, other_addr, log_path = sys.argv[1:6]
port = int(port)
log = open(log_path, "a", buffering=1)


def udp(a, p=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, p))
    return s


main = udp(addr, port)
tid = udp(addr)          # the transfer's own port
stray = udp(addr)        # another port of the same host
other = udp(other_addr)  # another host
socks = {"main": main, "tid": tid, "stray": stray, "other": other}
open(log_path + ".ready", "w").close()


def recv(timeout=30):
    """Next datagram on any socket: (name, bytes, source)."""
    r, _, _ = select.select(list(socks.values()), [], [], timeout)
    if not r:
        return None, None, None
    s = r[0]
    data, src = s.recvfrom(70000)
    name = [k for k, v in socks.items() if v is s][0]
    op, block = (struct.unpack("!HH", data[:4]) if len(data) >= 4 else (None, None))
    log.write(json.dumps({"sock": name, "op": op, "block": block, "len": len(data),
                          "port": src[1], "data": data.hex()}) + "\n")
    return name, data, src


def data(block, payload):
    return struct.pack("!HH", 3, block) + payload


def ack(block):
    return struct.pack("!HH", 4, block)


def error(code, text=b""):
    return struct.pack("!HH", 5, code) + text + b"\0"


def expect(op, block=None):
    while True:
        name, d, src = recv()
        if d is None:
            sys.exit("nothing came")
        if name in ("main", "tid") and len(d) >= 4:
            o, b = struct.unpack("!HH", d[:4])
            if o == op and (block is None or b == block):
                return d, src


A = bytes(range(256)) * 2
B = b"the end"

if scenario in ("error1", "error9", "errtext", "longname"):
    d, client = expect(1)
    msg = {"error1": error(1), "error9": error(9), "longname": error(1),
           "errtext": error(0, b"bad\x1b[31mname\x07")}[scenario]
    tid.sendto(msg, client)
elif scenario == "strays":
    d, client = expect(1)
    other.sendto(data(1, b"x" * 512), client)  # another host first
    time.sleep(0.1)
    tid.sendto(data(1, A), client)
    expect(4, 1)
    # None of these may move the client: another port, a runt, an
    # oversized block, an acknowledgement.
    stray.sendto(data(2, b"y" * 10), client)
    tid.sendto(b"\0\3\0", client)
    tid.sendto(data(2, b"z" * 600), client)
    tid.sendto(ack(1), client)
    time.sleep(0.2)
    tid.sendto(data(1, A), client)  # a repeated block is acknowledged again
    expect(4, 1)
    tid.sendto(data(2, B), client)
    expect(4, 2)
elif scenario == "lostack":
    d, client = expect(2)
    tid.sendto(ack(0), client)
    tid.sendto(ack(0), client)  # a repeated acknowledgement sends nothing more
    expect(3, 1)  # not acknowledged: the client sends it again
    expect(3, 1)
    tid.sendto(ack(1), client)
    expect(3, 2)
    tid.sendto(ack(2), client)
elif scenario == "nofinalack":
    d, client = expect(2)
    tid.sendto(ack(0), client)
    expect(3, 1)
    tid.sendto(ack(1), client)
elif scenario == "puterror":
    d, client = expect(2)
    tid.sendto(ack(0), client)
    expect(3, 1)
    tid.sendto(ack(1), client)
    expect(3, 2)  # the last block: refused, not acknowledged
    tid.sendto(error(3, b"Disk full"), client)
elif scenario == "silent":
    pass
# Keep logging what else comes until the test ends us.
while True:
    recv(60)
