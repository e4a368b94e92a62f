"""Test kit, networks: switch namespaces with a bridge and hosts joined to
them by veth pairs (Topology), routers between two switches, captures on
a bridge, and code of the test's own run in a host's network namespace.
Addresses only from 198.18.0.0/15."""

import contextlib
import ctypes
import ipaddress
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

from qvrun import _clib, _resolve, guard, require_root, unique

def ip(*args, check=True):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
    return r


class Capture:
    """tcpdump on the bridge of a Topology, written to a pcap file."""

    def __init__(self, topo, filt=None):
        self.file = os.path.join(topo.dir, unique("cap") + ".pcap")
        # Immediate mode: each frame reaches the file as it passes, not with
        # the next buffer (frames of the last second would be lost at stop).
        cmd = ["ip", "netns", "exec", topo.switch, "tcpdump", "-i", "br0", "-U", "--immediate-mode",
               "-n", "-s", "0", "-w", self.file]
        if filt:
            cmd += filt.split()
        self.p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on" once the capture runs.
        deadline = time.monotonic() + 10
        buf = b""
        while b"listening on" not in buf and time.monotonic() < deadline:
            r, _, _ = select.select([self.p.stderr], [], [], 0.2)
            if r:
                buf += os.read(self.p.stderr.fileno(), 4096)

    def stop(self):
        time.sleep(0.2)
        self.p.send_signal(signal.SIGINT)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.p.wait(5)

    def frames(self):
        """Ethernet frames captured so far, as bytes."""
        return [f for _, f in self.records()]

    def records(self):
        """(time stamp, frame) of each frame captured so far; the time in
        seconds, as time.time() counts."""
        out = []
        with contextlib.suppress(FileNotFoundError):
            with open(self.file, "rb") as f:
                data = f.read()
            if len(data) < 24:
                return out
            magic = data[:4]
            endian = "<" if magic == b"\xd4\xc3\xb2\xa1" else ">"
            i = 24
            while i + 16 <= len(data):
                sec, usec, incl, _ = struct.unpack(endian + "IIII", data[i:i + 16])
                if i + 16 + incl > len(data):
                    break
                out.append((sec + usec / 1e6, data[i + 16:i + 16 + incl]))
                i += 16 + incl
        return out


TEST_NET = ipaddress.ip_network("198.18.0.0/15")


def check_address(addr_cidr):
    """Refuse an address, or a network it lies in, outside 198.18.0.0/15
    (the addresses set aside for tests)."""
    try:
        iface = ipaddress.ip_interface(addr_cidr)
    except ValueError:
        raise ValueError("not an address: %r" % addr_cidr)
    if iface.version != 4 or not iface.network.subnet_of(TEST_NET):
        raise ValueError("test addresses come from 198.18.0.0/15 only: %s" % addr_cidr)
    return iface


class Topology:
    """A switch namespace with a bridge, and hosts joined to it by veth
    pairs. Addresses only from 198.18.0.0/15."""

    def __init__(self):
        self.id = unique("t")
        self.switch = self.id + "sw"
        self.hosts = []
        self.n = 0

    def __enter__(self):
        require_root()
        self.dir = tempfile.mkdtemp(prefix="qvtopo-")
        try:
            self._switch()
        except BaseException:
            # Also an interrupt half-way: nothing made so far stays.
            self.__exit__(None, None, None)
            raise
        return self

    def _switch(self):
        ip("netns", "add", self.switch)
        ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        # No STP delays: ports forward at once.
        ip("-n", self.switch, "link", "set", "br0", "type", "bridge", "forward_delay", "0", "stp_state", "0")
        ip("-n", self.switch, "link", "set", "br0", "up")
        # Where the bridge netfilter module is loaded, the bridge would drop
        # frames with a damaged IPv4 header before they reach a host, which
        # a real switch never does. The setting is the switch namespace's
        # own; without the module there is nothing to turn off.
        ip("netns", "exec", self.switch, "sh", "-c",
           "f=/proc/sys/net/bridge/bridge-nf-call-iptables; [ ! -e $f ] || echo 0 > $f")

    def host(self, name, addr_cidr=None, ifname="lan0", mac=None, gateway=None):
        """A new host namespace joined to the bridge; returns its name.
        gateway: its default route goes there (a router's address)."""
        if len(ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        if addr_cidr:
            check_address(addr_cidr)
        if gateway:
            check_address(gateway)
        ns = "%s%s" % (self.id, name)
        self.hosts.append(ns)  # first: an interrupted add is removed too
        ip("netns", "add", ns)
        self.n += 1
        peer = "p%d" % self.n
        ip("link", "add", "name", ifname, "netns", ns, "type", "veth", "peer", "name", peer,
           "netns", self.switch)
        ip("-n", self.switch, "link", "set", peer, "master", "br0", "up")
        if mac:
            ip("-n", ns, "link", "set", ifname, "address", mac)
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "link", "set", ifname, "up")
        if addr_cidr:
            ip("-n", ns, "addr", "add", addr_cidr, "dev", ifname)
        if gateway:
            ip("-n", ns, "route", "add", "default", "via", gateway)
        return ns

    def router(self, name, addr_cidr, other, other_cidr, ifname="lan0", other_ifname="lan1"):
        """A host of this switch that is joined to the switch of `other`
        (another Topology) too, by its interface other_ifname, and forwards
        IPv4 between the two; returns its name. Hosts of either switch that
        have it as gateway reach each other through it."""
        if len(other_ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        check_address(other_cidr)
        ns = self.host(name, addr_cidr, ifname)
        other.n += 1
        peer = "p%d" % other.n
        # The pair goes with the router's namespace, whichever ends first.
        ip("link", "add", "name", other_ifname, "netns", ns, "type", "veth", "peer", "name", peer,
           "netns", other.switch)
        ip("-n", other.switch, "link", "set", peer, "master", "br0", "up")
        ip("-n", ns, "link", "set", other_ifname, "up")
        ip("-n", ns, "addr", "add", other_cidr, "dev", other_ifname)
        ip("netns", "exec", ns, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")
        return ns

    def attach(self, pid, ifname, mac=None):
        """Join the network namespace of process pid (a sandbox's own:
        Sandbox(hold=True) gives the time to do it before its init runs)
        to the bridge by a veth pair; ifname is its end there, left down."""
        if len(ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        self.n += 1
        peer = "p%d" % self.n
        ip("link", "add", "name", ifname, *(["address", mac] if mac else []), "netns", str(pid),
           "type", "veth", "peer", "name", peer, "netns", self.switch)
        ip("-n", self.switch, "link", "set", peer, "master", "br0", "up")

    def capture(self, filt=None):
        return Capture(self, filt)

    def exec(self, ns, args, **kw):
        """Run a peer program in a host (only its network is the host's:
        none of the GUARDED applets)."""
        guard(list(args), False, _resolve(args[0]))
        return subprocess.run(["ip", "netns", "exec", ns] + list(args), capture_output=True, **kw)

    def __exit__(self, *exc):
        for ns in self.hosts + [self.switch]:
            # Kill what is left in the namespace before removing it.
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in r.stdout.split():
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)
            ip("netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def in_netns(ns, fn, *args):
    """Run fn(*args) in a thread that has entered the named network
    namespace (a Topology's host); sockets it makes stay in that namespace.
    Returns what fn returns, or raises what it raised."""
    box = {}

    def body():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _clib().setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), "setns " + ns)
            finally:
                os.close(fd)
            box["v"] = fn(*args)
        except BaseException as e:  # handed to the caller
            box["e"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "e" in box:
        raise box["e"]
    return box["v"]
