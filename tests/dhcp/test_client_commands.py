"""Commands of the web-daemon stand-in to vavuve over the message queue,
malformed and missing queues, signals, the pid file and the poller's end."""

import os
import signal

import pytest

import qvkit
from kit_client import CLIENT_MAC, CLIENT_MAC2, DECONFIG, SERVER_IP, report_line, rig
from kit_wire import ACK, DISCOVER, RELEASE, REQUEST, ip2b, mac2b, opt_ip, opt_u32

LEASED = "198.18.40.50"
BOUND = report_line(0, LEASED, "255.255.255.0")
STARTED = "info, vavuve (v0.9.9-pre) started"


def bind(r, *args):
    r.start(*args)
    r.lease(lease=600, options=[(1, opt_ip("255.255.255.0"))])
    r.webd.wait_reports(2)
    assert r.webd.ask("apply lan0", "appl") == "applied"


def test_renew_release_and_renew_commands():
    with rig() as r:
        bind(r)
        xid = None
        # Renew while bound: at once a REQUEST through the kernel to the server.
        r.webd.send("cmd 1")
        q = r.expect(REQUEST, 10)
        xid = q.msg.xid
        assert (q.ip_src, q.ip_dst, q.msg.ciaddr, q.msg.opt(50), q.msg.opt(54)) == (
            LEASED, SERVER_IP, LEASED, None, None)
        r.answer(q, ACK, LEASED, [(51, opt_u32(600)), (1, opt_ip("255.255.255.0"))])
        r.webd.wait_reports(3)
        r.wait_record("DHCPC perform a DHCP renew")
        # Release: a RELEASE with a fresh xid through the kernel, a 28-byte
        # "release" report, and nothing more is sent.
        r.webd.send("cmd 2")
        rel = r.expect(RELEASE, 10)
        assert (rel.ip_src, rel.ip_dst, rel.msg.ciaddr) == (LEASED, SERVER_IP, LEASED)
        # RFC 2131 table 5: a RELEASE must not carry the requested address.
        assert rel.msg.codes() == [53, 57, 61, 60, 54]
        assert rel.msg.opt(54) == ip2b(SERVER_IP)
        assert rel.msg.xid != xid
        r.webd.wait_reports(4)
        assert r.webd.reports() == DECONFIG + BOUND + BOUND + report_line(2)
        r.wait_record("DHCPC Unicasting a release of 198.18.40.50 to 198.18.40.1")
        r.wait_record("DHCPC Entering released state")

        # Broadcast renew from RELEASED: a new DISCOVER series at once, with
        # the broadcast flag and the last address; unicast renew restarts the
        # series without the flag.
        def broadcast_renew():
            r.webd.send("cmd 4")
            return r.expect(DISCOVER, 10)
        d = r.silent(2, then=broadcast_renew)
        assert (d.msg.flags, d.msg.opt(50)) == (0x8000, ip2b(LEASED))
        r.webd.send("cmd 3")
        d2 = r.expect(DISCOVER, 10, pred=lambda f: f.msg.xid != d.msg.xid)
        assert d2.msg.flags == 0
        assert r.stdout_lines() == [STARTED, "sig:1", "renew", "sig:2", "release", "sig:4", "broadcast renew",
                                    "sig:3", "unicast renew"]


def test_mac_clone():
    # Release, then the new hardware address in chaddr and as the frames'
    # source; the client identifier keeps the address read at start-up.
    with rig() as r:
        bind(r)
        qvkit.ip("-n", r.client_ns, "link", "set", "lan0", "address", CLIENT_MAC2)
        r.webd.send("cmd 5")
        rel = r.expect(RELEASE, 10)
        assert rel.msg.chaddr[:6] == mac2b(CLIENT_MAC)
        r.wait_record("DHCPC: mac clone, re-read WAN interface information")
        r.webd.send("cmd 1")
        d = r.expect(DISCOVER, 10)
        assert (d.msg.chaddr[:6], d.eth_src, d.msg.opt(61)) == (mac2b(CLIENT_MAC2), CLIENT_MAC2,
                                                                  b"\x01" + mac2b(CLIENT_MAC))
        assert r.stdout_lines() == [STARTED, "sig:5", "sig:1", "renew"]


def test_malformed_commands_are_dropped():
    # Each message is consumed; only the oversize one (cut to the buffer)
    # still carries a command byte, code 9, which does nothing.
    with rig() as r:
        r.start()
        for line in ["raw 6 0xBABEFACE 0x10 1 2 25", "raw 6 0xBABEFACF 0x10 6 2 25",
                     "raw 6 0xBABEFACE 0x11 6 2 25", "raw 6 0xBABEFACE 0x10 6 2 24",
                     "raw 6 0xBABEFACE 0x10 6 9 4000"]:
            assert r.webd.ask(line, "sent") == "sent raw"
        want = [STARTED, "IPC:this msg is not for dhcpc", "IPC:incorrect magic", "IPC:unsupported version",
                "sig:9"]
        qvkit.wait_until(lambda: r.stdout_lines() == want, 12, what="lines %r" % want)
        # Nothing more comes of them, and the client is still selecting: no
        # release happened.
        qvkit.stays(lambda: r.stdout_lines() == want, 1.2, then=lambda: r.expect(DISCOVER, 10),
                    what="nothing more from the commands")
        assert r.webd.ask("count", "queued") == "queued 0"


@pytest.mark.parametrize("webd_args,setup,error", [
    (["--no-queue"], None, "msgget: No such file or directory"),
    # A queue owned by another user is not trusted.
    ([], "owner 4242", "msgget: Permission denied"),
])
def test_unusable_queue(webd_args, setup, error):
    with rig(webd_args=webd_args) as r:
        if setup:
            assert r.webd.ask(setup, "owner") == "owner set"
        r.start()
        r.lease(lease=600)
        qvkit.wait_until(lambda: r.client.stderr.decode().count(error + "\n") >= 4, 15, what="errors")
        assert set(r.client.stderr.decode().splitlines()) == {error}
        # Once a usable queue exists, the client finds it.
        r.webd.send("rmq")
        r.webd.send("mkq")
        r.webd.wait_line("created")
        r.webd.send("cmd 2")
        r.wait_stdout("release", 10)
        r.webd.wait_reports(1)
        assert r.webd.reports() == report_line(2)


def test_full_queue_costs_only_the_reports():
    with rig() as r:
        assert r.webd.ask("fill", "filled").startswith("filled")
        r.start()
        r.lease(lease=600)
        r.wait_record("DHCPC Recv ACK from server c6122801 with ip c6122832 lease time 600")
        qvkit.wait_until(lambda: r.client.stderr.decode().count("\n") >= 2, 10,
                         what="two failed reports: %r %r" % (r.client.stderr, r.stdout_lines()))
        assert r.client.stderr.decode().splitlines() == ["qorvane:msgsnd: Resource temporarily unavailable"] * 2
        out = r.stdout_lines()
        assert out[0] == STARTED and len(out) == 21 and len(set(out[1:])) == 1
        assert out[1].startswith("msqid:") and out[1].endswith(" mtype:1")
        r.webd.ask("drain", "drained")
        r.webd.send("cmd 2")
        r.webd.wait_reports(1)
        assert r.webd.reports() == report_line(2)


def _ns_pid(host_pid):
    with open("/proc/%d/status" % host_pid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])


def _ppid(host_pid):
    with open("/proc/%d/stat" % host_pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


@pytest.mark.parametrize("target", ["client", "poller"])
def test_sigterm_ends_client_and_poller(target):
    with rig() as r:
        r.start("-p", "/var/run/vavuve.pid")
        r.expect(DISCOVER)
        pids = qvkit.wait_until(lambda: len(r.sb.pids("vavuve")) == 2 and r.sb.pids("vavuve"), 10)
        client = [p for p in pids if _ppid(p) not in pids][0]
        poller = [p for p in pids if p != client][0]
        assert r.sb.read("/var/run/vavuve.pid") == b"%d\n" % _ns_pid(client)
        os.kill(client if target == "client" else poller, signal.SIGTERM)
        assert r.client_exit(10) == 0
        qvkit.wait_until(lambda: not r.sb.pids("vavuve"), 10, what="no vavuve left")
        assert not r.sb.exists("/var/run/vavuve.pid")
        assert "sig:15" in r.stdout_lines()


def test_lost_interface_ends_the_client_with_failure():
    # The packet socket fails once the interface is gone, and it cannot be
    # opened again: the client ends with status 1.
    with rig() as r:
        r.start()
        r.expect(DISCOVER)
        qvkit.ip("-n", r.client_ns, "link", "del", "lan0")
        assert r.client_exit(10) == 1
        qvkit.wait_until(lambda: not r.sb.pids("vavuve"), 10, what="no vavuve left")
