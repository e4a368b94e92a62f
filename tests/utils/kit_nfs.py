"""Helpers of the NFS mount tests: our RPC peer (peer_rpc.py), or Debian's
rpcbind and nfs-ganesha, inside a sandbox; the kernel's NFS mount record
as the traced mount(2) call received it."""
import json
import os
import struct

import qvkit

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "peer_rpc.py")
UDP, TCP = 17, 6
MOUNT, NFS = 100005, 100003

NFS_MOUNT_SOFT, NFS_MOUNT_INTR, NFS_MOUNT_POSIX = 0x1, 0x2, 0x8
NFS_MOUNT_NOCTO, NFS_MOUNT_NOAC, NFS_MOUNT_TCP = 0x10, 0x20, 0x40
NFS_MOUNT_VER3, NFS_MOUNT_NONLM = 0x80, 0x200

FIELDS = ("version fd old_root flags rsize wsize timeo retrans acregmin acregmax acdirmin "
          "acdirmax family port addr hostname namlen bsize root_size root").split()


def sandbox(**kw):
    """A sandbox for NFS clients and servers: its own loopback network,
    a private /run (the portmapper's files live there) and a resolver
    that asks only loopback."""
    kw.setdefault("tmpfs", ["/run"])
    etc = {"resolv.conf": b"nameserver 127.0.0.1\n"}
    etc.update(kw.pop("etc", {}))
    return qvkit.Sandbox(etc=etc, **kw)


def record(hexdata):
    """The 424-byte NFS mount record as a dict (the target's byte order;
    port and address as on the wire)."""
    data = bytes.fromhex(hexdata)
    assert len(data) == 424, len(data)
    e = ">" if qvkit.ARCH == "mips" else "<"
    v = struct.unpack(e + "ii32si8iH2s4s8x256siIH64s2x", data)
    r = dict(zip(FIELDS, v))
    r["port"] = struct.unpack("!H", r["port"])[0]
    r["addr"] = ".".join(str(b) for b in r["addr"])
    r["hostname_bytes"] = r["hostname"]
    r["hostname"] = r["hostname"].split(b"\0")[0].decode()
    r["root"] = r["root"][:r["root_size"]]
    return r


def mount_traced(sb, args, **kw):
    """Run mount with args under the tracer; (Result, [mount(2) calls])."""
    r, calls = sb.trace(["mount"] + list(args), {"mount": {2: 8, 4: 424}}, **kw)
    return r, [c for c in calls if c["call"] == "mount"]


def socket_of(call, fd):
    """(kind, local port) of descriptor fd as the traced process had it."""
    kind, _, port = call["sockets"][str(fd)]
    return kind, port


class Peer:
    """peer_rpc.py running inside sb; .calls() gives what it was asked."""

    def __init__(self, sb, services, maps=()):
        tag = qvkit.unique("peer")
        self.log = os.path.join(sb.dir, tag + ".log")
        ready = os.path.join(sb.dir, tag + ".ready")
        cfg = {"services": services, "maps": [list(m) for m in maps], "log": self.log,
               "ready": ready}
        path = os.path.join(sb.dir, tag + ".json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        self.proc = sb.spawn([qvkit.PYTHON, PEER, path])
        qvkit.wait_until(lambda: os.path.exists(ready) or self.proc.p.poll() is not None,
                         what="rpc peer")
        if not os.path.exists(ready):
            raise RuntimeError("rpc peer failed: %r" % self.proc.stderr)

    def calls(self, service=None):
        try:
            with open(self.log) as f:
                got = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [c for c in got if service is None or c["service"] == service]


def pmap(**extra):
    return dict({"name": "pmap", "kind": "pmap", "port": 111, "protos": ["udp", "tcp"]}, **extra)


def mountd(port=20048, protos=("udp", "tcp"), **extra):
    return dict({"name": "mountd", "kind": "mount", "port": port, "protos": list(protos)}, **extra)


def maps(mount_port=20048, versions=(1, 3), protos=(UDP, TCP), nfs_port=None):
    """A portmapper map: MOUNT at mount_port for each version and
    protocol, NFS version 3 at nfs_port when given."""
    m = [(MOUNT, v, p, mount_port) for v in versions for p in protos]
    if nfs_port:
        m += [(NFS, 3, p, nfs_port) for p in protos]
    return m


GANESHA_CONF = """
NFS_CORE_PARAM { Protocols = 3; Enable_UDP = true; }
NFSV4 { Graceless = true; }
EXPORT {
  Export_Id = 1; Path = %(path)s; Pseudo = %(path)s; Access_Type = RW;
  Squash = No_Root_Squash; Protocols = 3; Transports = UDP, TCP; SecType = sys;
  FSAL { Name = VFS; }
  CLIENT { Clients = *; Access_Type = RW; }
}
LOG { Default_Log_Level = EVENT; }
"""


class Ganesha:
    """Debian's rpcbind and nfs-ganesha (VFS back end) inside sb,
    exporting the folder export (a path inside sb)."""

    def __init__(self, sb, export):
        self.sb = sb
        os.makedirs(sb.host_path("/var/lib/nfs/ganesha"), exist_ok=True)
        conf = os.path.join(sb.dir, "ganesha.conf")
        with open(conf, "w") as f:
            f.write(GANESHA_CONF % {"path": export})
        self.logfile = os.path.join(sb.dir, "ganesha.log")
        self.rpcbind = sb.spawn(["/usr/sbin/rpcbind", "-f", "-w"])
        qvkit.wait_until(lambda: self.registered(100000), timeout=20, what="rpcbind")
        self.ganesha = sb.spawn(["/usr/bin/ganesha.nfsd", "-F", "-f", conf, "-L", self.logfile,
                                 "-p", "/run/ganesha.pid"])
        try:
            qvkit.wait_until(lambda: self.registered(MOUNT) and self.registered(NFS),
                             timeout=60, interval=0.2, what="ganesha's MOUNT service")
        except AssertionError:
            raise AssertionError("ganesha did not come up: %s" % self.log())

    def registered(self, prog):
        r = self.sb.run(["rpcinfo", "-p", "127.0.0.1"], timeout=10)
        return r.status == 0 and any(line.split()[:1] == [str(prog)]
                                     for line in r.stdout.decode().splitlines())

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def handle(self, path, vers=3):
        """The file handle ganesha gives for path, asked by our own
        client (not the one under test)."""
        r = self.sb.run([qvkit.PYTHON, PEER, "mnt", "127.0.0.1", str(vers), path])
        status, handle = r.stdout.decode().split() if r.status == 0 else (None, None)
        assert status == "0", r
        return bytes.fromhex(handle)

