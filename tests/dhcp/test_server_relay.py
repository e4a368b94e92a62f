"""dazere serving a subnet behind a router, through Debian's ISC relay
(dhcrelay) on a host of that subnet, to Debian's dhclient: the lease comes
through the relay, and the renewal at T1, which the client sends straight
to the server through the router, is answered straight back to it.

    server 198.18.50.1 -- router 198.18.50.254 | 198.18.51.1 -- relay 198.18.51.2
                                                               \\- dhclient
"""

import qvkit
from kit_wire import ACK, Wire
from kit_server import ServerRig, conf

SERVER = "198.18.50.1"
RELAY = "198.18.51.2"
CFG = conf("max_leases 11", "option subnet 255.255.255.0", "option router 198.18.51.1",
           "option lease 6", "min_lease 1", start="198.18.51.100", end="198.18.51.110")
SCRIPT = """#!/bin/sh
echo "$reason $new_ip_address" >> /var/reasons
case "$reason" in
BOUND|RENEW|REBIND|REBOOT)
  ip addr replace "$new_ip_address/24" dev "$interface"
  ip route replace default via "$new_routers" ;;
esac
exit 0
"""


def reasons(sb):
    return sb.read("/var/reasons").decode().splitlines() if sb.exists("/var/reasons") else []


def test_lease_through_relay_and_renewal_from_another_subnet():
    with ServerRig(CFG, clients=0, server_cidr=SERVER + "/24", gateway="198.18.50.254") as rig, \
            qvkit.Topology() as far:
        rig.topo.router("r", "198.18.50.254/24", far, "198.18.51.1/24")
        relay_ns = far.host("y", RELAY + "/24", gateway="198.18.51.1")
        client_ns = far.host("c")
        # Their own /dev: the peers' syslog lines never reach the machine's log.
        with qvkit.Sandbox(netns=relay_ns, dev=True) as relay, \
                qvkit.Sandbox(netns=client_ns, dev=True) as sb:
            dr = relay.spawn(["/usr/sbin/dhcrelay", "-4", "-d", "-pf", "/var/dhcrelay.pid", "-i", "lan0",
                              SERVER])
            qvkit.wait_until(lambda: b"Sending on" in dr.stderr or dr.p.poll() is not None, 20,
                             what="dhcrelay up")
            assert dr.p.poll() is None, dr.stderr
            wire = Wire(client_ns)
            sb.write("/var/script", SCRIPT, 0o755)
            h = sb.spawn(["/usr/sbin/dhclient", "-d", "-4", "-cf", "/dev/null", "-sf", "/var/script",
                          "-lf", "/var/dhclient.leases", "-pf", "/var/dhclient.pid", "lan0"])
            try:
                bound = qvkit.wait_until(lambda: [l for l in reasons(sb) if l.startswith("BOUND ")], 30,
                                         what="dhclient bound through the relay: %r" % dr.stderr)
                ip = bound[0].split()[1]
                assert ip.startswith("198.18.51.1"), bound
                # The server answered the relay.
                rig.wait_event(b"<5><25>DHCPS:Send ACK to " + ip.encode())
                # Renewal at T1 (3 s): unicast from the leased address to the
                # server, acknowledged straight to the client by the server.
                qvkit.wait_until(lambda: "RENEW " + ip in reasons(sb), 20,
                                 what="dhclient renewed (reasons %r)" % reasons(sb))
                acks = wire.dhcp(10, lambda f: f.msg.type == ACK and f.ip_src == SERVER, count=1)
                assert acks, "no ACK from the server itself"
                f = acks[0]
                assert (f.ip_dst, f.dport, f.msg.ciaddr, f.msg.yiaddr, f.msg.giaddr) == \
                    (ip, 68, ip, ip, "0.0.0.0"), f
                assert not [l for l in reasons(sb) if l.split()[0] in ("EXPIRE", "FAIL", "REBIND")], \
                    reasons(sb)
                acked = [d for d in rig.events() if d == b"<5><25>DHCPS:Send ACK to " + ip.encode()]
                assert len(acked) >= 2, rig.events()
                mac = wire.mac
                rows = [r for r in rig.export() if r[2] == mac]
                assert [(r[0], r[3]) for r in rows] == [(5, ip)], rows
            finally:
                h.kill()
                wire.close()
