"""A small Sun RPC server for the NFS mount tests: a portmapper (GETPORT,
DUMP) and MOUNT services (MNT, UMNT) over UDP and TCP, each answering as
the test's configuration says, with faults on request: stray replies
before the real one, a dropped first request, garbled results, RPC-level
errors. Every call is logged as one JSON line.

Run inside a sandbox: peer_rpc.py CONFIG.json (see kit_nfs.start_peer).
"peer_rpc.py mnt ADDR VERS PATH" is a client instead: it asks ADDR's
portmapper for MOUNT version VERS over UDP, calls MNT with AUTH_UNIX
credentials of root and prints the status and the handle in hex.
"""
import json
import os
import select
import socket
import struct
import sys
import threading

PMAP_PROG, MOUNT_PROG = 100000, 100005
UDP, TCP = 17, 6


class Xdr:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        (v,) = struct.unpack_from("!I", self.data, self.pos)
        self.pos += 4
        return v

    def opaque(self):
        n = self.u32()
        v = self.data[self.pos:self.pos + n]
        self.pos += (n + 3) & ~3
        return v


def opaque(b):
    return struct.pack("!I", len(b)) + b + b"\0" * (-len(b) % 4)


def accepted(xid, stat, body=b""):
    return struct.pack("!IIIIII", xid, 1, 0, 0, 0, stat) + body


def stray(xid):
    """A successful reply whose result (13) would be wrong for any of the
    calls: MOUNT status EACCES, port 13, or a broken map."""
    return accepted(xid, 0, struct.pack("!I", 13))


class Peer:
    def __init__(self, cfg):
        self.cfg = cfg
        self.log = open(cfg["log"], "a", buffering=1)
        self.lock = threading.Lock()
        self.seen = {}  # (service, proc) -> count

    def record(self, **kw):
        with self.lock:
            self.log.write(json.dumps(kw) + "\n")

    # -- what to answer ------------------------------------------------------
    def answer(self, svc, proto, local, msg):
        x = Xdr(msg)
        xid, mtype, rpcvers, prog, vers, proc = (x.u32() for _ in range(6))
        cflavor = x.u32()
        cred = x.opaque()
        x.u32()
        x.opaque()
        entry = {"service": svc["name"], "proto": proto, "local": local, "xid": xid,
                 "prog": prog, "vers": vers, "proc": proc, "cred_flavor": cflavor}
        if cflavor == 1:
            c = Xdr(cred)
            stamp = c.u32()
            host = c.opaque().decode(errors="replace")
            uid, gid = c.u32(), c.u32()
            gids = [c.u32() for _ in range(c.u32())]
            entry["cred"] = {"stamp": stamp, "host": host, "uid": uid, "gid": gid, "gids": gids}
        key = (svc["name"], proc)
        n = self.seen.get(key, 0)
        self.seen[key] = n + 1
        entry["nth"] = n
        if svc["kind"] == "pmap":
            reply = self.pmap(xid, proc, x)
        else:
            if proc in (1, 3):
                entry["path"] = x.opaque().decode(errors="replace")
            reply = self.mount(svc, xid, vers, proc)
        self.record(**entry)
        if proc == 1 and n < svc.get("drop", 0):
            return None  # MNT requests to leave unanswered
        return reply

    def pmap(self, xid, proc, x):
        maps = self.cfg.get("maps", [])
        if proc == 3:
            prog, vers, prot, _ = (x.u32() for _ in range(4))
            port = next((m[3] for m in maps if m[:3] == [prog, vers, prot]), 0)
            return accepted(xid, 0, struct.pack("!I", port))
        if proc == 4:
            body = b"".join(struct.pack("!IIIII", 1, *m) for m in maps) + struct.pack("!I", 0)
            return accepted(xid, 0, body)
        return accepted(xid, 3)

    def mount(self, svc, xid, vers, proc):
        if "rpc_error" in svc:
            kind = svc["rpc_error"]
            if kind == "prog_mismatch":
                return accepted(xid, 2, struct.pack("!II", 1, 1))
            if kind == "auth":
                return struct.pack("!IIIII", xid, 1, 1, 1, 2)
            if kind == "system":
                return accepted(xid, 5)
        if proc == 3 or proc == 0:
            return accepted(xid, 0)
        if proc != 1:
            return accepted(xid, 3)
        status = svc.get("status", 0)
        handle = bytes.fromhex(svc.get("handle", "00" * 32))
        if status:
            body = struct.pack("!I", status)
        elif vers == 3:
            body = struct.pack("!I", 0) + opaque(handle) + struct.pack("!II", 1, 1)
        else:
            body = struct.pack("!I", 0) + handle[:32].ljust(32, b"\0")
        if svc.get("garble"):
            body = body[:6]
        return accepted(xid, 0, body)

    # -- transports ------------------------------------------------------------
    def serve_udp(self, svc, sock, other):
        while True:
            msg, peer = sock.recvfrom(65536)
            reply = self.answer(svc, "udp", sock.getsockname()[0], msg)
            if reply is None:
                continue
            if svc.get("noise"):
                xid = struct.unpack_from("!I", reply)[0]
                sock.sendto(stray(xid ^ 0x5A5A5A5A), peer)  # wrong id
                other.sendto(stray(xid), peer)  # right id, wrong port
            sock.sendto(reply, peer)

    def serve_tcp_conn(self, svc, conn, local):
        buf = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 4:
                (mark,) = struct.unpack_from("!I", buf)
                n = mark & 0x7FFFFFFF
                if len(buf) < 4 + n:
                    break
                msg, buf = buf[4:4 + n], buf[4 + n:]
                reply = self.answer(svc, "tcp", local, msg)
                if reply is None:
                    continue
                if svc.get("noise"):
                    s = stray(struct.unpack_from("!I", reply)[0] ^ 0x5A5A5A5A)
                    conn.sendall(struct.pack("!I", 0x80000000 | len(s)) + s)
                # The real reply in two fragments, to exercise reassembly.
                half = len(reply) // 2
                conn.sendall(struct.pack("!I", half) + reply[:half] +
                             struct.pack("!I", 0x80000000 | (len(reply) - half)) + reply[half:])

    def serve_tcp(self, svc, sock):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.serve_tcp_conn,
                             args=(svc, conn, sock.getsockname()[0]), daemon=True).start()

    def start(self):
        for svc in self.cfg["services"]:
            for addr in svc.get("addrs", ["127.0.0.1"]):
                if "udp" in svc["protos"]:
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    u.bind((addr, svc["port"]))
                    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    other.bind((addr, 0))
                    threading.Thread(target=self.serve_udp, args=(svc, u, other), daemon=True).start()
                if "tcp" in svc["protos"]:
                    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    t.bind((addr, svc["port"]))
                    t.listen(8)
                    threading.Thread(target=self.serve_tcp, args=(svc, t), daemon=True).start()


def call_udp(addr, port, prog, vers, proc, args, cred=b""):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    xid = int.from_bytes(os.urandom(4), "big")
    flavor = 1 if cred else 0
    s.sendto(struct.pack("!IIIIII", xid, 0, 2, prog, vers, proc) + struct.pack("!I", flavor) +
             opaque(cred) + struct.pack("!II", 0, 0) + args, (addr, port))
    while True:
        data, _ = s.recvfrom(65536)
        x = Xdr(data)
        if x.u32() != xid:
            continue
        x.u32()
        assert x.u32() == 0, "call denied"
        x.u32()
        x.opaque()
        assert x.u32() == 0, "call not accepted"
        return x


def client(addr, vers, path):
    x = call_udp(addr, 111, PMAP_PROG, 2, 3, struct.pack("!IIII", MOUNT_PROG, vers, UDP, 0))
    port = x.u32()
    cred = struct.pack("!I", 0) + opaque(b"qvpeer") + struct.pack("!III", 0, 0, 0)
    x = call_udp(addr, port, MOUNT_PROG, vers, 1, opaque(path.encode()), cred)
    status = x.u32()
    handle = b""
    if status == 0:
        handle = x.opaque() if vers == 3 else x.data[x.pos:x.pos + 32]
    print(status, handle.hex())


def main():
    if sys.argv[1] == "mnt":
        client(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    Peer(cfg).start()
    open(cfg["ready"], "w").close()
    while True:
        select.select([], [], [])


if __name__ == "__main__":
    main()
