"""Shared set-up of the DHCP client tests: a topology with a server host
and a client host, the client's sandbox (own IPC namespace, private /var
with the log sink at /var/log) and the web-daemon stand-in in it, and a
scripted server on raw frames."""

import contextlib
import os
import signal
import socket
import struct
import subprocess
import time

import qvkit
from kit_wire import ACK, DISCOVER, OFFER, REQUEST, Wire, b2mac, frame, in_netns, opt_u32, reply

SERVER_IP = "198.18.40.1"
CLIENT_MAC = "02:00:c6:12:28:0a"
CLIENT_MAC2 = "02:00:c6:12:28:0b"


def report_line(status, ip="0.0.0.0", mask="0.0.0.0", router="0.0.0.0", dns1="0.0.0.0",
                dns2="0.0.0.0", routes=()):
    """The stand-in's decoded line for a report (and its route lines)."""
    n = 28 + 32 * len(routes)
    lines = ["report magic=babeface version=10 dest=1 src=6 type=3 reserved=0 len=%d status=%d ip=%s "
             "mask=%s router=%s dns1=%s dns2=%s routes=%d" % (n, status, ip, mask, router, dns1, dns2,
                                                              len(routes))]
    lines += ["route %s/%s via %s flag=1" % r for r in routes]
    return lines


DECONFIG = report_line(1)


class Webd:
    """The web-daemon stand-in running in the client's sandbox."""

    def __init__(self, sb, *args):
        self.proc = sb.spawn([qvkit.tool("webd_queue")] + list(args), stdin=subprocess.PIPE)
        self.wait_line("ready")

    def send(self, line):
        self.proc.p.stdin.write((line + "\n").encode())
        self.proc.p.stdin.flush()

    def lines(self):
        # Only whole lines: the stand-in may be in the middle of one.
        out = self.proc.stdout.decode(errors="replace")
        return out[:out.rfind("\n") + 1].splitlines()

    def reports(self):
        return [l for l in self.lines() if l.startswith(("report", "route"))]

    def wait_line(self, text, timeout=10, count=1):
        return qvkit.wait_until(lambda: self.lines().count(text) >= count, timeout,
                                what="stand-in line %r in %r" % (text, self.lines()))

    def complete_reports(self):
        """(report count, lines) once every report read so far is followed
        by all the route lines it announces, else None."""
        lines = self.reports()
        i = count = 0
        while i < len(lines):
            head = lines[i]
            routes = int(head.split(" routes=")[1].split()[0]) if " routes=" in head else 0
            if len(lines) < i + 1 + routes:
                return None
            i += 1 + routes
            count += 1
        return count, lines

    def wait_reports(self, n, timeout=10):
        def enough():
            got = self.complete_reports()
            return got and got[0] >= n and got[1]
        return qvkit.wait_until(enough, timeout, what="%d whole reports in %r" % (n, self.lines()))

    def ask(self, line, answer_prefix, timeout=10):
        before = len(self.lines())
        self.send(line)

        def got():
            for l in self.lines()[before:]:
                if l.startswith(answer_prefix):
                    return l
            return None
        return qvkit.wait_until(got, timeout, what="answer to %r" % line)


def tx_checksum_off_under_emulator(ns, ifname="lan0"):
    """Under qemu-user only: make the kernel fill in the checksums of what
    ns sends on ifname. A veth passes locally sent UDP on with the checksum
    left to the device; the client learns that from each frame's packet
    status (PACKET_AUXDATA), which the emulator does not pass on (its
    setsockopt for SOL_PACKET fails), so there it would drop such frames.
    Natively the link keeps the kernel's settings."""
    if qvkit.ARCH != "mips":
        return
    import ctypes
    import fcntl

    def do():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            val = ctypes.create_string_buffer(struct.pack("II", 0x17, 0), 8)  # ETHTOOL_STXCSUM
            ifr = struct.pack("16sP", ifname.encode(), ctypes.addressof(val)).ljust(40, b"\0")
            fcntl.ioctl(s.fileno(), 0x8946, ifr)  # SIOCETHTOOL
        finally:
            s.close()
    in_netns(ns, do)


class NsWire(Wire):
    """Wire whose hardware address comes from the socket itself (the
    test process's /sys shows its own namespace's interfaces)."""

    def __init__(self, ns, ifname="lan0"):
        self.ns, self.ifname = ns, ifname

        def mk():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            s.bind((ifname, 0))
            return s
        self.sock = in_netns(ns, mk)
        self.mac = b2mac(self.sock.getsockname()[4])
        self.sock.setblocking(False)


class Rig:
    """Server host (scripted on raw frames, or a real server) and a client
    host with the client's sandbox."""

    def __init__(self, topo, sb, client_ns, server_ns, sink, webd):
        self.topo, self.sb, self.client_ns, self.server_ns = topo, sb, client_ns, server_ns
        self.sink, self.webd = sink, webd
        self.client = None
        self.wire = NsWire(server_ns)

    def start(self, *args, wait=True):
        """Start vavuve on lan0; returns once the starting process is gone
        (it detaches at once)."""
        self.client = self.sb.spawn(["vavuve", "-i", "lan0"] + list(args))
        if wait:
            r = self.client.wait(20)
            assert r.status == 0, r
        return self.client

    def stdout_lines(self):
        return self.client.stdout.decode(errors="replace").splitlines()

    def wait_stdout(self, text, timeout=10):
        return qvkit.wait_until(lambda: text in self.stdout_lines(), timeout,
                                what="client line %r in %r" % (text, self.stdout_lines()))

    def records(self):
        return [d.decode(errors="replace") for d in self.sink.datagrams()]

    def wait_record(self, text, timeout=10):
        needle = "<5><25>" + text
        return qvkit.wait_until(lambda: needle in self.records(), timeout,
                                what="record %r in %r" % (needle, self.records()))

    def client_exit(self, timeout=20):
        """The client's exit status. Its queue poller has the same command
        name and is killed (SIGKILL) when the client ends, and the two may
        be reaped in either order: the poller's status counts only when it
        is the one status there is once both have gone."""
        deadline = time.monotonic() + timeout
        while True:
            # Which are still there is looked at before the records: a
            # process is recorded before it is reaped, so once none is left
            # every status is on record (read the other way round, the
            # client could be recorded and reaped between the two looks).
            left = self.sb.pids("vavuve")
            sts = [st for _, c, st in self.sb.exits() if c == "vavuve"]
            own = [st for st in sts if st != -signal.SIGKILL]
            if own:
                return own[0]
            if sts and not left:
                return sts[0]
            if time.monotonic() > deadline:
                raise AssertionError("vavuve did not end; exits so far: %r" % self.sb.exits())
            time.sleep(0.05)

    def alive(self):
        """The positive control of a silence: the client's main loop still
        reads its signal pipe (a SIGUSR1 shows as "sig:N", N the target's
        number for it, and is ignored)."""
        def parent(pid):
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        line = "sig:%d" % (16 if qvkit.ARCH == "mips" else signal.SIGUSR1)
        n = self.stdout_lines().count(line)
        pids = self.sb.pids("vavuve")
        # The client, not its queue poller (the poller's parent is the client).
        for pid in [p for p in pids if parent(p) not in pids]:
            os.kill(pid, signal.SIGUSR1)
        qvkit.wait_until(lambda: self.stdout_lines().count(line) > n, 10,
                         what="the client's answer to SIGUSR1 (lines %r)" % self.stdout_lines())

    def silent(self, seconds, then):
        """Nothing from the client on the wire for `seconds`, then then()."""
        return qvkit.stays(lambda: not self.wire.dhcp(0.25, lambda f: f.dport == 67), seconds,
                           then=then, what="no message from the client")

    # -- scripted server -------------------------------------------------
    def expect(self, mtype, timeout=6, pred=None):
        """The next client message of that type (as a Frame)."""
        got = self.wire.dhcp(timeout, lambda f: f.dport == 67 and f.msg.type == mtype and
                             (pred is None or pred(f)))
        assert got, "no message of type %d from the client" % mtype
        return got[0]

    def answer(self, req, mtype, yiaddr, options=(), dst_ip="255.255.255.255", raw=None, **fields):
        m = reply(req.msg, mtype, SERVER_IP, yiaddr, options, **fields)
        data = frame(m, self.wire.mac, "ff:ff:ff:ff:ff:ff", SERVER_IP, dst_ip, 67, 68)
        self.wire.send(data if raw is None else raw(data))
        return m

    def lease(self, yiaddr="198.18.40.50", lease=20, options=(), offer_options=()):
        """DISCOVER -> OFFER -> REQUEST -> ACK; returns (discover, request)."""
        d = self.expect(DISCOVER)
        self.answer(d, OFFER, yiaddr, list(offer_options))
        r = self.expect(REQUEST)
        opts = ([(51, opt_u32(lease))] if lease is not None else []) + list(options)
        self.answer(r, ACK, yiaddr, opts)
        return d, r


@contextlib.contextmanager
def rig(webd_args=(), client_mac=CLIENT_MAC, server_cidr=SERVER_IP + "/24", extra_hosts=()):
    """A Rig; extra_hosts: [(name, cidr)] further hosts on the bridge."""
    qvkit.require_root()
    with qvkit.Topology() as topo:
        server_ns = topo.host("s", server_cidr)
        client_ns = topo.host("c", None, mac=client_mac)
        for name, cidr in extra_hosts:
            topo.host(name, cidr)
        with qvkit.Sandbox(netns=client_ns, timeout=170) as sb:
            sink = sb.log_sink("/var/log")
            webd = Webd(sb, *webd_args)
            r = Rig(topo, sb, client_ns, server_ns, sink, webd)
            try:
                yield r
                # A sanitizer report ends a detached daemon with 98 or 99.
                bad = [e for e in sb.exits() if e[1] == "vavuve" and e[2] in (98, 99)]
                assert not bad, "vavuve died of a sanitizer report: %r %r" % (
                    bad, r.client.stderr if r.client else b"")
            finally:
                r.wire.close()

