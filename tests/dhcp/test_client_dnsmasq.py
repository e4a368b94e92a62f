"""vavuve against an independent server, dnsmasq: routes in options 121,
249 and 33 in a reply large enough for the overload fields, and a server
restart with another range (NAK)."""

import os
import signal

import qvkit
from kit_client import DECONFIG, SERVER_IP, NsWire, report_line, rig, tx_checksum_off_under_emulator
from kit_wire import ACK, NAK

ROUTES121 = [("10.%d.0.0" % i, "255.255.0.0", SERVER_IP) for i in range(1, 4)]
ROUTES249 = [("172.16.%d.0" % i, "255.255.255.0", "198.18.40.2") for i in range(1, 21)]
ROUTES33 = [("10.200.0.0", "255.255.0.0", "198.18.40.3")]


def _classless(rows):
    return ",".join("%s/%d,%s" % (d, bin(int.from_bytes(bytes(map(int, m.split("."))), "big")).count("1"), g)
                    for d, m, g in rows)


def dnsmasq(srv, first, last):
    args = ["/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--port=0", "--user=root", "--group=root",
            "--log-dhcp", "--log-facility=-",
            "--interface=lan0", "--bind-interfaces", "--dhcp-authoritative", "--no-ping",
            "--dhcp-leasefile=/var/run/dnsmasq.leases", "--pid-file=/var/run/dnsmasq.pid",
            "--dhcp-range=%s,%s,255.255.255.0,2m" % (first, last),
            "--dhcp-option=3,%s" % SERVER_IP, "--dhcp-option=6,198.18.40.2,198.18.40.3",
            "--dhcp-option-force=121," + _classless(ROUTES121),
            "--dhcp-option-force=249," + _classless(ROUTES249),
            "--dhcp-option-force=33,10.200.0.0,198.18.40.3",
            # Long options that only fit with the file and sname fields.
            "--dhcp-option-force=17," + "r" * 250, "--dhcp-option-force=40," + "n" * 250]
    p = srv.spawn(args)
    qvkit.wait_until(lambda: srv.pids("dnsmasq"), 10, what="dnsmasq")
    return p


def stop(srv):
    for pid in srv.pids("dnsmasq"):
        os.kill(pid, signal.SIGTERM)
    qvkit.wait_until(lambda: not srv.pids("dnsmasq"), 10, what="dnsmasq gone")


def test_dnsmasq_routes_overload_and_restart_nak():
    # The link as the kernel sets it up: dnsmasq's UDP replies leave its
    # host with the checksum left to the (virtual) device.
    with rig() as r:
        tx_checksum_off_under_emulator(r.server_ns)
        with qvkit.Sandbox(netns=r.server_ns) as srv:
            dm = dnsmasq(srv, "198.18.40.100", "198.18.40.110")
            # dnsmasq's replies, as the client's host receives them.
            cw = NsWire(r.client_ns)
            r.start()
            ack = cw.dhcp(20, lambda f: f.sport == 67 and f.msg.type == ACK)
            assert ack, "no ACK from dnsmasq: %r" % dm.stderr
            # The reply is overloaded: some options (here the router) travel
            # in the file field.
            m = ack[0].msg
            assert m.opt(52) in (b"\x01", b"\x03") and m.file[0] not in (0, 255), m
            r.webd.wait_reports(2, 10)
            rep = r.webd.reports()
            leased = rep[1].split(" ip=")[1].split()[0]
            assert leased.startswith("198.18.40.1")
            rows = ROUTES121 + ROUTES249 + ROUTES33
            assert rep == DECONFIG + report_line(0, leased, "255.255.255.0", SERVER_IP, "198.18.40.2",
                                                 "198.18.40.3", rows)
            recs = [x[7:] for x in r.records() if "static route" in x and "GET" not in x]
            assert recs == ["DHCPC: get 3 static route from classless static route option(121)",
                            "DHCPC: get 20 static route from Microsoft classless static route option(249)",
                            "DHCPC: get 1 static route from static route option(33)"]
            assert r.webd.ask("apply lan0", "appl") == "applied"
            # Restart with another range: the renewal is refused, the client
            # reports "nak" and "deconfig" and gets an address of the new range.
            stop(srv)
            srv.write("/var/run/dnsmasq.leases", b"")
            dnsmasq(srv, "198.18.40.120", "198.18.40.130")
            r.webd.send("cmd 1")
            nak = cw.dhcp(10, lambda f: f.sport == 67 and f.msg.type == NAK)
            assert nak, "no NAK"
            r.webd.wait_reports(5, 20)
            rep = r.webd.reports()
            n = len(DECONFIG) + len(rows) + 1
            assert rep[n:n + 2] == report_line(1) + DECONFIG
            assert " ip=198.18.40.12" in rep[n + 2] or " ip=198.18.40.130 " in rep[n + 2], rep
            assert r.stdout_lines() == ["info, vavuve (v0.9.9-pre) started", "sig:1", "renew"]


def test_release_reaches_dnsmasq():
    # dnsmasq ignores a RELEASE that carries a requested address (option
    # 50): the release must be logged and the lease gone.
    with rig() as r:
        tx_checksum_off_under_emulator(r.server_ns)
        with qvkit.Sandbox(netns=r.server_ns) as srv:
            dm = dnsmasq(srv, "198.18.40.100", "198.18.40.110")
            r.start()
            r.webd.wait_reports(2, 20)
            leased = r.webd.reports()[1].split(" ip=")[1].split()[0]
            qvkit.wait_until(lambda: leased.encode() in srv.read("/var/run/dnsmasq.leases"), 10,
                             what="lease in dnsmasq's file")
            # The release goes out from the leased address, as the web
            # daemon has set it on the interface.
            assert r.webd.ask("apply lan0", "appl") == "applied"
            r.webd.send("cmd 2")
            qvkit.wait_until(lambda: b"DHCPRELEASE(lan0) " + leased.encode() in dm.stderr, 10,
                             what="DHCPRELEASE in dnsmasq's log")
            qvkit.wait_until(lambda: leased.encode() not in srv.read("/var/run/dnsmasq.leases"), 10,
                             what="lease gone from dnsmasq's file")
