"""vavuve against a scripted server on raw frames: the exact messages and
their options, the -q exit, the lease-time rules, damaged frames and the
lease report with its routes."""

import pytest

from kit_client import CLIENT_MAC, DECONFIG, SERVER_IP, report_line, rig
from kit_wire import ACK, DISCOVER, OFFER, REQUEST, frame, ip2b, mac2b, opt_ip, opt_u32, reply

CLIENT_ID = bytes([1]) + mac2b(CLIENT_MAC)
PARAMS = bytes([1, 3, 6, 15, 33, 43, 44, 46, 47, 121, 249])


def test_discover_request_ack_and_quit():
    with rig() as r:
        r.start("-q", "-H", "wanbox")
        d = r.expect(DISCOVER)
        m = d.msg
        assert (d.ip_src, d.ip_dst, d.sport, d.dport, d.eth_dst) == ("0.0.0.0", "255.255.255.255", 68, 67,
                                                                     "ff:ff:ff:ff:ff:ff")
        assert (d.ip_len, d.udp_len, d.ip_ok, d.udp_ok, d.ttl) == (576, 556, True, True, 64)
        assert m.codes() == [53, 57, 61, 12, 60, 55]
        assert (m.op, m.htype, m.hlen, m.flags, m.ciaddr) == (1, 1, 6, 0x8000, "0.0.0.0")
        assert m.chaddr[:6] == mac2b(CLIENT_MAC)
        assert [m.opt(c) for c in (57, 61, 12, 60, 55)] == [b"\x04\x00", CLIENT_ID, b"wanbox",
                                                            b"MSFT 5.0", PARAMS]
        r.answer(d, OFFER, "198.18.40.50", [(51, opt_u32(20))])
        q = r.expect(REQUEST)
        assert q.msg.codes() == [53, 57, 61, 12, 60, 50, 54, 55]
        assert (q.msg.xid, q.msg.flags, q.msg.ciaddr) == (m.xid, 0x8000, "0.0.0.0")
        assert (q.msg.opt(50), q.msg.opt(54)) == (ip2b("198.18.40.50"), ip2b(SERVER_IP))
        assert (q.ip_src, q.ip_dst) == ("0.0.0.0", "255.255.255.255")
        # The duplicate-address probe: sender address 0.0.0.0.
        r.answer(q, ACK, "198.18.40.50", [(51, opt_u32(20)), (1, opt_ip("255.255.255.0")),
                                          (3, opt_ip(SERVER_IP)), (6, opt_ip("198.18.40.2"))])
        arp = r.wire.frames(10, lambda b: b[12:14] == b"\x08\x06")
        assert arp, "no ARP probe"
        a = arp[0]
        assert (a[20:22], a[22:28], a[28:32], a[32:38], a[38:42]) == (
            b"\x00\x01", mac2b(CLIENT_MAC), bytes(4), bytes(6), ip2b("198.18.40.50"))
        assert r.client_exit() == 0
        r.webd.wait_reports(2)
        assert r.webd.reports() == DECONFIG + report_line(0, "198.18.40.50", "255.255.255.0", SERVER_IP,
                                                          "198.18.40.2")
        rec = r.records()
        assert "<5><25>DHCPC Send DISCOVER with request ip 0 and unicast flag 0" in rec
        assert "<5><25>DHCPC Recv OFFER from server c6122801 with ip c6122832" in rec
        assert "<5><25>DHCPC Send REQUEST to server c6122801 with request ip c6122832" in rec
        assert "<5><25>DHCPC Recv ACK from server c6122801 with ip c6122832 lease time 20" in rec
        assert ("<5><25>DHCPC:GET ip:c6122832 mask:ffffff00 gateway:c6122801 dns1:c6122802 dns2:0 "
                "static route:0") in rec
        assert r.stdout_lines() == ["info, vavuve (v0.9.9-pre) started"]


@pytest.mark.parametrize("lease,record_lease", [(None, 3600), (0xFFFFFFFF, 4294967295)])
def test_ack_lease_time_rules(lease, record_lease):
    # Without option 51 the lease is an hour; an infinite lease never
    # renews (no REQUEST flood from wrapped timers).
    with rig() as r:
        r.start()
        r.lease(lease=lease)
        r.wait_record("DHCPC Recv ACK from server c6122801 with ip c6122832 lease time %d" % record_lease)
        r.silent(3, then=r.alive)


def _bad(kind):
    """A transform of a good OFFER frame (Ethernet bytes) into a damaged one."""
    def ip_sum(b):
        return b[:24] + bytes([b[24] ^ 0xFF]) + b[25:]

    def udp_sum(b):
        return b[:40] + bytes([b[40] ^ 0xFF]) + b[41:]

    def ip_options(b):
        return b[:14] + b"\x46" + b[15:]

    return {"ip-checksum": ip_sum, "udp-checksum": udp_sum, "ip-options": ip_options}[kind]


def test_damaged_and_foreign_offers_are_dropped():
    # Each damaged or foreign OFFER carries its own address; the REQUEST
    # shows that only the good one (no UDP checksum, Ethernet padding) was
    # taken. Frames with a bad IPv4 header checksum come first, between the
    # others and right before the good one: dropping them must not cost
    # the frames queued behind them, so the one good OFFER sent is enough.
    with rig() as r:
        # Before the first lease the -r address is asked for.
        r.start("-r", "198.18.40.66")
        d = r.expect(DISCOVER)
        assert d.msg.opt(50) == ip2b("198.18.40.66")
        good_msg = reply(d.msg, OFFER, SERVER_IP, "198.18.40.99")

        def broadcast(m, dport=68, **kw):
            return frame(m, r.wire.mac, "ff:ff:ff:ff:ff:ff", SERVER_IP, "255.255.255.255", 67, dport, **kw)

        def spoiled(kind, host):
            return _bad(kind)(broadcast(reply(d.msg, OFFER, SERVER_IP, "198.18.40.%d" % host)))

        foreign = [
            reply(d.msg, OFFER, SERVER_IP, "198.18.40.70", xid=d.msg.xid ^ 1),
            reply(d.msg, OFFER, SERVER_IP, "198.18.40.71", chaddr=bytes(16)),
            reply(d.msg, ACK, SERVER_IP, "198.18.40.72"),
        ]
        no_type = reply(d.msg, OFFER, SERVER_IP, "198.18.40.73")
        no_type.options = [(54, ip2b(SERVER_IP))]
        empty_type = reply(d.msg, OFFER, SERVER_IP, "198.18.40.74")
        empty_type.options = [(53, b""), (54, ip2b(SERVER_IP))]
        no_sid = reply(d.msg, OFFER, SERVER_IP, "198.18.40.75")
        no_sid.options = [(53, b"\x02")]
        odd = reply(d.msg, OFFER, SERVER_IP, "198.18.40.76")  # wrong port, cut short
        bad = [spoiled("ip-checksum", 59)]
        bad += [broadcast(m) for m in foreign + [no_type, empty_type, no_sid]]
        bad += [spoiled("ip-checksum", 58),
                broadcast(odd, dport=67), broadcast(odd, size=239)]
        bad += [spoiled(kind, 60 + i) for i, kind in enumerate(["udp-checksum", "ip-options", "ip-checksum"])]
        good = broadcast(good_msg, udp_sum=False) + bytes(30)
        for b in bad + [good]:
            r.wire.send(b)
        q = r.expect(REQUEST, 15)
        assert q.msg.opt(50) == ip2b("198.18.40.99")


R121 = bytes([24, 192, 168, 5, 10, 0, 0, 1]) + bytes([0, 10, 0, 0, 2]) + bytes([32, 10, 9, 8, 7, 10, 0, 0, 3])
R249 = bytes([16, 172, 16, 10, 0, 0, 4])
R33 = ip2b("10.0.0.0") + ip2b("10.0.0.5") + ip2b("192.168.1.0") + ip2b("10.0.0.6") + ip2b("10.1.0.5") + \
    ip2b("10.0.0.7")
ROWS121 = [("192.168.5.0", "255.255.255.0", "10.0.0.1"), ("0.0.0.0", "0.0.0.0", "10.0.0.2"),
           ("10.9.8.7", "255.255.255.255", "10.0.0.3")]
ROWS249 = [("172.16.0.0", "255.255.0.0", "10.0.0.4")]
ROWS33 = [("10.0.0.0", "255.0.0.0", "10.0.0.5"), ("192.168.1.0", "255.255.255.0", "10.0.0.6"),
          ("10.1.0.5", "255.255.255.255", "10.0.0.7")]
MANY121 = b"".join(bytes([8, 10 + i // 256 % 100, 10, 0, 0, 9]) for i in range(40))
ROWSMANY = [("%d.0.0.0" % (10 + i // 256 % 100), "255.0.0.0", "10.0.0.9") for i in range(32)]

E121 = "DHCPC: parse classless static route option error"
E249 = "DHCPC: parse Microsoft classless static route option error"
E33 = "DHCPC: parse static route option error"


def G(n, which):
    return {121: "DHCPC: get %d static route from classless static route option(121)",
            249: "DHCPC: get %d static route from Microsoft classless static route option(249)",
            33: "DHCPC: get %d static route from static route option(33)"}[which] % n


@pytest.mark.parametrize("options,dns,rows,records", [
    ([(121, R121), (249, R249), (33, R33)], ["198.18.40.2", "198.18.40.3", "198.18.40.4"],
     ROWS121 + ROWS249 + ROWS33, [G(3, 121), G(1, 249), G(3, 33)]),
    # A width of 33, a cut-short entry and a 12-byte option 33 are errors;
    # the other options still give their rows.
    ([(121, bytes([33]) + bytes(8)), (249, R249 + bytes([24, 1])), (33, R33[:8])], ["198.18.40.2"],
     [("10.0.0.0", "255.0.0.0", "10.0.0.5")], [E121, E249, G(1, 33)]),
    ([(121, R121), (33, R33[:12])], [], ROWS121, [G(3, 121), E33]),
    # Forty routes fill the 32 rows; no room is left for 249 and 33.
    ([(121, MANY121), (249, R249), (33, R33)], [], ROWSMANY, [G(32, 121), E249, E33]),
    # Both classless options with the same routes: each route twice.
    ([(121, R249), (249, R249)], [], ROWS249 * 2, [G(1, 121), G(1, 249)]),
])
def test_lease_report_routes(options, dns, rows, records):
    with rig() as r:
        r.start("-q")
        opts = list(options) + [(1, opt_ip("255.255.255.0"))]
        if dns:
            opts.append((6, opt_ip(*dns)))
        r.lease(options=opts)
        assert r.client_exit() == 0
        r.webd.wait_reports(2)
        d = (dns + ["0.0.0.0", "0.0.0.0"])[:2]
        assert r.webd.reports() == DECONFIG + report_line(0, "198.18.40.50", "255.255.255.0", "0.0.0.0",
                                                          d[0], d[1], rows)
        got = [x[7:] for x in r.records() if "static route" in x and "GET" not in x]
        assert got == records
