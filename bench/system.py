"""The whole router, one run (see bench/system).

1. Boot to the first lease on the LAN: from the start of the router's init
   to the first DHCPACK on the LAN's switch (tcpdump's time stamps), with
   Debian's dhclient on the LAN host already asking once a second:
   - the simulated router (scripts/main), ROUNDS times, against the same
     router assembled from Debian's programs in the same namespaces;
   - the router image as the real system of an x86_64 guest and of a
     big-endian MIPS guest (qemu, software emulation: the boot of the
     kernel counts too), from qemu's start.
2. Resident memory of the running router with one lease on each side:
   RSS and PSS (/proc/PID/smaps_rollup) of every process in its PID
   namespace, by role, qorvane's against Debian's dnsmasq (LAN DHCP
   server), dhcpcd (WAN client), rsyslogd (system log), agetty (console);
   dash runs their start-up script, and process 1 is qorvane's init on
   both sides. The web daemon's stand-in (a test program) is left out.
   Inside the guests the same figures for qorvane's router alone.
"""

import os
import statistics
import sys
import threading
import time

from benchenv import SRC as src, use_build  # noqa: E402

build = use_build(sys.argv[1] if len(sys.argv) > 1 else None)
mips = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(src, "build", "mips"))

sys.path.insert(0, os.path.join(src, "router"))
import qvkit  # noqa: E402
import qvrouter  # noqa: E402
import qvvm  # noqa: E402

ROUNDS = 3
# dhclient asks once a second from the start (it would back off to 15 s).
FAST = b"initial-interval 1;\nbackoff-cutoff 1;\ntimeout 300;\n"

PEER_RC = b"""#!/bin/sh
# The router of Debian's programs: the same bridge and addresses.
ip link set lo up
ip link add br0 type bridge
ip link set eth0 master br0
ip link set eth0 up
ip addr add 198.18.10.1/24 dev br0
ip link set br0 up
ip link set eth1 up
mkdir -p /var/log /var/lib/misc /var/lib/dhcpcd
rsyslogd -f /etc/rsyslog.conf -i /run/rsyslogd.pid
dnsmasq --conf-file=/dev/null --port=0 --interface=br0 --bind-interfaces \\
    --dhcp-range=198.18.10.100,198.18.10.199,255.255.255.0,24h --dhcp-option=3,198.18.10.1 \\
    --dhcp-leasefile=/var/lib/misc/dnsmasq.leases --pid-file=/run/dnsmasq.pid
dhcpcd -4 -b eth1
"""
PEER_INITTAB = b"::sysinit:/bin/dash /etc/qvpeer.rc\n::respawn:/sbin/agetty -L console 115200 vt102\n"
# No kernel log: the machine's is not the router's (qorvane's klogd is
# refused there as well).
RSYSLOG = b'module(load="imuxsock")\n*.* /var/log/messages\n'

ROLES = [("init", ("init",)), ("system log", ("syslogd", "klogd", "rsyslogd")),
         ("DHCP server", ("dazere", "dnsmasq")), ("DHCP client", ("vavuve", "dhcpcd")),
         ("console getty", ("getty", "agetty"))]


def dhcp_type(frame):
    """The DHCP message type of an Ethernet frame, or None."""
    if len(frame) < 14 + 20 + 8 + 240 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    at = 14 + (frame[14] & 15) * 4 + 8 + 240
    while at + 2 <= len(frame) and frame[at] != 255:
        if frame[at] == 0:
            at += 1
            continue
        if frame[at] == 53:
            return frame[at + 2]
        at += 2 + frame[at + 1]
    return None


def first(cap, kind, after=0.0):
    for ts, f in cap.records():
        if ts >= after and dhcp_type(f) == kind:
            return ts
    return None


class Asking:
    """dhclient on the LAN host, started and asking before the router
    boots; .lease once it has one."""

    def __init__(self, net):
        self.cap = net.lan.capture("udp port 67 or udp port 68")
        self.lease = self.error = None
        self.thread = threading.Thread(target=self._run, args=(net,), daemon=True)
        self.thread.start()
        qvkit.wait_until(lambda: first(self.cap, 1), 30, what="the LAN client's first DISCOVER")

    def _run(self, net):
        try:
            self.lease = net.lan_client(conf=FAST, timeout=300)
        except Exception as e:  # reported by seconds()
            self.error = e

    def seconds(self, t0):
        """From t0 to the first ACK, once the client has its lease."""
        self.thread.join(300)
        self.cap.stop()
        ack = first(self.cap, 5, t0)
        assert self.lease and ack, "no lease on the LAN: %r" % self.error
        return ack - t0


def steady(sb):
    """The processes of the sandbox, once the same ones have run for a
    second (the DHCP clients' hooks have ended)."""
    def names(pids):
        out = []
        for p in pids:
            try:
                with open("/proc/%d/comm" % p) as f:
                    out.append(f.read().strip())
            except OSError:
                pass
        return sorted(out)
    deadline = time.monotonic() + 30
    pids = sb.all_pids()
    while time.monotonic() < deadline:
        time.sleep(1)
        now = sb.all_pids()
        if names(now) == names(pids):
            return now
        pids = now
    return pids


def rollup(text):
    """(RSS, PSS) in KiB from a smaps_rollup text."""
    got = {}
    for line in text.splitlines():
        k, _, v = line.partition(":")
        if k in ("Rss", "Pss"):
            got[k] = int(v.split()[0])
    return got.get("Rss", 0), got.get("Pss", 0)


def memory(pids, skip=("webd_queue",)):
    """{role: [rss, pss, processes]} of the processes."""
    by = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%d/smaps_rollup" % pid) as f:
                rss, pss = rollup(f.read())
        except OSError:
            continue
        if comm in skip:
            continue
        role = next((r for r, names in ROLES if comm in names), "other: " + comm)
        v = by.setdefault(role, [0, 0, 0])
        v[0] += rss
        v[1] += pss
        v[2] += 1
    return by


def ours():
    """The simulated router: boot to the first lease, then its memory."""
    box = {}

    def on_boot(r):
        box["ask"] = Asking(r.net)
        box["t0"] = time.time()

    with qvrouter.Router(timeout=600, on_boot=on_boot) as r:
        s = box["ask"].seconds(box["t0"])
        qvkit.wait_until(r.booted, 60, what="the WAN lease")
        return s, memory(steady(r.sb))


def peers():
    """The same from Debian's programs, in the same kind of namespaces."""
    with qvrouter.Networks(timeout=600) as net:
        ask = Asking(net)
        with qvkit.Sandbox(hold=True, init=[qvkit.applet("init")], console=True,
                           etc={"inittab": PEER_INITTAB, "qvpeer.rc": PEER_RC,
                                "rsyslog.conf": RSYSLOG, "resolv.conf": b""},
                           tmpfs=["/run"], hostname="peers", timeout=600) as sb:
            net.lan.attach(sb.pid, "eth0")
            net.wan.attach(sb.pid, "eth1")
            t0 = time.time()
            sb.release()
            s = ask.seconds(t0)
            qvkit.wait_until(lambda: b"198.18.20." in sb.run(["ip", "-4", "addr", "show", "eth1"]).stdout,
                             60, what="dhcpcd's WAN lease")
            return s, memory(steady(sb))


def guest(arch, build_dir):
    """The router image booted by a guest: boot to the first lease, and the
    router's memory inside."""
    with qvrouter.Networks(timeout=600) as net:
        ask = Asking(net)
        img = qvvm.Image(network=True, arch=arch, build=build_dir)
        with qvvm.Guest(img, nics=[(net.lan, "52:54:00:0a:00:01"), (net.wan, "52:54:00:14:00:01")]) as g:
            t0 = time.time()
            s = ask.seconds(t0)
            g.ready()
            a = g.agent
            by = {}
            for line in a.ok(["ps"]).decode().splitlines()[1:]:
                f = line.split()
                if len(f) < 5 or f[3].startswith("SW") or f[3].startswith("IW"):
                    continue
                r = a.run(["cat", "/proc/%s/smaps_rollup" % f[0]])
                comm = a.run(["cat", "/proc/%s/comm" % f[0]]).stdout.decode().strip()
                if r.status != 0 or comm in ("webd_queue", "guest_agent", "cat", "ps"):
                    continue
                role = next((x for x, names in ROLES if comm in names), "other: " + comm)
                v = by.setdefault(role, [0, 0, 0])
                rss, pss = rollup(r.stdout.decode())
                v[0] += rss
                v[1] += pss
                v[2] += 1
            return s, by


def total(by, with_init=True):
    return [sum(v[i] for r, v in by.items() if with_init or r != "init") for i in range(3)]


def main():
    qvkit.require_root()
    boots, mems = {"qorvane": [], "Debian's programs": []}, {}
    for _ in range(ROUNDS):
        # Alternating, so that a change in the machine's load hits both.
        s, mems["qorvane"] = ours()
        boots["qorvane"].append(s)
        s, mems["Debian's programs"] = peers()
        boots["Debian's programs"].append(s)
    print("boot to the first LAN lease (median of %d, from init's start):" % ROUNDS)
    for k, v in boots.items():
        print("  simulated router, %-18s %5.2f s  (%s)" % (k, statistics.median(v),
                                                          " ".join("%.2f" % x for x in v)))
    print("  ratio qorvane / Debian's programs: %.2f" %
          (statistics.median(boots["qorvane"]) / statistics.median(boots["Debian's programs"])))
    guests = {}
    for arch, b in (("native", build), ("mips", mips)):
        if os.path.exists(os.path.join(b, "qorvane")):
            guests[arch] = guest(arch, b)
            print("  %s guest (qorvane's router as the real system): %.2f s from qemu's start" %
                  ("x86_64" if arch == "native" else "MIPS (Malta, big-endian)", guests[arch][0]))

    print("\nresident memory of the running router, KiB (RSS / PSS, processes):")
    o, p = mems["qorvane"], mems["Debian's programs"]
    print("  %-16s %-24s %-24s %s" % ("role", "qorvane", "Debian's programs", "ratio (PSS)"))
    for role, _ in ROLES:
        a, b = o.get(role, [0, 0, 0]), p.get(role, [0, 0, 0])
        print("  %-16s %7d / %6d (%d)%5s %7d / %6d (%d)%5s %s" % (
            role, a[0], a[1], a[2], "", b[0], b[1], b[2], "",
            "%.2f" % (a[1] / b[1]) if b[1] else "-"))
    for role in sorted(set(o) | set(p)):
        if role.startswith("other"):
            print("  %-16s %s %s" % (role, o.get(role), p.get(role)))
    for label, w in (("daemons", False), ("whole router", True)):
        a, b = total(o, w), total(p, w)
        print("  %-16s %7d / %6d (%d)%5s %7d / %6d (%d)%5s %.2f" % (
            label, a[0], a[1], a[2], "", b[0], b[1], b[2], "", a[1] / b[1]))
    print("  (qorvane's klogd ends in a namespace: no kernel log of its own; rsyslogd runs "
          "without imklog)")
    for arch, (_, by) in guests.items():
        a = total(by)
        print("  in the %s guest: whole router %d / %d KiB (%d processes): %s" % (
            "x86_64" if arch == "native" else "MIPS", a[0], a[1], a[2],
            ", ".join("%s %d/%d" % (r, v[0], v[1]) for r, v in by.items())))


if __name__ == "__main__":
    main()
