"""Scripted DHCP peers on raw Ethernet frames, for exact wire checks.

Stable API (the server and the client tests both use it):

    Message                      one DHCP message (fields, ordered options)
      Message.parse(data)        from the DHCP bytes (236 + cookie + options)
      msg.pack(size=548)         to bytes, padded/cut to size
      msg.opt(code)              value bytes of the first option, or None
      msg.codes()                option codes in wire order
      msg.type                   value of option 53, or None
      msg.end_index()            offset of the END byte inside the message
    request(type, mac, xid=.., options=[(code, bytes)], **fields)
    reply(req, type, server_ip, yiaddr='0.0.0.0', options=[...], **fields)
    opt_ip(*dotted) / opt_u32(n) / opt_u16(n) / opt_u8(n)   value encoders
    ip2b(dotted) / b2ip(bytes) / mac2b('aa:bb:..') / b2mac(bytes)
    frame(msg, src_mac, dst_mac, src_ip, dst_ip, sport, dport, size=548)
    Frame.parse(eth_bytes)       .eth_dst .eth_src .ip_src .ip_dst .sport
                                 .dport .ip_len .udp_len .ip_ok .udp_ok
                                 .udp_sum .ip_id .ttl .msg (a Message)
    checksum(data)               RFC 1071, as a number
    in_netns(ns, fn, *args)      the kit's: fn run in a thread inside netns ns
    Wire(ns, ifname='lan0')      AF_PACKET socket on an interface of ns:
      .mac .send(bytes) .send_msg(msg, ...) .frames(timeout, pred)
      .dhcp(timeout, pred=None, port=None) -> [Frame]  (DHCP frames only)
      .close()
    udp_socket(ns, ip, port)     a bound UDP socket inside ns
"""

import os
import select
import socket
import struct
import time

from qvkit import in_netns

DISCOVER, OFFER, REQUEST, DECLINE, ACK, NAK, RELEASE, INFORM = range(1, 9)
MAGIC = 0x63825363
BROADCAST = 0x8000

OPT_SUBNET = 1
OPT_ROUTER = 3
OPT_DNS = 6
OPT_HOSTNAME = 12
OPT_REQUESTED_IP = 50
OPT_LEASE = 51
OPT_OVERLOAD = 52
OPT_TYPE = 53
OPT_SERVER_ID = 54
OPT_PARAM_REQ = 55
OPT_MAX_SIZE = 57
OPT_VENDOR = 60
OPT_CLIENT_ID = 61


def ip2b(s):
    return socket.inet_aton(s)


def b2ip(b):
    return socket.inet_ntoa(bytes(b))


def mac2b(m):
    if isinstance(m, (bytes, bytearray)):
        return bytes(m)
    return bytes(int(x, 16) for x in m.split(":"))


def b2mac(b):
    return ":".join("%02x" % x for x in b[:6])


def opt_ip(*addrs):
    return b"".join(ip2b(a) for a in addrs)


def opt_u32(n):
    return struct.pack("!I", n & 0xFFFFFFFF)


def opt_u16(n):
    return struct.pack("!H", n & 0xFFFF)


def opt_u8(n):
    return bytes([n & 0xFF])


def checksum(data):
    data = bytes(data)
    if len(data) % 2:
        data += b"\0"
    s = 0
    for i in range(0, len(data), 2):
        s += (data[i] << 8) | data[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Message:
    FIELDS = "!BBBBIHHIIII16s64s128sI"
    FIXED = struct.calcsize(FIELDS)  # 240

    def __init__(self):
        self.op, self.htype, self.hlen, self.hops = 1, 1, 6, 0
        self.xid, self.secs, self.flags = 0, 0, 0
        self.ciaddr = self.yiaddr = self.siaddr = self.giaddr = "0.0.0.0"
        self.chaddr = bytes(16)
        self.sname = bytes(64)
        self.file = bytes(128)
        self.cookie = MAGIC
        self.options = []        # [(code, value bytes)] in wire order
        self.raw_options = None  # exact option bytes when parsed or set by hand

    @classmethod
    def parse(cls, data):
        data = bytes(data)
        if len(data) < cls.FIXED:
            data = data + bytes(cls.FIXED - len(data))
        m = cls()
        (m.op, m.htype, m.hlen, m.hops, m.xid, m.secs, m.flags, ci, yi, si, gi, m.chaddr, m.sname,
         m.file, m.cookie) = struct.unpack(cls.FIELDS, data[:cls.FIXED])
        m.ciaddr, m.yiaddr, m.siaddr, m.giaddr = map(lambda v: socket.inet_ntoa(struct.pack("!I", v)),
                                                     (ci, yi, si, gi))
        m.raw_options = data[cls.FIXED:]
        m.options = []
        i, o = 0, m.raw_options
        while i < len(o):
            c = o[i]
            if c == 0:
                i += 1
                continue
            if c == 255 or i + 1 >= len(o):
                break
            n = o[i + 1]
            m.options.append((c, o[i + 2:i + 2 + n]))
            i += 2 + n
        return m

    def option_bytes(self):
        if self.raw_options is not None:
            return self.raw_options
        out = b""
        for c, v in self.options:
            out += bytes([c, len(v)]) + bytes(v)
        return out + b"\xff"

    def pack(self, size=548):
        ip = lambda s: struct.unpack("!I", socket.inet_aton(s))[0]
        head = struct.pack(self.FIELDS, self.op, self.htype, self.hlen, self.hops, self.xid & 0xFFFFFFFF,
                           self.secs, self.flags, ip(self.ciaddr), ip(self.yiaddr), ip(self.siaddr),
                           ip(self.giaddr), bytes(self.chaddr).ljust(16, b"\0")[:16],
                           bytes(self.sname).ljust(64, b"\0")[:64],
                           bytes(self.file).ljust(128, b"\0")[:128], self.cookie)
        data = head + self.option_bytes()
        return data.ljust(size, b"\0")[:size] if size else data

    def opt(self, code):
        for c, v in self.options:
            if c == code:
                return v
        return None

    def codes(self):
        return [c for c, _ in self.options]

    @property
    def type(self):
        v = self.opt(OPT_TYPE)
        return v[0] if v else None

    def end_index(self):
        """Offset of the END byte inside the whole message (None if absent)."""
        o = self.raw_options if self.raw_options is not None else self.option_bytes()
        i = 0
        while i < len(o):
            if o[i] == 255:
                return self.FIXED + i
            i += 1 if o[i] == 0 else 2 + (o[i + 1] if i + 1 < len(o) else 0)
        return None

    def __repr__(self):
        return "<Message type=%s xid=%08x yi=%s ci=%s gi=%s flags=%04x opts=%s>" % (
            self.type, self.xid, self.yiaddr, self.ciaddr, self.giaddr, self.flags,
            [(c, v.hex()) for c, v in self.options])


def request(type, mac, xid=0x12345678, options=(), **fields):
    """A client message (op 1): option 53 first, then `options` in order."""
    m = Message()
    m.op = 1
    m.xid = xid
    m.chaddr = mac2b(mac).ljust(16, b"\0")
    m.options = [(OPT_TYPE, bytes([type]))] + [(c, bytes(v)) for c, v in options]
    for k, v in fields.items():
        setattr(m, k, v)
    return m


def reply(req, type, server_ip, yiaddr="0.0.0.0", options=(), **fields):
    """A server message (op 2) answering req: xid, chaddr, flags, giaddr
    copied; options 53 and 54 first."""
    m = Message()
    m.op = 2
    m.xid = req.xid
    m.chaddr = req.chaddr
    m.flags = req.flags
    m.giaddr = req.giaddr
    m.yiaddr = yiaddr
    m.options = [(OPT_TYPE, bytes([type])), (OPT_SERVER_ID, ip2b(server_ip))] + \
        [(c, bytes(v)) for c, v in options]
    for k, v in fields.items():
        setattr(m, k, v)
    return m


def frame(msg, src_mac, dst_mac, src_ip, dst_ip, sport, dport, size=548, ip_id=0, udp_sum=True):
    """A whole Ethernet/IPv4/UDP frame carrying msg (bytes or Message)."""
    payload = msg.pack(size) if isinstance(msg, Message) else bytes(msg)
    ulen = 8 + len(payload)
    tot = 20 + ulen
    s, d = ip2b(src_ip), ip2b(dst_ip)
    udp = struct.pack("!HHHH", sport, dport, ulen, 0) + payload
    if udp_sum:
        pseudo = s + d + struct.pack("!BBH", 0, 17, ulen)
        c = checksum(pseudo + udp) or 0xFFFF
        udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, tot, ip_id, 0, 64, 17, 0, s, d)
    iph = iph[:10] + struct.pack("!H", checksum(iph)) + iph[12:]
    return mac2b(dst_mac) + mac2b(src_mac) + b"\x08\x00" + iph + udp


class Frame:
    @classmethod
    def parse(cls, data):
        f = cls()
        f.raw = bytes(data)
        f.eth_dst, f.eth_src = b2mac(data[0:6]), b2mac(data[6:12])
        f.ethertype = struct.unpack("!H", data[12:14])[0]
        ip = data[14:34]
        f.ip_first = ip[0]
        f.ip_len, f.ip_id = struct.unpack("!HH", ip[2:6])
        f.ttl, f.proto = ip[8], ip[9]
        f.ip_src, f.ip_dst = b2ip(ip[12:16]), b2ip(ip[16:20])
        f.ip_ok = checksum(ip) == 0
        udp = data[34:14 + f.ip_len]
        f.sport, f.dport, f.udp_len, f.udp_sum = struct.unpack("!HHHH", udp[:8])
        pseudo = ip[12:20] + struct.pack("!BBH", 0, 17, f.udp_len)
        f.udp_ok = f.udp_sum != 0 and checksum(pseudo + udp[:f.udp_len]) == 0
        f.payload = udp[8:f.udp_len]
        f.msg = Message.parse(f.payload)
        return f

    def __repr__(self):
        return "<Frame %s->%s %s:%d->%s:%d %r>" % (self.eth_src, self.eth_dst, self.ip_src, self.sport,
                                                   self.ip_dst, self.dport, self.msg)


# ---- namespaces and sockets ------------------------------------------------


def udp_socket(ns, ip, port):
    def mk():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((ip, port))
        return s
    return in_netns(ns, mk)


class Wire:
    """Raw frames on one interface of a namespace."""

    def __init__(self, ns, ifname="lan0"):
        self.ns, self.ifname = ns, ifname

        def mk():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            s.bind((ifname, 0))
            return s, b2mac(s.getsockname()[4])
        self.sock, self.mac = in_netns(ns, mk)
        self.sock.setblocking(False)

    def send(self, data):
        self.sock.send(data)

    def send_msg(self, msg, src_ip="0.0.0.0", dst_ip="255.255.255.255", sport=68, dport=67,
                 dst_mac="ff:ff:ff:ff:ff:ff", src_mac=None, size=548):
        self.send(frame(msg, src_mac or self.mac, dst_mac, src_ip, dst_ip, sport, dport, size))

    def frames(self, timeout=2.0, pred=None, count=1):
        """Incoming frames (not our own) until `count` matched pred or the
        time ran out; returns the matching ones."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            while True:
                try:
                    data, addr = self.sock.recvfrom(4096)
                except BlockingIOError:
                    break
                if addr[2] == socket.PACKET_OUTGOING:
                    continue
                if pred is None or pred(data):
                    out.append(data)
        return out

    def dhcp(self, timeout=2.0, pred=None, port=None, count=1):
        """Incoming DHCP frames (UDP to port 67 or 68, or `port`) parsed as
        Frame; pred filters on the Frame."""
        def match(data):
            if len(data) < 42 or data[12:14] != b"\x08\x00" or data[23] != 17:
                return False
            dport = struct.unpack("!H", data[36:38])[0]
            if (port is None and dport not in (67, 68)) or (port is not None and dport != port):
                return False
            f = Frame.parse(data)
            return pred is None or pred(f)
        return [Frame.parse(d) for d in self.frames(timeout, match, count)]

    def close(self):
        self.sock.close()
