"""Shared set-up of the DHCP server tests: a topology with the server host
(lan0, 198.18.10.1/24), client hosts and optional address holders; the
server's sandbox (own PID, IPC and mount namespaces, private /var with the
log sink at /var/log, a private /etc/dazere.conf and /etc/resolv.conf that
points at loopback); the web-daemon stand-in (tool webd_shm) in it."""

import os
import signal
import time

import qvkit
import kit_wire

SERVER_IP = "198.18.10.1"
POOL = ("198.18.10.100", "198.18.10.110")


def conf(*lines, interface="lan0", start=POOL[0], end=POOL[1], auto_time=0):
    """A dazere.conf: interface and pool first, then the given lines."""
    text = ["interface %s" % interface, "start %s" % start, "end %s" % end, "auto_time %d" % auto_time]
    return ("\n".join(text + list(lines)) + "\n").encode()


def parse_rows(text):
    """webd_shm dump output -> [(state, host, mac, ip, expires)], row count."""
    rows = []
    count = None
    for line in text.splitlines():
        parts = line.split()
        if parts and parts[0] == "end":
            count = int(parts[1])
        elif len(parts) == 5:
            rows.append((int(parts[0]), parts[1], parts[2], parts[3], int(parts[4])))
    assert count == len(rows), text
    return rows


class ServerRig:
    """with ServerRig(conf(...), clients=1, holders={'h': ['198.18.10.100']}) as rig: ...
    gateway: the server host's default route (a router of rig.topo)."""

    def __init__(self, conf_text, clients=1, holders=None, shm=True, start=True, args=(), etc=None,
                 server_cidr=SERVER_IP + "/24", boottime=None, gateway=None):
        self.conf_text = conf_text
        self.server_cidr = server_cidr
        self.gateway = gateway
        self.nclients = clients
        self.holders_wanted = holders or {}
        self.shm = shm
        self.autostart = start
        self.args = list(args)
        self.extra_etc = etc or {}
        self.boottime = boottime  # seconds added to the server's boot clock
        self.wires = []

    def __enter__(self):
        self.topo = qvkit.Topology().__enter__()
        try:
            self.ns = self.topo.host("s", self.server_cidr, gateway=self.gateway)
            self.clients = [self.topo.host("c%d" % i) for i in range(self.nclients)]
            self.holders = {}
            for name, addrs in self.holders_wanted.items():
                ns = self.topo.host(name, addrs[0] + "/24")
                for a in addrs[1:]:
                    qvkit.ip("-n", ns, "addr", "add", a + "/24", "dev", "lan0")
                self.holders[name] = ns
            etc = {"dazere.conf": self.conf_text, "resolv.conf": b"nameserver 127.0.0.1\n"}
            etc.update(self.extra_etc)
            self.sb = qvkit.Sandbox(netns=self.ns, etc=etc, boottime=self.boottime).__enter__()
            self.sink = self.sb.log_sink("/var/log")
            if self.shm:
                r = self.webd("create")
                assert r.status == 0, r
            if self.autostart:
                self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for w in self.wires:
            w.close()
        if getattr(self, "sb", None):
            self.sb.__exit__(*exc)
        self.topo.__exit__(*exc)
        return False

    # -- the daemon ----------------------------------------------------------
    def start(self, args=None, expect_running=True):
        """Runs dazere; returns the foreground process's Result (the
        start-up lines are on its stdout)."""
        h = self.sb.spawn(["dazere"] + (self.args if args is None else list(args)))
        self.startup = h.wait(30)
        if expect_running:
            assert self.startup.status == 0, self.startup
            self.wait_listening()
        return self.startup

    def inner_pid(self):
        return int(self.sb.read("/var/run/dazere.pid").decode())

    def host_pid(self):
        return self.sb.wait_pid("dazere")

    def wait_listening(self, timeout=20):
        """Until the daemon's UDP socket on port 67 exists (/proc/net/udp
        of its namespace), so that a first frame is not lost."""
        def bound():
            pid = self.host_pid()
            try:
                with open("/proc/%d/net/udp" % pid) as f:
                    return any(l.split()[1].endswith(":0043") for l in f.readlines()[1:])
            except OSError:
                return False
        qvkit.wait_until(bound, timeout, what="dazere listening on port 67")

    def signal(self, sig):
        os.kill(self.host_pid(), sig)

    # -- the web-daemon stand-in ----------------------------------------------
    def webd(self, *args, **kw):
        return self.sb.run([qvkit.tool("webd_shm")] + [str(a) for a in args], **kw)

    def export(self):
        """SIGUSR1 as the web daemon sends it, then the rows it reads."""
        r = self.webd("export", self.inner_pid())
        assert r.status == 0, r
        return parse_rows(r.stdout.decode())

    def dump(self):
        r = self.webd("dump")
        assert r.status == 0, r
        return parse_rows(r.stdout.decode())

    def segment(self):
        r = self.webd("hex")
        assert r.status == 0, r
        return bytes.fromhex(r.stdout.decode().strip())

    # -- traffic ----------------------------------------------------------------
    def wire(self, i=0):
        w = kit_wire.Wire(self.clients[i])
        self.wires.append(w)
        return w

    def events(self):
        return self.sink.datagrams()

    def wait_event(self, text, timeout=10):
        return self.sink.wait_for(text.encode() if isinstance(text, str) else text, timeout)


def exchange(wire, msg, timeout=10.0, port=None, **send):
    """Send msg from the client and return the server's frames that carry
    the same xid (none when it stays silent). The wait ends at the first
    reply: an OFFER may follow several one-second ARP probes on a loaded
    machine, so only checks for silence pass a short timeout."""
    wire.send_msg(msg, **send)
    return wire.dhcp(timeout, pred=lambda f: f.msg.xid == msg.xid and f.msg.op == 2, port=port)


def unanswered(wire, msgs, seconds, then, also=lambda: True):
    """Send msgs and see no reply to any of them (by xid), and also() hold,
    for `seconds`; then the positive control then() shows the server still
    at work. Returns what then() returns."""
    xids = {m.xid for m in msgs}
    for m in msgs:
        wire.send_msg(m)
    return qvkit.stays(lambda: not wire.dhcp(0.25, pred=lambda f: f.msg.xid in xids and
                                             f.msg.op == 2) and also(),
                       seconds, then=then, what="silence")


def offers(wire, mac):
    """The positive control of a silence: a new client's DISCOVER gets an
    OFFER."""
    xid = int.from_bytes(os.urandom(4), "big") | 1
    got = exchange(wire, kit_wire.request(kit_wire.DISCOVER, mac, xid=xid))
    assert [f.msg.type for f in got] == [kit_wire.OFFER]
    return got[0]


def lease(wire, mac=None, xid=None, host=b"pc", extra=(), both=(), **fields):
    """DISCOVER, then REQUEST of the offered address; returns (offer, ack).
    extra: further options of the DISCOVER; both: of both messages, as
    are fields (sname=..., file=...)."""
    mac = mac or wire.mac
    xid = xid or (int.from_bytes(os.urandom(4), "big") | 1)
    opts = ([(kit_wire.OPT_HOSTNAME, host)] if host else []) + list(both)
    d = kit_wire.request(kit_wire.DISCOVER, mac, xid=xid, options=opts + list(extra), **fields)
    offers = exchange(wire, d)
    assert offers, "no OFFER"
    o = offers[0].msg
    r = kit_wire.request(kit_wire.REQUEST, mac, xid=xid, options=[
        (kit_wire.OPT_REQUESTED_IP, kit_wire.ip2b(o.yiaddr)),
        (kit_wire.OPT_SERVER_ID, kit_wire.ip2b(SERVER_IP))] + opts, **fields)
    acks = exchange(wire, r)
    assert acks, "no ACK"
    return offers[0], acks[0]


def now():
    return time.monotonic()
