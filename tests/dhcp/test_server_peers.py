"""Real DHCP clients from Debian's archive against dazere: dhclient and
dhcpcd obtain, renew and release a lease; their lease files and the
exported table agree. Each client runs in its own sandbox (private /var and
/run), with a script that only notes the events and sets the address in
its own namespace."""

import os

import pytest

import qvkit
from kit_wire import Wire, ip2b
from kit_server import SERVER_IP, ServerRig, conf

CFG = conf("max_leases 11", "option subnet 255.255.255.0", "option router 198.18.10.1",
           "option lease 6", "min_lease 1")
SCRIPT = """#!/bin/sh
echo "$reason" >> /var/reasons
case "$reason" in
BOUND|RENEW|REBIND|REBOOT) ip addr replace "$new_ip_address/24" dev "$interface" ;;
esac
exit 0
"""


@pytest.fixture(scope="module")
def rig():
    with ServerRig(CFG, clients=2) as r:
        yield r


def mac_of(ns):
    w = Wire(ns)
    try:
        return w.mac
    finally:
        w.close()


def reasons(sb):
    return sb.read("/var/reasons").decode().split() if sb.exists("/var/reasons") else []


def events_for(rig, kind, mac):
    return [d for d in rig.events() if d == b"<5><25>DHCPS:Recv %s from %s" % (kind, mac.upper().encode())]


def check_bound(rig, mac, host):
    rows = [r for r in rig.export() if r[2] == mac]
    assert len(rows) == 1, rows
    state, name, _, ip, expires = rows[0]
    assert (state, name) == (5, host) and expires <= 6
    return ip


def test_dhclient(rig):
    ns = rig.clients[0]
    mac = mac_of(ns)
    # Its own /dev: the peer's syslog lines never reach the machine's log.
    with qvkit.Sandbox(netns=ns, dev=True) as sb:
        sb.write("/var/script", SCRIPT, 0o755)
        sb.write("/var/dhclient.conf", 'send host-name "dhc1";\n')
        common = ["-4", "-cf", "/var/dhclient.conf", "-sf", "/var/script", "-lf", "/var/dhclient.leases",
                  "-pf", "/var/dhclient.pid", "lan0"]
        h = sb.spawn(["/usr/sbin/dhclient", "-d"] + common)
        try:
            qvkit.wait_until(lambda: "BOUND" in reasons(sb), 20, what="dhclient bound")
            ip = check_bound(rig, mac, "dhc1")
            leases = sb.read("/var/dhclient.leases").decode()
            for line in ("fixed-address %s;" % ip, "option subnet-mask 255.255.255.0;",
                         "option routers 198.18.10.1;", "option dhcp-lease-time 6;",
                         "option dhcp-server-identifier %s;" % SERVER_IP):
                assert line in leases
            # Renewal at T1 (3 s): a unicast REQUEST from the bound address.
            qvkit.wait_until(lambda: "RENEW" in reasons(sb), 25, what="dhclient renewed")
            assert len(events_for(rig, b"REQUEST", mac)) >= 2
            assert not events_for(rig, b"DECLINE", mac)
            r = sb.run(["/usr/sbin/dhclient", "-r"] + common, timeout=20)
            assert r.status == 0, r
            qvkit.wait_until(lambda: events_for(rig, b"RELEASE", mac), 20, what="RELEASE")
            assert [r for r in rig.export() if r[2] == mac] == []
        finally:
            h.kill()


def test_dhcpcd(rig):
    ns = rig.clients[1]
    mac = mac_of(ns)
    with qvkit.Sandbox(netns=ns, dev=True) as sb:
        r = sb.run(["/bin/mount", "-t", "tmpfs", "tmpfs", "/run"])
        assert r.status == 0, r
        os.makedirs(sb.host_path("/var/lib/dhcpcd"))
        sb.write("/var/script", SCRIPT, 0o755)
        sb.write("/var/dhcpcd.conf", "hostname dcpc\n")
        h = sb.spawn(["/usr/sbin/dhcpcd", "-4", "-B", "-A", "-L", "-t", "20", "-f", "/var/dhcpcd.conf",
                      "-c", "/var/script", "lan0"])
        try:
            qvkit.wait_until(lambda: "BOUND" in reasons(sb), 20, what="dhcpcd bound")
            ip = check_bound(rig, mac, "dcpc")
            # dhcpcd keeps the acknowledged message itself as its lease file.
            qvkit.wait_until(lambda: sb.exists("/var/lib/dhcpcd/lan0.lease"), 15, what="lease file")
            saved = sb.read("/var/lib/dhcpcd/lan0.lease")
            assert saved[16:20] == ip2b(ip) and saved[236:240] == b"\x63\x82\x53\x63"
            before = len(events_for(rig, b"REQUEST", mac))
            r = sb.run(["/usr/sbin/dhcpcd", "-4", "-n", "lan0"], timeout=20)
            assert r.status == 0, r
            qvkit.wait_until(lambda: len(events_for(rig, b"REQUEST", mac)) > before, 20, what="renew")
            assert check_bound(rig, mac, "dcpc") == ip
            r = sb.run(["/usr/sbin/dhcpcd", "-4", "-k", "lan0"], timeout=20)
            # dhcpcd -k waits only a few seconds for the running dhcpcd to
            # release and end; on a loaded machine it may give up first
            # (status 1, "failed to exit") although the release goes on.
            assert r.status == 0 or r.stderr.endswith(b"failed to exit\n"), r
            qvkit.wait_until(lambda: events_for(rig, b"RELEASE", mac), 20, what="RELEASE")
            assert [r for r in rig.export() if r[2] == mac] == []
        finally:
            h.kill()
