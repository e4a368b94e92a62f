"""vavuve against our own server dazere: the whole road from the first
report to the release."""

import qvkit
from kit_client import CLIENT_MAC, DECONFIG, report_line, rig
from kit_wire import RELEASE, REQUEST

CONF = b"""interface lan0
start 198.18.40.100
end 198.18.40.110
option subnet 255.255.255.0
option router 198.18.40.1
option dns 198.18.40.1 198.18.40.2 198.18.40.3
option lease 20
auto_time 0
"""

LEASED = "198.18.40.100"
BOUND = report_line(0, LEASED, "255.255.255.0", "198.18.40.1", "198.18.40.1", "198.18.40.2")


def test_lease_renew_export_release_with_dazere():
    with rig() as r:
        with qvkit.Sandbox(netns=r.server_ns, etc={"dazere.conf": CONF}) as srv:
            assert srv.run([qvkit.tool("webd_shm"), "create"]).status == 0
            d = srv.spawn(["dazere"])
            assert d.wait(20).status == 0, d.stderr
            pid = int(qvkit.wait_until(lambda: srv.exists("/var/run/dazere.pid") and
                                       srv.read("/var/run/dazere.pid").strip(), 5))
            r.start()
            # deconfig, DISCOVER, the server's probe, OFFER, REQUEST, ACK, the
            # client's probe, bound.
            r.webd.wait_reports(2, 15)
            assert r.webd.reports() == DECONFIG + BOUND
            assert r.webd.ask("apply lan0", "appl") == "applied"
            # Unicast renewal at t1 (10 s), acknowledged: a "renew" report.
            q = r.expect(REQUEST, 15, pred=lambda f: f.msg.ciaddr != "0.0.0.0")
            assert (q.ip_src, q.ip_dst, q.msg.ciaddr) == (LEASED, "198.18.40.1", LEASED)
            r.webd.wait_reports(3, 10)
            assert r.webd.reports() == DECONFIG + BOUND + BOUND
            # The export follows SIGUSR1 asynchronously: under load it may
            # land after the tool's short wait, so ask again until it shows.
            def exported():
                dump = srv.run([qvkit.tool("webd_shm"), "export", str(pid)]).stdout.decode()
                return any(CLIENT_MAC in l and LEASED in l for l in dump.splitlines())
            qvkit.wait_until(exported, 10, what="exported lease row")
            # Release by command: a RELEASE to the server, a "release" report.
            r.webd.send("cmd 2")
            rel = r.expect(RELEASE, 10)
            assert (rel.ip_src, rel.ip_dst, rel.msg.ciaddr) == (LEASED, "198.18.40.1", LEASED)
            r.webd.wait_reports(4, 10)
            assert r.webd.reports()[-1:] == report_line(2)
            assert r.stdout_lines() == ["info, vavuve (v0.9.9-pre) started", "sig:2", "release"]
