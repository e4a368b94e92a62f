"""vavuve's timers against a scripted server: the DISCOVER schedule and
the -n exit, NAK, renewal, rebinding and the end of a lease, the
DECLINE after an ARP conflict, and a renewal answered at once."""

import time

import qvkit
from kit_client import CLIENT_MAC, DECONFIG, SERVER_IP, report_line, rig
from kit_wire import ACK, DECLINE, DISCOVER, NAK, OFFER, REQUEST, frame, ip2b, opt_ip, opt_u32, reply

def _discovers(r, n, timeout=20):
    out = []
    for _ in range(n):
        f = r.expect(DISCOVER, timeout)
        out.append((time.monotonic(), f))
    return out


def _gaps(stamped):
    return [b[0] - a[0] for a, b in zip(stamped, stamped[1:])]


def near(got, want, tol=1.2):
    """Timers run on whole seconds of uptime: an action may come up to a
    second off the ideal time."""
    return len(got) == len(want) and all(abs(g - w) <= tol for g, w in zip(got, want))


def test_no_offer_schedule_flags_and_now_exit():
    # -u: the first three DISCOVERs without the broadcast flag, the last two
    # with it; one series at 0, 2, 4, 8, 10 s, then "leasefail" and -n ends
    # the client with status 1.
    with rig() as r:
        r.start("-n", "-u", "-C")
        ds = _discovers(r, 5)
        assert near(_gaps(ds), [2, 2, 4, 2]), _gaps(ds)
        assert [f.msg.flags for _, f in ds] == [0, 0, 0, 0x8000, 0x8000]
        assert len({f.msg.xid for _, f in ds}) == 1
        assert ds[0][1].msg.codes() == [53, 57, 60, 55]
        assert r.client_exit(10) == 1
        assert r.webd.wait_reports(2) == DECONFIG + report_line(2)
        assert "<5><25>DHCPC DHCP Service unavailable, recv no OFFER" in r.records()
        assert "<5><25>DHCPC Send DISCOVER with request ip 0 and unicast flag 1" in r.records()


def test_nak_while_requesting():
    # "nak" only (no deconfig from REQUESTING), then DISCOVER again ~3 s on.
    with rig() as r:
        r.start()
        d = r.expect(DISCOVER)
        r.answer(d, OFFER, "198.18.40.50")
        q = r.expect(REQUEST)
        r.answer(q, NAK, "0.0.0.0")
        t = time.monotonic()
        d2 = r.expect(DISCOVER)
        assert near([time.monotonic() - t], [3])
        assert d2.msg.opt(50) is None and d2.msg.xid != d.msg.xid
        r.webd.wait_reports(2)
        assert r.webd.reports() == DECONFIG + report_line(1)
        r.wait_record("DHCPC Recv NAK from server c6122801 with ip c6122832")


def test_stopped_server_renew_rebind_and_lease_end():
    # Lease 20 s: t1 10, t2 17. Unicast renewals at 10, 13 and 15 s through
    # the kernel (the stand-in put the address on the interface), broadcast
    # rebinds at 17 and 18 s, the lease ends at 19 s: "deconfig", and the
    # next DISCOVER asks for the old address.
    with rig() as r:
        r.start()
        r.lease(options=[(1, opt_ip("255.255.255.0"))])
        t0 = time.monotonic()
        r.webd.wait_reports(2)
        assert r.webd.ask("apply lan0", "appl") == "applied"
        seen = []
        while True:
            f = r.wire.dhcp(25, lambda f: f.dport == 67)
            assert f, seen
            f = f[0]
            seen.append((time.monotonic() - t0, f.msg.type, f.ip_dst, f.msg.ciaddr))
            if f.msg.type == DISCOVER:
                assert f.msg.opt(50) == ip2b("198.18.40.50")
                break
        ci = "198.18.40.50"
        assert [x[1:] for x in seen] == [(REQUEST, SERVER_IP, ci)] * 3 + [(REQUEST, "255.255.255.255", ci)] * 2 + [
            (DISCOVER, "255.255.255.255", "0.0.0.0")]
        assert near([x[0] for x in seen], [10, 13, 15, 17, 18, 19]), seen
        # The report goes out just before the DISCOVER; the stand-in may
        # read it a moment after the frame was seen.
        r.webd.wait_reports(3, 10)
        assert r.webd.reports()[-1:] == DECONFIG


def test_arp_conflict_declines():
    # A holder owns the offered address and answers the probe: DECLINE,
    # no "deconfig" from REQUESTING, the next DISCOVER 12 s later.
    with rig(extra_hosts=[("h", "198.18.40.77/24")]) as r:
        r.start()
        r.lease(yiaddr="198.18.40.77")
        dec = r.expect(DECLINE)
        t = time.monotonic()
        assert dec.msg.codes() == [53, 57, 61, 60, 50, 54]
        assert (dec.msg.opt(50), dec.msg.opt(54), dec.msg.ciaddr) == (ip2b("198.18.40.77"), ip2b(SERVER_IP),
                                                                      "0.0.0.0")
        assert (dec.ip_src, dec.ip_dst) == ("0.0.0.0", "255.255.255.255")
        d = r.expect(DISCOVER, 15)
        assert near([time.monotonic() - t], [12])
        assert d.msg.opt(50) is None
        assert r.webd.reports() == DECONFIG
        r.wait_record("DHCPC: offered address is in use (got ARP reply), Send decline")


def test_renewal_ack_that_comes_at_once_is_taken():
    # The server answers the unicast renewal at once, unicast, while the
    # client is slowed down in every close (0.3 s, injected by strace): the
    # ACK must find the listening socket open, and no other socket of the
    # client bound to port 68 may take it. Start-up is slow under the
    # delays (a sanitizer's start closes many files).
    with rig() as r:
        r.client = r.sb.spawn(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=close",
                               "-e", "inject=close:delay_enter=300000", qvkit.applet("vavuve"), "-i", "lan0"])
        mask = [(1, opt_ip("255.255.255.0"))]
        d = r.expect(DISCOVER, 60)
        r.answer(d, OFFER, "198.18.40.50")
        q = r.expect(REQUEST, 15)
        r.answer(q, ACK, "198.18.40.50", [(51, opt_u32(20))] + mask)
        r.webd.wait_reports(2, 15)
        assert r.webd.ask("apply lan0", "appl") == "applied"
        q = r.expect(REQUEST, 20, pred=lambda f: f.msg.ciaddr != "0.0.0.0")
        assert (q.ip_src, q.ip_dst, q.sport) == ("198.18.40.50", SERVER_IP, 68)
        ack = reply(q.msg, ACK, SERVER_IP, "198.18.40.50", [(51, opt_u32(20))] + mask)
        r.wire.send(frame(ack, r.wire.mac, CLIENT_MAC, SERVER_IP, "198.18.40.50", 67, 68))
        assert r.webd.wait_reports(3, 15)[2] == report_line(0, "198.18.40.50", "255.255.255.0")[0]
        # Answered: no second renewal at t1 + (t2 - t1) / 2.
        r.silent(5, then=r.alive)
