"""vavuve against ISC dhcpd (Debian's isc-dhcp-server): forty classless
static routes, which the server sends as several pieces of option 121
(RFC 3396), the last of them in the file field. The server runs in
a sandbox on the server host with its configuration, lease and pid files
in its private /var."""

import qvkit
from kit_client import DECONFIG, SERVER_IP, NsWire, report_line, rig, tx_checksum_off_under_emulator
from kit_wire import ACK, OPT_OVERLOAD, ip2b

GATEWAY = "198.18.40.2"
ROUTES = [("198.19.%d.0" % i, "255.255.255.0", GATEWAY) for i in range(40)]
# Options the client asks for before 121, long enough that the reply spills
# over into the file field: a domain name and static routes (option 33,
# itself in two pieces).
DOMAIN = "d" * 60 + ".example"
STATIC = [("198.19.%d.1" % (100 + i), GATEWAY) for i in range(50)]

CONF = """
option classless-static-routes code 121 = array of unsigned integer 8;
default-lease-time 600;
max-lease-time 600;
authoritative;
ping-check false;
subnet 198.18.40.0 netmask 255.255.255.0 {
  range 198.18.40.100 198.18.40.110;
  option subnet-mask 255.255.255.0;
  option routers %(router)s;
  option domain-name-servers 198.18.40.2, 198.18.40.3;
  option domain-name "%(domain)s";
  option static-routes %(static)s;
  option classless-static-routes %(classless)s;
}
""" % {
    "router": SERVER_IP,
    "domain": DOMAIN,
    "static": ", ".join("%s %s" % r for r in STATIC),
    "classless": ", ".join("24, %s, %s" % (",".join(d.split(".")[:3]), g.replace(".", ","))
                           for d, _, g in ROUTES),
}


def pieces(msg, code):
    """(area, value) of each piece of an option in RFC 3396 order."""
    def walk(area, data):
        i = 0
        while i < len(data) and data[i] != 255:
            if data[i] == 0:
                i += 1
                continue
            n = data[i + 1]
            yield area, data[i], bytes(data[i + 2:i + 2 + n])
            i += 2 + n
    over = msg.opt(OPT_OVERLOAD)
    over = over[0] if over else 0
    found = list(walk("options", msg.raw_options))
    if over & 1:
        found += walk("file", msg.file)
    if over & 2:
        found += walk("sname", msg.sname)
    return [(a, v) for a, c, v in found if c == code]


def dhcpd(srv):
    srv.write("/var/dhcpd.conf", CONF.encode())
    srv.write("/var/dhcpd.leases", b"")
    p = srv.spawn(["/usr/sbin/dhcpd", "-4", "-f", "-d", "-cf", "/var/dhcpd.conf", "-lf", "/var/dhcpd.leases",
                   "-pf", "/var/dhcpd.pid", "lan0"])
    qvkit.wait_until(lambda: b"Sending on" in p.stderr or p.p.poll() is not None, 20, what="dhcpd up")
    assert p.p.poll() is None, p.stderr
    return p


def test_classless_routes_in_pieces_from_isc_dhcpd():
    with rig() as r:
        tx_checksum_off_under_emulator(r.server_ns)
        # Its own /dev: the server's syslog lines never reach the machine's log.
        with qvkit.Sandbox(netns=r.server_ns, dev=True) as srv:
            d = dhcpd(srv)
            cw = NsWire(r.client_ns)
            r.start()
            ack = cw.dhcp(30, lambda f: f.sport == 67 and f.msg.type == ACK)
            assert ack, "no ACK from dhcpd: %r" % d.stderr
            m = ack[0].msg
            # The server split the routes: the options field holds the
            # first piece, the file field the rest.
            routes = pieces(m, 121)
            assert [a for a, _ in routes] == ["options", "file"], routes
            assert b"".join(v for _, v in routes) == b"".join(
                bytes([24]) + ip2b(dest)[:3] + ip2b(gw) for dest, _, gw in ROUTES)
            r.webd.wait_reports(2, 20)
            rep = r.webd.reports()
            leased = rep[1].split(" ip=")[1].split()[0]
            assert leased.startswith("198.18.40.1"), rep
            assert rep == DECONFIG + report_line(0, leased, "255.255.255.0", SERVER_IP, "198.18.40.2",
                                                 "198.18.40.3", ROUTES[:32])
            recs = [x[7:] for x in r.records() if "static route" in x and "GET" not in x]
            # The first 32 routes fill the report: no room for option 33's.
            assert recs == ["DHCPC: get 32 static route from classless static route option(121)",
                            "DHCPC: parse static route option error"]
