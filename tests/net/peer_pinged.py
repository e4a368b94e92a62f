"""A scripted ICMP echo responder (the host's own echo replies are off).

    peer_pinged.py READY

For the request with sequence 0: two replies (a duplicate). Sequence 1: a
reply cut after the ICMP header, a Destination Unreachable carrying the
requester's identifier, a reply with another identifier, then the real
reply. Sequence 2: a reply whose send time lies in the future (a clock
stepped back). Later requests: no answer.
"""
import socket
import struct
import sys


def cksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return struct.pack("!H", ~s & 0xFFFF)


def icmp(typ, ident, seq, payload):
    body = struct.pack("!BBHHH", typ, 0, 0, ident, seq) + payload
    return body[:2] + cksum(body) + body[4:]


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    open(sys.argv[1], "w").close()
    while True:
        pkt, (src, _) = s.recvfrom(70000)
        hl = (pkt[0] & 15) * 4
        typ, _, _, ident, seq = struct.unpack("!BBHHH", pkt[hl:hl + 8])
        if typ != 8:
            continue
        data = pkt[hl + 8:]
        reply = icmp(0, ident, seq, data)
        if seq == 0:
            s.sendto(reply, (src, 0))
            s.sendto(reply, (src, 0))
        elif seq == 1:
            s.sendto(icmp(0, ident, seq, b""), (src, 0))
            s.sendto(icmp(3, ident, seq, pkt), (src, 0))
            s.sendto(icmp(0, ident ^ 1, seq, data), (src, 0))
            s.sendto(reply, (src, 0))
        elif seq == 2:
            # The send time is host order on the requester: shift it either way
            # by a day into the future.
            sec_le = struct.unpack("<I", data[:4])[0]
            sec_be = struct.unpack(">I", data[:4])[0]
            now_le = abs(sec_le - __import__("time").time()) < abs(sec_be - __import__("time").time())
            fmt = "<I" if now_le else ">I"
            future = struct.pack(fmt, struct.unpack(fmt, data[:4])[0] + 86400) + data[4:]
            s.sendto(icmp(0, ident, seq, future), (src, 0))


if __name__ == "__main__":
    main()
