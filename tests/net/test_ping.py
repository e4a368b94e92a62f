"""ping across a bridge: counts, sizes and statistics compared with
iputils' ping, a silent host, a scripted responder (duplicates, short and
foreign replies, ICMP errors, a clock stepped back), and the privilege
drop of a set-user-id copy."""
import os
import re
import select
import shutil
import socket
import struct
import tempfile
import threading
import time

import pytest

import qvkit
from peer_pinged import icmp
from kit_net import sandbox, usage

A, B, C = "198.18.10.1", "198.18.10.2", "198.18.10.3"
D, D_OTHER = "198.18.10.4", "198.18.10.5"
SILENT = "198.18.10.99"
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_pinged.py")
NOBODY = 65534


@pytest.fixture(scope="module")
def net():
    qvkit.require_root()
    with qvkit.Topology() as topo:
        a = topo.host("a", A + "/24")
        topo.host("b", B + "/24")
        c = topo.host("c", C + "/24")
        topo.exec(c, ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"])
        # A host answered only by the test's own peer, with a second address.
        topo.d = topo.host("d", D + "/24")
        qvkit.ip("-n", topo.d, "addr", "add", D_OTHER + "/24", "dev", "lan0")
        topo.exec(topo.d, ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"])
        with sandbox(netns=a) as sb, sandbox(netns=c) as csb:
            yield topo, sb, csb


def ping(sb, *args, **kw):
    return sb.run(["ping"] + list(args), **kw)


LINE = re.compile(r"^(\d+) bytes from ([\d.]+): icmp_seq=(\d+) ttl=(\d+) time=(\d+)\.(\d) ms( \(DUP!\))?$")


def replies(out):
    return [LINE.match(ln).groups() for ln in out.decode().splitlines() if "bytes from" in ln]


def test_counts_and_statistics_like_iputils(net):
    topo, sb, _ = net
    r = ping(sb, "-c", "3", B)
    assert (r.status, r.stderr) == (0, b"")
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "PING %s (%s): 56 data bytes" % (B, B)
    got = replies(r.stdout)
    assert [(g[0], g[1], g[2], g[3]) for g in got] == [("64", B, str(i), "64") for i in range(3)]
    assert lines[-3:-1] == ["--- %s ping statistics ---" % B,
                            "3 packets transmitted, 3 packets received, 0% packet loss"]
    m = re.match(r"^round-trip min/avg/max = (\d+)\.(\d)/(\d+)\.(\d)/(\d+)\.(\d) ms$", lines[-1])
    assert m
    tmin, tavg, tmax = (int(m.group(i)) * 10 + int(m.group(i + 1)) for i in (1, 3, 5))
    times = [int(g[4]) * 10 + int(g[5]) for g in got]
    assert (tmin, tmax) == (min(times), max(times)) and tmin <= tavg <= tmax

    theirs = topo.exec(topo.hosts[0], ["/usr/bin/ping", "-c", "3", "-i", "0.2", B])
    tl = theirs.stdout.decode()
    assert re.findall(r"ttl=(\d+)", tl) == ["64"] * 3
    assert "3 packets transmitted, 3 received, 0% packet loss" in tl


def test_sizes(net):
    topo, sb, _ = net
    for size, seen in ((8, 16), (1472, 1480), (65507, 65515)):
        r = ping(sb, "-c", "1", "-s", str(size), B)
        assert (r.status, r.stderr) == (0, b""), size
        assert r.stdout.startswith(b"PING %s (%s): %d data bytes\n" % (B.encode(), B.encode(), size))
        assert [g[0] for g in replies(r.stdout)] == [str(seen)]
    u = usage("ping")
    for args in (["-s", "7", B], ["-s", "65508", B], ["-s", "-1", B], ["-s", "x", B],
                 ["-c"], ["-x", B], []):
        r = ping(sb, *args)
        assert (r.status, r.stdout, r.stderr) == (1, b"", u), args


def test_quiet_and_the_count_argument(net):
    topo, sb, _ = net
    # The count is the argument after -c, never the rest of its own word.
    r = ping(sb, "-q", "-c9", "2", B)
    assert r.status == 0
    lines = r.stdout.decode().splitlines()
    assert lines[:4] == ["PING %s (%s): 56 data bytes" % (B, B), "",
                         "--- %s ping statistics ---" % B,
                         "2 packets transmitted, 2 packets received, 0% packet loss"]
    assert lines[4].startswith("round-trip min/avg/max = ") and len(lines) == 5


def test_silent_host(net):
    topo, sb, _ = net
    t0 = time.monotonic()
    r = ping(sb, "-c", "2", SILENT, timeout=40)
    took = time.monotonic() - t0
    assert (r.status, r.stderr) == (1, b"")
    assert r.stdout == ("PING %s (%s): 56 data bytes\n\n--- %s ping statistics ---\n"
                        "2 packets transmitted, 0 packets received, 100%% packet loss\n"
                        % (SILENT, SILENT, SILENT)).encode()
    # Ten seconds after the last request.
    assert 10.5 < took < 16


def test_scripted_replies(net):
    topo, sb, csb = net
    ready = os.path.join(csb.dir, "pinged.ready")
    fake = csb.spawn([qvkit.PYTHON, FAKE, ready])
    try:
        qvkit.wait_until(lambda: os.path.exists(ready), what="responder")
        r = ping(sb, "-c", "3", C)
    finally:
        fake.kill()
    assert r.status == 0
    got = replies(r.stdout)
    assert [(g[2], g[6]) for g in got] == [("0", None), ("0", " (DUP!)"), ("1", None), ("2", None)]
    # A send time from the future makes no negative round trip.
    assert got[3][4:6] == ("0", "0")
    assert r.stderr == b"ping: Warning: Got ICMP 3 (Destination Unreachable)\n"
    assert r.stdout.decode().splitlines()[-2] == (
        "3 packets transmitted, 3 packets received, 1 duplicates, 0% packet loss")


@pytest.fixture(scope="module")
def setuid_copy():
    qvkit.require_root()
    d = tempfile.mkdtemp(prefix="qvsuid-")
    os.chmod(d, 0o755)
    path = os.path.join(d, "qorvane")
    shutil.copy(qvkit.BIN, path)
    os.chown(path, 0, 0)
    os.chmod(path, 0o4755)
    yield path
    shutil.rmtree(d)


def ids(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return [int(x) for x in line.split()[1:]]


def test_privileges_go_once_the_socket_is_open(net, setuid_copy):
    topo, sb, _ = net
    p = sb.spawn([setuid_copy, "-c", "4", B], argv0="ping", uid=NOBODY, gid=NOBODY)
    try:
        qvkit.wait_until(lambda: b"icmp_seq=0" in p.stdout, what="the first reply")
        pid = p.inner_pid()
        assert ids(pid, "Uid") == [NOBODY] * 4
        assert ids(pid, "Gid") == [NOBODY] * 4
        r = p.wait()
        assert (r.status, r.stderr) == (0, b"")
    finally:
        p.kill()
    # Without the set-user-id bit there is no raw socket.
    r = ping(sb, "-c", "1", B, uid=NOBODY, gid=NOBODY)
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"ping: permission denied. (are you root?)\n")


def echo_reply(ident, seq, data, damage=False):
    m = icmp(0, ident, seq, data)
    return m[:2] + bytes([m[2] ^ (1 if damage else 0)]) + m[3:]


class ScriptedPeer:
    """Raw ICMP sockets in host D's namespace (one sending from D, one from
    its other address); script(seq, ident, data) gives the (socket,
    reply) pairs to send for each echo request."""

    def __init__(self, ns, script):
        def make():
            own = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            other = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            other.bind((D_OTHER, 0))
            return own, other
        self.own, self.other = qvkit.in_netns(ns, make)
        self.script = script
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            if not select.select([self.own], [], [], 0.1)[0]:
                continue
            pkt, (src, _) = self.own.recvfrom(70000)
            hl = (pkt[0] & 15) * 4
            typ, _, _, ident, seq = struct.unpack("!BBHHH", pkt[hl:hl + 8])
            if typ != 8 or src != A:
                continue
            for sock, reply in self.script(self, seq, ident, pkt[hl + 8:]):
                sock.sendto(reply, (src, 0))
                time.sleep(0.02)  # in this order

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.own.close()
        self.other.close()


def test_only_answers_to_our_requests_count(net):
    # Before each real answer come replies that must not count: a sequence
    # number never sent, the right one from another address, and one with
    # a damaged checksum. A repeated answer is a duplicate, not a second
    # reception, also when it comes a request later.
    def script(peer, seq, ident, data):
        good = echo_reply(ident, seq, data)
        out = [(peer.own, echo_reply(ident, seq + 5, data)),
               (peer.own, echo_reply(ident, 65535, data)),
               (peer.other, good),
               (peer.own, echo_reply(ident, seq, data, damage=True)),
               (peer.own, good)]
        if seq == 1:
            out.append((peer.own, echo_reply(ident, 0, data)))
        return out

    topo, sb, _ = net
    with ScriptedPeer(topo.d, script):
        r = ping(sb, "-c", "3", D)
    assert (r.status, r.stderr) == (0, b""), r
    got = replies(r.stdout)
    assert [(g[1], g[2], g[6]) for g in got] == [(D, "0", None), (D, "1", None), (D, "0", " (DUP!)"),
                                                (D, "2", None)]
    assert r.stdout.decode().splitlines()[-2] == (
        "3 packets transmitted, 3 packets received, 1 duplicates, 0% packet loss")


def test_replies_never_asked_for_end_nothing(net):
    # Only stray replies: the run ends ten seconds after the last request,
    # with nothing received.
    def script(peer, seq, ident, data):
        return [(peer.own, echo_reply(ident, seq + 1, data)),
                (peer.other, echo_reply(ident, seq, data)),
                (peer.own, echo_reply(ident, seq, data, damage=True))]

    topo, sb, _ = net
    with ScriptedPeer(topo.d, script):
        r = ping(sb, "-c", "2", D, timeout=40)
    assert (r.status, r.stderr) == (1, b""), r
    assert replies(r.stdout) == []
    assert r.stdout.decode().splitlines()[-1] == (
        "2 packets transmitted, 0 packets received, 100% packet loss")
