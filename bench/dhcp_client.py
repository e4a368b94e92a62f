"""Time to the first lease and memory (resident, and proportional: vavuve
runs as two processes that share most pages): vavuve against dhcpcd and
dhclient, each against dazere and dnsmasq on one topology, on the links'
default settings. Every sandbox has its own /dev, so no peer writes into
the machine's log. Prints a table and the ratios; asserts nothing."""

import statistics
import sys
import time

from benchenv import use_build  # noqa: E402

build = use_build(sys.argv[1] if len(sys.argv) > 1 else None, helpers=["dhcp"])

import qvkit  # noqa: E402
from kit_client import Webd  # noqa: E402

RUNS = 3
SERVER = "198.18.44.1"
CONF = b"interface lan0\nstart 198.18.44.100\nend 198.18.44.200\noption subnet 255.255.255.0\n" \
       b"option lease 600\nauto_time 0\n"


def memory(sb, comm):
    """(resident, proportional) KiB summed over the processes of comm."""
    return qvkit.memory_kib(sb.pids(comm))


def start_server(kind, srv):
    if kind == "dazere":
        srv.run([qvkit.tool("webd_shm"), "create"])
        srv.spawn(["dazere"]).wait(20)
        qvkit.wait_until(lambda: srv.pids("dazere"), 10)
    else:
        srv.spawn(["/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--port=0", "--user=root",
                   "--group=root", "--interface=lan0", "--bind-interfaces",
                   "--dhcp-leasefile=/var/run/dnsmasq.leases",
                   "--dhcp-range=198.18.44.100,198.18.44.200,255.255.255.0,10m"])
        qvkit.wait_until(lambda: srv.pids("dnsmasq"), 10)


def run_client(kind, sb):
    """Start the client; return (seconds to the lease, (resident, proportional) KiB)."""
    if kind == "vavuve":
        webd = Webd(sb)
        t = time.monotonic()
        sb.spawn(["vavuve", "-i", "lan0", "-C"])
        qvkit.wait_until(lambda: any(" status=0 " in l for l in webd.lines()), 30)
        took = time.monotonic() - t
        time.sleep(0.3)
        return took, memory(sb, "vavuve")
    if kind == "dhclient":
        t = time.monotonic()
        p = sb.spawn(["/usr/sbin/dhclient", "-d", "-4", "-sf", "/bin/true", "-lf", "/var/run/dhclient.leases",
                      "-pf", "/var/run/dhclient.pid", "lan0"])
        qvkit.wait_until(lambda: b"bound to" in p.stderr, 30)
        took = time.monotonic() - t
        return took, memory(sb, "dhclient")
    sb.run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    sb.run(["mkdir", "-p", "/var/lib/dhcpcd", "/var/db"])
    t = time.monotonic()
    p = sb.spawn(["/usr/sbin/dhcpcd", "-B", "-d", "-4", "-f", "/dev/null", "--nohook", "resolv.conf",
                  "-C", "resolv.conf", "lan0"])
    qvkit.wait_until(lambda: b"leased" in p.stderr, 40)
    took = time.monotonic() - t
    return took, memory(sb, "dhcpcd")


def measure(server, client):
    times, rss, pss = [], [], []
    for i in range(RUNS):
        with qvkit.Topology() as topo:
            sns = topo.host("s", SERVER + "/24")
            cns = topo.host("c")
            with qvkit.Sandbox(netns=sns, etc={"dazere.conf": CONF}, dev=True) as srv, \
                    qvkit.Sandbox(netns=cns, dev=True, timeout=90) as sb:
                start_server(server, srv)
                took, mem = run_client(client, sb)
                times.append(took)
                rss.append(mem[0])
                pss.append(mem[1])
    return statistics.median(times), statistics.median(rss), statistics.median(pss)


def main():
    qvkit.require_root()
    rows = {}
    for server in ("dazere", "dnsmasq"):
        for client in ("vavuve", "dhcpcd", "dhclient"):
            try:
                rows[server, client] = measure(server, client)
            except Exception as e:  # a peer that does not come up is reported, not fatal
                rows[server, client] = None
                print("%s/%s: %s" % (server, client, e))
    print("%-8s %-9s %10s %10s %10s" % ("server", "client", "lease s", "RSS KiB", "PSS KiB"))
    for (server, client), v in rows.items():
        if v:
            print("%-8s %-9s %10.2f %10d %10d" % (server, client, v[0], v[1], v[2]))
    for server in ("dazere", "dnsmasq"):
        ours = rows.get((server, "vavuve"))
        for peer in ("dhcpcd", "dhclient"):
            theirs = rows.get((server, peer))
            if ours and theirs:
                print("%s: vavuve/%s time %.2f, memory %.2f (proportional %.2f)"
                      % (server, peer, ours[0] / theirs[0], ours[1] / max(theirs[1], 1),
                         ours[2] / max(theirs[2], 1)))


main()
