"""dazere on the wire, against a scripted client of raw frames: frame and
option layout, delivery rules, the REQUEST paths, NAK, INFORM, DECLINE,
RELEASE, static leases, lease times, ARP conflicts and the exported
lease table."""

import os
import struct

import pytest

import qvkit
from kit_wire import (ACK, DECLINE, DISCOVER, INFORM, NAK, OFFER, OPT_HOSTNAME, OPT_LEASE,
                      OPT_OVERLOAD, OPT_REQUESTED_IP, OPT_SERVER_ID, OPT_TYPE, OPT_VENDOR, RELEASE, REQUEST,
                      Message, b2ip, ip2b, mac2b, request, udp_socket)
from kit_server import SERVER_IP, ServerRig, conf, exchange, lease, now, offers, unanswered

STATIC_MAC = "02:00:00:00:05:05"
RELAY_IP = "198.18.10.2"
HOLDER_IP = "198.18.10.100"  # first pool address, owned by another host
FOREVER = 0xFFFFFFFF
ROW = struct.Struct((">" if qvkit.ARCH == "mips" else "<") + "I32s16s4sI")
CONFIG = conf(
    "option subnet 255.255.255.0",
    "option router 198.18.10.1",
    "option dns 198.18.10.53",
    "option domain lan",
    "option lease 3600",
    "static_lease %s 198.18.10.50" % STATIC_MAC,
    start="198.18.10.100", end="198.18.10.130")
REPLY_CODES = [53, 54, 51, 1, 3, 6, 15]

_macs = iter(range(1, 1 << 16))


def new_mac():
    n = next(_macs)
    return "02:00:00:00:%02x:%02x" % (n >> 8, n & 0xFF)


@pytest.fixture(scope="module")
def rig():
    with ServerRig(CONFIG, clients=1, holders={"h": [HOLDER_IP], "r": [RELAY_IP]}, start=False) as r:
        r.webd("fill", 0x5A)
        r.start()
        r.w = r.wire()
        yield r


def rows_of(segment):
    """Raw 60-byte rows up to the all-zero row, decoded in the board's order."""
    rows = []
    for i in range(0, len(segment) - 59, 60):
        raw = segment[i:i + 60]
        if raw == bytes(60):
            return rows, i
        rows.append(ROW.unpack(raw))
    return rows, None


def check_reply_frame(f, kind, mac, dst_ip, eth_dst=None):
    assert f.msg.type == kind
    assert (f.eth_dst, f.ip_src, f.ip_dst, f.sport, f.dport) == (eth_dst or mac, SERVER_IP, dst_ip, 67, 68)
    assert (f.ip_len, f.udp_len, len(f.payload), f.ttl, f.ip_first) == (576, 556, 548, 64, 0x45)
    assert f.ip_ok and f.udp_ok
    assert f.msg.op == 2 and f.msg.chaddr == mac2b(mac).ljust(16, b"\0")
    assert f.msg.opt(OPT_SERVER_ID) == ip2b(SERVER_IP)
    assert f.msg.end_index() <= 547


def test_never_written_at_startup(rig):
    assert rig.segment() == b"\x5a" * 16384


def test_offer_ack_layout_conflict_and_export(rig):
    mac = new_mac()
    offer, ack = lease(rig.w, mac, host=b"pc-one")
    # The holder answered the probe for the first pool address.
    assert offer.msg.yiaddr != HOLDER_IP
    for f, kind in ((offer, OFFER), (ack, ACK)):
        check_reply_frame(f, kind, mac, offer.msg.yiaddr)
        assert f.msg.codes() == REPLY_CODES
        assert f.msg.opt(OPT_LEASE) == struct.pack("!I", 3600)
        assert f.msg.yiaddr == offer.msg.yiaddr and f.msg.flags == 0
    rig.wait_event("DHCPS:Send ACK to %s" % offer.msg.yiaddr)
    ev = [d for d in rig.events() if mac.upper().encode() in d or offer.msg.yiaddr.encode() in d]
    assert ev[-4:] == [
        b"<5><25>DHCPS:Recv DISCOVER from " + mac.upper().encode(),
        b"<5><25>DHCPS:Send OFFER with ip " + offer.msg.yiaddr.encode(),
        b"<5><25>DHCPS:Recv REQUEST from " + mac.upper().encode(),
        b"<5><25>DHCPS:Send ACK to " + offer.msg.yiaddr.encode()]

    rows = rig.export()
    mine = [r for r in rows if r[2] == mac]
    assert len(mine) == 1
    state, host, _, ip, expires = mine[0]
    assert (state, host, ip) == (5, "pc-one", offer.msg.yiaddr)
    assert 3590 <= expires <= 3600
    # The conflict record holds the holder's address but is not exported.
    assert HOLDER_IP not in [r[3] for r in rows]
    # A second new client is not offered the holder's address either.
    o2 = exchange(rig.w, request(DISCOVER, new_mac(), xid=0x2002))
    assert o2 and o2[0].msg.yiaddr not in (HOLDER_IP, offer.msg.yiaddr)

    seg = rig.segment()
    rows_raw, end = rows_of(seg)
    assert end is not None and seg[end + 60:] == b"\x5a" * (16384 - end - 60)
    raw = [r for r in rows_raw if r[2][:6] == mac2b(mac)][0]
    assert raw[0] == 5
    assert raw[1] == b"pc-one".ljust(32, b"\0")
    assert raw[2] == mac2b(mac).ljust(16, b"\0")
    assert raw[3] == ip2b(offer.msg.yiaddr)


DELIVERY = [
    # name, flags, vendor, eth broadcast
    ("broadcast flag", 0x8000, None, True),
    ("MSFT 98", 0, b"MSFT 98", True),
    ("MSFT 98 with a blank", 0, b"MSFT 98 ", False),
    ("unicast", 0, None, False),
]


@pytest.mark.parametrize("name,flags,vendor,bcast", DELIVERY, ids=[d[0] for d in DELIVERY])
def test_offer_delivery(rig, name, flags, vendor, bcast):
    mac = new_mac()
    opts = [(OPT_VENDOR, vendor)] if vendor else []
    d = request(DISCOVER, mac, xid=0x3000 + flags, options=opts, flags=flags)
    offers = exchange(rig.w, d)
    assert len(offers) == 1
    f = offers[0]
    if bcast:
        check_reply_frame(f, OFFER, mac, "255.255.255.255", eth_dst="ff:ff:ff:ff:ff:ff")
    else:
        check_reply_frame(f, OFFER, mac, f.msg.yiaddr)
    # The vendor class counts as the broadcast flag, and the reply says so.
    assert f.msg.flags == (0x8000 if bcast else 0)


def test_relay_gets_offer_by_udp(rig):
    sock = udp_socket(rig.holders["r"], RELAY_IP, 67)
    try:
        sock.settimeout(5)
        d = request(DISCOVER, new_mac(), xid=0x4004, giaddr=RELAY_IP, hops=1)
        rig.w.send_msg(d)
        data, src = sock.recvfrom(2048)
        assert src == (SERVER_IP, 67)
        assert len(data) == 548
        m = Message.parse(data)
        assert (m.type, m.xid, m.giaddr) == (OFFER, 0x4004, RELAY_IP)
        assert m.codes() == REPLY_CODES
        # A NAK for the relayed client goes to the relay as well.
        r = request(REQUEST, d.chaddr[:6], xid=0x4005, giaddr=RELAY_IP)
        rig.w.send_msg(r)
        data, src = sock.recvfrom(2048)
        m = Message.parse(data)
        assert (m.type, m.codes(), src) == (NAK, [53, 54], (SERVER_IP, 67))
    finally:
        sock.close()


def test_nak_renew_and_lease_time_rules(rig):
    mac = new_mac()
    # Asking for 120 s gets 120 s; the ACK for 30 s (below min_lease) gets 3600.
    offer, _ = lease(rig.w, mac, extra=[(OPT_LEASE, struct.pack("!I", 120))])
    assert offer.msg.opt(OPT_LEASE) == struct.pack("!I", 120)
    yi = offer.msg.yiaddr
    renew = request(REQUEST, mac, xid=0x5001, ciaddr=yi, options=[(OPT_LEASE, struct.pack("!I", 30))],
                    flags=0x8000)
    acks = exchange(rig.w, renew)
    assert len(acks) == 1
    check_reply_frame(acks[0], ACK, mac, yi)  # unicast to ciaddr although the flag is set
    assert acks[0].msg.opt(OPT_LEASE) == struct.pack("!I", 3600)
    assert acks[0].msg.ciaddr == yi

    wrong = request(REQUEST, mac, xid=0x5002, options=[(OPT_REQUESTED_IP, ip2b("198.18.10.119"))])
    naks = exchange(rig.w, wrong)
    assert len(naks) == 1
    f = naks[0]
    check_reply_frame(f, NAK, mac, "255.255.255.255", eth_dst="ff:ff:ff:ff:ff:ff")
    assert f.msg.codes() == [53, 54]
    assert f.msg.yiaddr == "0.0.0.0"
    rig.wait_event("DHCPS:Server id not found and request an invalid ip")

    # Another client asking for this client's address is refused, naming it.
    other = request(REQUEST, new_mac(), xid=0x5003, options=[(OPT_REQUESTED_IP, ip2b(yi))])
    naks = exchange(rig.w, other)
    assert [n.msg.type for n in naks] == [NAK]
    a, b, c, d = (int(x) for x in yi.split("."))
    rig.wait_event("DHCPS:REQUEST ip %02x%02x%02x%02x already reserved by %s" % (a, b, c, d, mac.upper()))


def test_request_for_other_server_is_ignored(rig):
    r = request(REQUEST, new_mac(), xid=0x6001, options=[(OPT_REQUESTED_IP, ip2b("198.18.10.118")),
                                                         (OPT_SERVER_ID, ip2b("198.18.10.9"))])
    unanswered(rig.w, [r], 1.5, then=lambda: offers(rig.w, new_mac()))


def test_request_after_restart_is_checked_and_acked(rig):
    mac = new_mac()
    r = request(REQUEST, mac, xid=0x6101, options=[(OPT_REQUESTED_IP, ip2b("198.18.10.117"))])
    acks = exchange(rig.w, r)
    assert [a.msg.type for a in acks] == [ACK]
    assert acks[0].msg.yiaddr == "198.18.10.117"
    # Outside the pool: refused.
    r = request(REQUEST, new_mac(), xid=0x6102, options=[(OPT_REQUESTED_IP, ip2b("198.18.10.99"))])
    assert [a.msg.type for a in exchange(rig.w, r)] == [NAK]
    rig.wait_event("DHCPS:REQUEST ip c6120a63 is not in the address pool")
    # Held by a host that answers ARP: refused.
    r = request(REQUEST, new_mac(), xid=0x6103, options=[(OPT_REQUESTED_IP, ip2b(HOLDER_IP))])
    assert [a.msg.type for a in exchange(rig.w, r)] == [NAK]


def test_inform(rig):
    mac = new_mac()
    i = request(INFORM, mac, xid=0x7001, ciaddr="198.18.10.77", flags=0x8000)
    acks = exchange(rig.w, i)
    assert len(acks) == 1
    f = acks[0]
    check_reply_frame(f, ACK, mac, "198.18.10.77")
    assert f.msg.codes() == [53, 54, 1, 3, 6, 15]
    assert f.msg.yiaddr == "0.0.0.0"
    rig.wait_event("DHCPS:Recv INFORM from " + mac.upper())


def test_static_lease(rig):
    offer, ack = lease(rig.w, STATIC_MAC, host=b"printer")
    for f, kind in ((offer, OFFER), (ack, ACK)):
        check_reply_frame(f, kind, STATIC_MAC, "198.18.10.50")
        assert f.msg.opt(OPT_LEASE) == struct.pack("!I", FOREVER)
    rows = [r for r in rig.export() if r[2] == STATIC_MAC]
    assert rows == [(5, "printer", STATIC_MAC, "198.18.10.50", FOREVER)]
    # Another client may not take the static address (now held by its record).
    r = request(REQUEST, new_mac(), xid=0x8001, options=[(OPT_REQUESTED_IP, ip2b("198.18.10.50"))])
    assert [a.msg.type for a in exchange(rig.w, r)] == [NAK]
    rig.wait_event("DHCPS:REQUEST ip c6120a32 already reserved by " + STATIC_MAC.upper())


def test_decline_and_release(rig):
    mac_d, mac_r = new_mac(), new_mac()
    o_d, _ = lease(rig.w, mac_d, host=b"dec")
    o_r, _ = lease(rig.w, mac_r, host=b"rel")
    # Neither is answered; the export shows both acted on.
    rows = unanswered(rig.w, [request(DECLINE, mac_d, xid=0x9001), request(RELEASE, mac_r, xid=0x9002)],
                      0.5, then=rig.export)
    assert [r for r in rows if r[2] in (mac_d, mac_r)] == []
    # The declined address stays reserved; the released one is free again.
    probe = lambda ip, xid: exchange(rig.w, request(DISCOVER, new_mac(), xid=xid,
                                                    options=[(OPT_REQUESTED_IP, ip2b(ip))]))[0].msg.yiaddr
    assert probe(o_r.msg.yiaddr, 0x9004) == o_r.msg.yiaddr
    assert probe(o_d.msg.yiaddr, 0x9003) != o_d.msg.yiaddr


def test_export_while_busy_probing(rig):
    # The web daemon's SIGUSR1 waits behind the probe of a new client's
    # DISCOVER (a second); the reader sees the export once it is written.
    mac = new_mac()
    lease(rig.w, mac, host=b"busy")
    rig.webd("fill", 0x5A)
    rig.w.send_msg(request(DISCOVER, new_mac(), xid=0x9101))
    assert [r[1] for r in rig.export() if r[2] == mac] == ["busy"]


def test_host_name_bytes_are_cut_and_kept(rig):
    name = b"a%s%n\\\x01" + b"x" * 40
    mac = new_mac()
    lease(rig.w, mac, host=name)
    rig.export()
    raw = [r for r in rows_of(rig.segment())[0] if r[2][:6] == mac2b(mac)]
    assert len(raw) == 1
    assert raw[0][1] == name[:31] + b"\0"


@pytest.mark.parametrize("over,field", [(1, "file"), (2, "sname"), (3, "sname")])
def test_host_name_in_an_overloaded_field(rig, over, field):
    # The overload option names the fields that carry options: the host
    # name there is recorded as in the options field.
    mac = new_mac()
    name = b"over%d" % over
    fields = {"file": b"\xff", field: bytes([OPT_HOSTNAME, len(name)]) + name + b"\xff"}
    lease(rig.w, mac, host=None, both=[(OPT_OVERLOAD, bytes([over]))], **fields)
    assert [r[1] for r in rig.export() if r[2] == mac] == [name.decode()]


def test_dropped_messages(rig):
    mac = new_mac()
    no_type = request(DISCOVER, mac, xid=0xA001)
    no_type.options = [(12, b"x")]
    zero_mac = request(DISCOVER, "00:00:00:00:00:00", xid=0xA002)
    offer = request(OFFER, mac, xid=0xA003)
    empty_type = request(DISCOVER, mac, xid=0xA004)
    empty_type.options = [(OPT_TYPE, b"")]
    before = len(rig.events())
    unanswered(rig.w, [no_type, zero_mac, offer, empty_type], 1.5,
               also=lambda: rig.events()[before:] == [], then=lambda: offers(rig.w, new_mac()))


def test_options_that_do_not_fit_are_left_out():
    dns_lines = ["option dns " + ",".join("198.18.%d.%d" % (i, j) for j in range(1, 5)) for i in range(15)]
    cfg = conf("option subnet 255.255.255.0", *dns_lines, "option domain " + "d" * 45)
    with ServerRig(cfg) as rig:
        w = rig.wire()
        offers = exchange(w, request(DISCOVER, new_mac(), xid=0xB001))
        assert len(offers) == 1
        m = offers[0].msg
        # 3 + 6 + 6 + 6 + 242 option bytes: the 47 of the domain do not fit.
        assert m.codes() == [53, 54, 51, 1, 6]
        assert len(m.opt(6)) == 240
        assert m.end_index() == 240 + 263
        assert offers[0].udp_ok


def test_pool_where_every_address_answers():
    pool = ["198.18.10.100", "198.18.10.101", "198.18.10.102"]
    with ServerRig(conf("max_leases 3", start=pool[0], end=pool[-1]), holders={"h": pool}) as rig:
        w = rig.wire()
        assert exchange(w, request(DISCOVER, new_mac(), xid=0xC001), timeout=5) == []
        d = rig.wait_event(b"<3><23>DHCPS:no ip addresses to give, OFFER abandoned", timeout=10)
        assert d == b"<3><23>DHCPS:no ip addresses to give, OFFER abandoned"
        # The conflicts fill the table: a second search probes nothing and
        # still finds nothing, and nothing is exported.
        assert unanswered(w, [request(DISCOVER, new_mac(), xid=0xC002)], 1.5,
                          then=rig.export) == []


def arp(op, sha, spa, tpa, dst="ff:ff:ff:ff:ff:ff", tha="00:00:00:00:00:00"):
    return (mac2b(dst) + mac2b(sha) + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) +
            mac2b(sha) + ip2b(spa) + mac2b(tha) + ip2b(tpa)).ljust(60, b"\0")


PROBES = [
    # name, targets (one per try), what the other host does, offered
    ("late answer amid other traffic", ["198.18.10.125", "198.18.10.129", "198.18.10.130"], "late", False),
    ("answer shorter than 42 bytes", ["198.18.10.126"], "short", True),
    ("answer from the client itself", ["198.18.10.127"], "own", True),
    ("request for the address", ["198.18.10.128"], "request", True),
]
LATE_NOISE = 12  # ARP frames 50 ms apart before the late answer (0.6 s)


def probe_once(rig, target, how):
    """One DISCOVER asking for target while another host acts on the
    server's ARP probe; returns (offered, seconds from seeing the probe to
    sending the answer)."""
    import threading
    mac = new_mac()
    other = "02:99:00:00:00:%02x" % int(target.split(".")[3])
    peer = rig.wire()
    done = threading.Event()
    took = []

    def holder():
        asked = peer.frames(10, pred=lambda d: d[12:14] == b"\x08\x06" and d[20:22] == b"\x00\x01"
                            and d[38:42] == ip2b(target))
        if not asked:
            return
        seen = now()
        server_mac = asked[0][6:12]
        if how == "late":
            # Other ARP traffic wakes the probe's wait again and again; the
            # answer comes well into the second and still counts.
            for k in range(LATE_NOISE):
                peer.send(arp(1, "02:99:00:00:01:01", "198.18.10.201", "198.18.10.%d" % (202 + k)))
                done.wait(0.05)
            peer.send(arp(2, other, target, SERVER_IP, dst=server_mac, tha=server_mac))
        elif how == "short":
            peer.send(arp(2, other, target, SERVER_IP, dst=server_mac, tha=server_mac)[:41])
        elif how == "own":
            peer.send(arp(2, mac, target, SERVER_IP, dst=server_mac, tha=server_mac))
        else:
            peer.send(arp(1, other, target, SERVER_IP))
        took.append(now() - seen)

    t = threading.Thread(target=holder)
    t.start()
    try:
        offers = exchange(rig.w, request(DISCOVER, mac, xid=0xD000 + int(target.split(".")[3]),
                                         options=[(OPT_REQUESTED_IP, ip2b(target))]))
    finally:
        done.set()
        t.join()
    assert len(offers) == 1
    return offers[0].msg.yiaddr == target, took[0] if took else None


@pytest.mark.parametrize("name,targets,how,offered", PROBES, ids=[p[0] for p in PROBES])
def test_arp_probe(rig, name, targets, how, offered):
    for target in targets:
        got, took = probe_once(rig, target, how)
        assert took is not None, "no probe for %s" % target
        # A loaded machine may send the late answer after the second has
        # run out; only an answer sent in time says something.
        if how == "late" and got and took > 0.85:
            continue
        assert got == offered, (target, took)
        return
    pytest.fail("the late answer never went out within the probe's second")
