"""dazere against dnsmasq, one run, same topology (see bench/dhcp_server).

A switch, a server host (198.18.0.1/16) and one client host whose raw
socket speaks for every scripted client. For each server in turn:
  1. bind 250 clients, send a warm-up of renewals, then REQUEST renewals
     (ciaddr set, unicast to the server) with 32 in flight for a fixed
     count (20,000), and count ACKs/s;
  2. resident and proportional memory of the daemon;
  3. restart it empty and time 50 new clients from DISCOVER to ACK, all
     started at once (dazere probes each address for a second by ARP;
     dnsmasq runs its own ICMP check).
Both servers log every reply to our own syslogd (-C, the router's ring)
and run with it on one processor, as on the router. The records syslogd
took during the counted renewals are reported beside the rate (two per
ACK were sent): a server that drops the records its log daemon cannot
take at once pays less for its logging than one that waits for it. Each sandbox has its own /dev: nothing reaches the machine's log.
Loads are bounded in count and time and stay inside the namespaces."""

import os
import struct
import subprocess
import sys
import time

from benchenv import use_build  # noqa: E402

build = use_build(sys.argv[1] if len(sys.argv) > 1 else None, helpers=["dhcp"])

import qvkit  # noqa: E402
import kit_wire as w  # noqa: E402

SERVER = "198.18.0.1"
N_BOUND, N_WARMUP, N_RENEW, WINDOW, N_NEW = 250, 2000, 20000, 32, 50
PHASE_LIMIT = 240.0


def client(i):
    return "02:00:00:01:%02x:%02x" % (i >> 8, i & 0xFF), "198.18.1.%d" % (i + 1) if i < 254 else \
        "198.18.2.%d" % (i - 253)


def frames_for(mac, ip, server_mac, msg_type, opts, ciaddr, flags=0, dst="unicast"):
    m = w.request(msg_type, mac, xid=0, options=opts, ciaddr=ciaddr, flags=flags)
    if dst == "unicast":
        return w.frame(m, mac, server_mac, ip, SERVER, 68, 67, udp_sum=False)
    return w.frame(m, mac, "ff:ff:ff:ff:ff:ff", "0.0.0.0", "255.255.255.255", 68, 67, udp_sum=False)


XID_AT = 14 + 20 + 8 + 4


def with_xid(fr, xid):
    return fr[:XID_AT] + struct.pack("!I", xid) + fr[XID_AT + 4:]


def renewals(bound, server_mac, n, first_xid):
    """n unicast renewal REQUESTs, round the bound clients, each with its
    own xid: [(xid, frame)]."""
    reqs = []
    for k in range(n):
        i = list(bound)[k % len(bound)]
        mac, _ = client(i)
        xid = first_xid + k
        reqs.append((xid, with_xid(frames_for(mac, bound[i], server_mac, w.REQUEST, [], bound[i]), xid)))
    return reqs


def replies(wire, timeout):
    """(xid, type, yiaddr) of DHCP replies arriving within timeout."""
    out = []
    # Returns as soon as one reply is there, with all that are queued.
    for data in wire.frames(timeout, pred=lambda d: len(d) > 282 and d[12:14] == b"\x08\x00" and d[23] == 17
                            and d[36:38] == b"\x00\x44", count=1):
        m = w.Message.parse(data[42:])
        out.append((m.xid, m.type, m.yiaddr))
    return out


def drain(wire, quiet=0.05):
    got = []
    while True:
        r = replies(wire, quiet)
        if not r:
            return got
        got += r


def pipeline(wire, reqs, window, limit):
    """Send reqs [(xid, frame)] keeping `window` unanswered; resend after
    0.5 s of silence. Returns (acks, seconds)."""
    pending = {}
    queue = list(reqs)
    acks = 0
    start = time.monotonic()
    last = start
    while (queue or pending) and time.monotonic() - start < limit:
        while queue and len(pending) < window:
            xid, fr = queue.pop(0)
            pending[xid] = fr
            wire.send(fr)
        got = replies(wire, 0.5)
        if not got:
            if time.monotonic() - last > 0.5:
                for fr in pending.values():
                    wire.send(fr)
                last = time.monotonic()
            continue
        last = time.monotonic()
        for xid, t, _ in got:
            if xid in pending and t == w.ACK:
                del pending[xid]
                acks += 1
    return acks, time.monotonic() - start


def bind_all(wire, server_mac, n, via_discover):
    """Bind n clients; returns {i: ip}."""
    bound = {}
    for i in range(n):
        mac, ip = client(i)
        xid = 0x01000000 + i
        if via_discover:
            d = w.request(w.DISCOVER, mac, xid=xid, flags=0x8000)
            wire.send_msg(d)
            offers = wire.dhcp(3, pred=lambda f, x=xid: f.msg.xid == x and f.msg.type == w.OFFER)
            if not offers:
                continue
            yi = offers[0].msg.yiaddr
            r = w.request(w.REQUEST, mac, xid=xid, flags=0x8000, options=[
                (w.OPT_REQUESTED_IP, w.ip2b(yi)), (w.OPT_SERVER_ID, w.ip2b(SERVER))])
            wire.send_msg(r)
        else:
            yi = ip
            # Init-reboot from the address itself: the server checks it without a probe.
            r = w.request(w.REQUEST, mac, xid=xid, ciaddr=ip, options=[(w.OPT_REQUESTED_IP, w.ip2b(ip))])
            wire.send(w.frame(r, mac, server_mac, ip, SERVER, 68, 67))
        acks = wire.dhcp(3, pred=lambda f, x=xid: f.msg.xid == x and f.msg.type == w.ACK)
        if acks:
            bound[i] = acks[0].msg.yiaddr
    return bound


def daemon_pid(sb, comm):
    """Host pid of the running (not exited) process of that name."""
    def alive():
        for p in sb.pids(comm):
            with open("/proc/%d/stat" % p) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    return p
        return None
    qvkit.wait_until(lambda: alive() is not None, 20, what=comm)
    return alive()


def pin(*pids):
    """All on one processor, the last of those this benchmark may use."""
    cpu = max(os.sched_getaffinity(0))
    for p in pids:
        os.sched_setaffinity(p, {cpu})


def log_daemon(sb):
    """Our syslogd -C at /var/log of sb, and /dev/log leading to it (the C
    library's syslog client of a peer); returns (its handle, its host pid)."""
    h = sb.spawn(["syslogd", "-n", "-C"])
    qvkit.wait_until(lambda: sb.exists("/var/log") and sb.pids("syslogd"), 20, what="syslogd")
    os.symlink("/var/log", sb.host_path("/dev/log"))
    return h, daemon_pid(sb, "syslogd")


def received(logd):
    """Records the log daemon has taken so far: one line each on its
    standard output (which reaches its file a buffer at a time, so a few
    dozen may not show yet)."""
    return logd.stdout.count(b"Receive message:")


def renew_phase(wire, bound, server_mac, logd):
    """Warm-up, then the counted renewals: (ACKs, seconds, records the log
    daemon took meanwhile)."""
    pipeline(wire, renewals(bound, server_mac, N_WARMUP, 0x03000000), WINDOW, PHASE_LIMIT)
    drain(wire)
    before = received(logd)
    acks, secs = pipeline(wire, renewals(bound, server_mac, N_RENEW, 0x04000000), WINDOW, PHASE_LIMIT)
    drain(wire)
    return acks, secs, received(logd) - before


def new_clients(wire, n, limit):
    """All n DISCOVER at once; REQUEST on each OFFER; seconds until n ACKs."""
    macs = {0x02000000 + i: client(1000 + i)[0] for i in range(n)}
    start = time.monotonic()
    for xid, mac in macs.items():
        wire.send_msg(w.request(w.DISCOVER, mac, xid=xid, flags=0x8000))
    acked = set()
    requested = set()
    last_kick = start
    while len(acked) < n and time.monotonic() - start < limit:
        for xid, t, yi in replies(wire, 0.5):
            if xid not in macs:
                continue
            if t == w.OFFER and xid not in requested:
                requested.add(xid)
                wire.send_msg(w.request(w.REQUEST, macs[xid], xid=xid, flags=0x8000, options=[
                    (w.OPT_REQUESTED_IP, w.ip2b(yi)), (w.OPT_SERVER_ID, w.ip2b(SERVER))]))
            elif t == w.ACK:
                acked.add(xid)
        if time.monotonic() - last_kick > 15:
            # Lost on the way: ask again for those without an offer.
            for xid, mac in macs.items():
                if xid not in requested:
                    wire.send_msg(w.request(w.DISCOVER, mac, xid=xid, flags=0x8000))
            last_kick = time.monotonic()
    return len(acked), time.monotonic() - start


def run_dazere(topo, srv, cli):
    conf = ("interface lan0\nstart 198.18.1.1\nend 198.18.2.254\nmax_leases 272\nauto_time 0\n"
            "option subnet 255.255.0.0\noption lease 86400\n").encode()
    res = {}
    with qvkit.Sandbox(netns=srv, etc={"dazere.conf": conf, "resolv.conf": b"nameserver 127.0.0.1\n"},
                       dev=True, timeout=900) as sb:
        logd, logd_pid = log_daemon(sb)
        sb.run([qvkit.tool("webd_shm"), "create"])
        wire = w.Wire(cli)
        server_mac = w.Wire(srv).mac

        def start():
            assert sb.spawn(["dazere"]).wait(30).status == 0
            pid = daemon_pid(sb, "dazere")
            pin(pid, logd_pid)
            qvkit.wait_until(lambda: any(l.split()[1].endswith(":0043") for l in
                                         open("/proc/%d/net/udp" % pid).readlines()[1:]), 20)
            return pid
        pid = start()
        t = time.monotonic()
        bound = bind_all(wire, server_mac, N_BOUND, via_discover=False)
        res["bound"] = len(bound)
        print("dazere: bound %d in %.1f s" % (len(bound), time.monotonic() - t), file=sys.stderr)
        drain(wire)
        res["acks"], res["secs"], res["records"] = renew_phase(wire, bound, server_mac, logd)
        res["rss"], res["pss"] = qvkit.memory_kib([pid])
        os.kill(pid, 15)
        qvkit.wait_until(lambda: not sb.pids("dazere"), 10)
        start()
        drain(wire)
        res["new_acked"], res["new_secs"] = new_clients(wire, N_NEW, PHASE_LIMIT)
        wire.close()
    return res


def run_dnsmasq(topo, srv, cli, ping):
    res = {}
    with qvkit.Sandbox(netns=srv, dev=True, timeout=900) as sb:
        logd, logd_pid = log_daemon(sb)
        wire = w.Wire(cli)
        server_mac = w.Wire(srv).mac

        def start():
            args = ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                    "--interface=lan0", "--bind-interfaces", "--user=root", "--dhcp-authoritative",
                    "--dhcp-range=198.18.1.1,198.18.2.254,255.255.0.0,24h", "--dhcp-lease-max=1000",
                    "--dhcp-leasefile=/var/dnsmasq.leases", "--pid-file=/var/dnsmasq.pid"]
            if not ping:
                args.append("--no-ping")
            h = sb.spawn(args)
            pid = daemon_pid(sb, "dnsmasq")
            pin(pid, logd_pid)
            time.sleep(0.5)
            return h, pid
        if not ping:
            h, pid = start()
            bound = bind_all(wire, server_mac, N_BOUND, via_discover=True)
            res["bound"] = len(bound)
            # dnsmasq answers a renewal through the kernel: give it the clients'
            # hardware addresses, as a bound client would answer ARP.
            batch = "".join("neigh replace %s lladdr %s dev lan0 nud permanent\n" % (ip, client(i)[0])
                            for i, ip in bound.items())
            subprocess.run(["ip", "-n", srv, "-batch", "-"], input=batch.encode(), check=True)
            drain(wire)
            res["acks"], res["secs"], res["records"] = renew_phase(wire, bound, server_mac, logd)
            res["rss"], res["pss"] = qvkit.memory_kib([pid])
        else:
            h, pid = start()
            drain(wire)
            res["new_acked"], res["new_secs"] = new_clients(wire, N_NEW, PHASE_LIMIT)
        h.kill()
        wire.close()
    return res


def main():
    qvkit.require_root()
    with qvkit.Topology() as topo:
        srv = topo.host("s", SERVER + "/16")
        cli = topo.host("c")
        d = run_dazere(topo, srv, cli)
    with qvkit.Topology() as topo:
        srv = topo.host("s", SERVER + "/16")
        cli = topo.host("c")
        n = run_dnsmasq(topo, srv, cli, ping=False)
    with qvkit.Topology() as topo:
        srv = topo.host("s", SERVER + "/16")
        cli = topo.host("c")
        n.update(run_dnsmasq(topo, srv, cli, ping=True))
    d_rate = d["acks"] / d["secs"]
    n_rate = n["acks"] / n["secs"]
    print("renewals of %d bound clients (%d requests after %d of warm-up, %d in flight, one processor):"
          % (N_BOUND, N_RENEW, N_WARMUP, WINDOW))
    print("  dazere  %8.0f ACK/s (%d bound, %d ACKs in %.2f s)" % (d_rate, d["bound"], d["acks"], d["secs"]))
    print("  dnsmasq %8.0f ACK/s (%d bound, %d ACKs in %.2f s, --no-ping)" % (n_rate, n["bound"], n["acks"],
                                                                             n["secs"]))
    print("  ratio dazere/dnsmasq: %.2f (goal >= 1)" % (d_rate / n_rate if n_rate else float("nan")))
    print("  log records syslogd took meanwhile (two sent per ACK): dazere %d of %d, dnsmasq %d of %d"
          % (d["records"], 2 * d["acks"], n["records"], 2 * n["acks"]))
    print("%d new clients, DISCOVER to ACK, all at once:" % N_NEW)
    print("  dazere  %6.1f s (%d acknowledged; one blocking 1 s ARP probe per address)" % (d["new_secs"],
                                                                                       d["new_acked"]))
    print("  dnsmasq %6.1f s (%d acknowledged; its own ping check)" % (n["new_secs"], n["new_acked"]))
    print("  ratio dazere/dnsmasq time: %.2f" % (d["new_secs"] / n["new_secs"] if n["new_secs"] else float("nan")))
    print("memory after the renewals (resident, proportional):")
    print("  dazere  %6d KiB %6d KiB" % (d["rss"], d["pss"]))
    print("  dnsmasq %6d KiB %6d KiB" % (n["rss"], n["pss"]))
    print("  ratio dazere/dnsmasq: %.2f %.2f" % (d["rss"] / n["rss"] if n["rss"] else float("nan"),
                                              d["pss"] / n["pss"] if n["pss"] else float("nan")))


if __name__ == "__main__":
    main()
