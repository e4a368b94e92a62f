"""vavuve's unanswered REQUESTs: three at 0, 2 and 4 s, then a new DISCOVER
series 10 s after the last one; a "deconfig" report only when the REQUESTs
followed a renew command, not while requesting an offer."""

import time

import pytest

from kit_client import DECONFIG, SERVER_IP, report_line, rig
from kit_wire import DISCOVER, OFFER, REQUEST, ip2b, opt_ip, opt_u32

LEASED = "198.18.40.50"
BOUND = report_line(0, LEASED, "255.255.255.0")


def near(got, want, tol=1.2):
    """Timers run on whole seconds of uptime: an action may come up to a
    second off the ideal time."""
    return len(got) == len(want) and all(abs(g - w) <= tol for g, w in zip(got, want))


def requesting(r):
    d = r.expect(DISCOVER)
    r.answer(d, OFFER, LEASED)
    return d, ("0.0.0.0", "255.255.255.255", "0.0.0.0"), DECONFIG, None


def renew_ordered(r):
    d, _ = r.lease(lease=600, options=[(1, opt_ip("255.255.255.0"))])
    r.webd.wait_reports(2)
    assert r.webd.ask("apply lan0", "appl") == "applied"
    r.webd.send("cmd 1")
    return d, (LEASED, SERVER_IP, LEASED), DECONFIG + BOUND + DECONFIG, ip2b(LEASED)


@pytest.mark.parametrize("reach", [requesting, renew_ordered])
def test_unanswered_requests_restart_discovery(reach):
    with rig() as r:
        r.start()
        first, route, reports, option50 = reach(r)
        sent = []
        # Every client message up to the next DISCOVER: no fourth REQUEST.
        while not sent or sent[-1][1].msg.type != DISCOVER:
            f = r.wire.dhcp(14, lambda f: f.dport == 67)
            assert f, sent
            sent.append((time.monotonic(), f[0]))
        assert [f.msg.type for _, f in sent] == [REQUEST] * 3 + [DISCOVER]
        assert all((f.ip_src, f.ip_dst, f.msg.ciaddr) == route and f.msg.xid == first.msg.xid
                   for _, f in sent[:3]), [(f.ip_src, f.ip_dst, f.msg.ciaddr) for _, f in sent]
        gaps = [b[0] - a[0] for a, b in zip(sent, sent[1:])]
        assert near(gaps, [2, 2, 10]), gaps
        d = sent[-1][1]
        assert d.msg.xid != first.msg.xid and d.msg.opt(50) == option50
        r.webd.wait_reports(len([l for l in reports if l.startswith("report")]))
        assert r.webd.reports() == reports
