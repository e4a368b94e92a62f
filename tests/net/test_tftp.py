"""tftp against Debian's tftpd-hpa in a host namespace (round trips of 0,
511, 512, 513 bytes and 5 MB), and against a scripted server for errors,
strays from other ports and hosts, repeated and lost packets and silence.
"""
import concurrent.futures
import json
import os
import time

import pytest

import qvkit
from kit_net import sandbox, usage

SRV, OTHER, CLI = "198.18.8.1", "198.18.8.11", "198.18.8.2"
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_tftpd.py")


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    qvkit.require_root()
    root = str(tmp_path_factory.mktemp("tftproot"))
    os.chmod(root, 0o777)
    with qvkit.Topology() as topo:
        srv = topo.host("srv", SRV + "/24")
        topo.exec(srv, ["ip", "addr", "add", OTHER + "/24", "dev", "lan0"])
        cli = topo.host("cli", CLI + "/24")
        with sandbox(netns=srv) as ssb, sandbox(netns=cli) as csb:
            tftpd = ssb.spawn(["/usr/sbin/in.tftpd", "-L", "-4", "-c", "-u", "root", "-s", root])
            # A request sent before the server listens would cost a time-out.
            qvkit.wait_until(lambda: topo.exec(srv, ["ss", "-Hlun", "sport = :69"]).stdout.strip(),
                             what="tftpd-hpa listening")
            yield ssb, csb, root
            tftpd.kill()


def tftp(csb, *args, **kw):
    return csb.run(["tftp"] + list(args), **kw)


@pytest.mark.parametrize("size", [0, 511, 512, 513, 5 << 20])
def test_round_trip_with_tftpd_hpa(net, size):
    ssb, csb, root = net
    body = os.urandom(size)
    name = "f%d.bin" % size
    src = os.path.join(csb.dir, name)
    with open(src, "wb") as f:
        f.write(body)
    r = tftp(csb, "-p", "-l", src, "-r", name, SRV, timeout=120)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    with open(os.path.join(root, name), "rb") as f:
        assert f.read() == body
    back = os.path.join(csb.dir, "back" + name)
    r = tftp(csb, "-g", "-r", name, "-l", back, SRV, "69", timeout=120)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    with open(back, "rb") as f:
        assert f.read() == body


def test_standard_streams_and_names(net):
    ssb, csb, root = net
    with open(os.path.join(root, "std.txt"), "wb") as f:
        f.write(b"hello\n" * 200)
    r = tftp(csb, "-g", "-r", "std.txt", "-l", "-", SRV, "tftp")
    assert (r.status, r.stdout, r.stderr) == (0, b"hello\n" * 200, b"")
    # An empty standard input is one empty block.
    r = tftp(csb, "-p", "-l", "-", "-r", "empty.txt", SRV)
    assert r.status == 0
    assert os.path.getsize(os.path.join(root, "empty.txt")) == 0
    # Without -l the local name is the remote one (in the current folder).
    r = csb.run(["/bin/sh", "-c", 'cd "$1" && exec "$2" -g -r std.txt "$3"', "sh", csb.dir,
                 qvkit.applet("tftp"), SRV])
    assert r.status == 0
    with open(os.path.join(csb.dir, "std.txt"), "rb") as f:
        assert f.read() == b"hello\n" * 200
    r = tftp(csb, "-g", "-r", "nosuch.txt", "-l", "-", SRV)
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"tftp: server says: File not found\n")

    u = usage("tftp")
    for args in (["-g", SRV], ["-l", "x", SRV], ["-g", "-l", "x"], []):
        r = tftp(csb, *args)
        assert (r.status, r.stdout, r.stderr) == (1, b"", u), args
    r = tftp(csb, "-p", "-l", "/nonexistent/x", SRV)
    assert (r.status, r.stderr) == (1, b"tftp: local file: No such file or directory\n")
    r = tftp(csb, "-g", "-r", "x", "no.such.host")
    assert r.status == 1 and r.stderr.startswith(b"tftp: no.such.host: ")


class Fake:
    """One scripted server in the server's namespace."""

    def __init__(self, ssb, scenario, port):
        self.log = os.path.join(ssb.dir, qvkit.unique("fake") + ".log")
        self.port = port
        self.p = ssb.spawn([qvkit.PYTHON, FAKE, scenario, SRV, str(port), OTHER, self.log])
        qvkit.wait_until(lambda: os.path.exists(self.log + ".ready"), what="fake server")

    def got(self):
        with open(self.log) as f:
            return [json.loads(ln) for ln in f]

    def stop(self):
        self.p.kill()


def fake_get(net, scenario, port, *extra):
    ssb, csb, _ = net
    fake = Fake(ssb, scenario, port)
    try:
        out = os.path.join(csb.dir, qvkit.unique("out"))
        r = tftp(csb, "-g", "-r", "file", "-l", out, *extra, SRV, str(port), timeout=60)
        with open(out, "rb") as f:
            return r, f.read(), fake.got()
    finally:
        fake.stop()


def test_server_errors_printed_safely(net):
    for scenario, port, err in (
            ("error1", 6901, b"tftp: server says: File not found\n"),
            ("error9", 6902, b""),
            ("errtext", 6903, b"tftp: server says: bad?[31mname?\n")):
        r, body, got = fake_get(net, scenario, port)
        assert (r.status, r.stdout, r.stderr, body) == (1, b"", err, b""), scenario


def test_put_refused_at_its_last_block(net):
    ssb, csb, _ = net
    src = os.path.join(csb.dir, "refused.bin")
    with open(src, "wb") as f:
        f.write(b"r" * 700)
    fake = Fake(ssb, "puterror", 6909)
    try:
        r = tftp(csb, "-p", "-l", src, "-r", "x", SRV, "6909", timeout=60)
    finally:
        fake.stop()
    # Every block was sent, but the server kept none: a failure.
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"tftp: server says: Disk full\n")


def test_strays_repeats_and_the_transfer_id(net):
    r, body, got = fake_get(net, "strays", 6904)
    assert (r.status, r.stderr) == (0, b"")
    assert body == bytes(range(256)) * 2 + b"the end"
    # The client answered only the server's transfer id, each time from
    # one port: the request, the first block, its repeat, the last block.
    seen = [(g["sock"], g["op"], g["block"]) for g in got]
    assert seen[0][:2] == ("main", 1)
    assert seen[1:] == [("tid", 4, 1), ("tid", 4, 1), ("tid", 4, 2)]
    assert len({g["port"] for g in got}) == 1


def test_request_name_limit(net):
    ssb, csb, _ = net
    fake = Fake(ssb, "longname", 6905)
    try:
        r = tftp(csb, "-g", "-r", "n" * 507, "-l", "-", SRV, "6905")
        assert (r.status, r.stdout, r.stderr) == (1, b"", b"tftp: too long remote-filename\n")
        # Nothing was sent for it; the longest name that fits is sent whole.
        r = tftp(csb, "-g", "-r", "n" * 506, "-l", "-", SRV, "6905")
        assert (r.status, r.stderr) == (1, b"tftp: server says: File not found\n")
        got = fake.got()
        assert [(g["op"], g["len"]) for g in got] == [(1, 515)]
        assert bytes.fromhex(got[0]["data"]) == b"\0\1" + b"n" * 506 + b"\0octet\0"
    finally:
        fake.stop()


def test_timeouts(net):
    """A lost acknowledgement costs one resend; a put whose last block is
    never acknowledged fails; a silent server gets five copies. (Each
    case waits out real time-outs; they run side by side.)"""
    ssb, csb, _ = net
    src = os.path.join(csb.dir, "seven.bin")
    with open(src, "wb") as f:
        f.write(b"s" * 700)

    def put(scenario, port):
        fake = Fake(ssb, scenario, port)
        try:
            t0 = time.monotonic()
            r = tftp(csb, "-p", "-l", src, "-r", "x", SRV, str(port), timeout=60)
            return r, time.monotonic() - t0, fake.got()
        finally:
            fake.stop()

    def get_silent():
        fake = Fake(ssb, "silent", 6908)
        try:
            t0 = time.monotonic()
            r = tftp(csb, "-g", "-r", "x", "-l", "-", SRV, "6908", timeout=60)
            return r, time.monotonic() - t0, fake.got()
        finally:
            fake.stop()

    with concurrent.futures.ThreadPoolExecutor(3) as ex:
        lost = ex.submit(put, "lostack", 6906)
        final = ex.submit(put, "nofinalack", 6907)
        silent = ex.submit(get_silent)
        (r1, t1, g1), (r2, t2, g2), (r3, t3, g3) = lost.result(), final.result(), silent.result()

    assert (r1.status, r1.stderr) == (0, b"tftp: timeout\n")
    blocks = [(g["op"], g["block"]) for g in g1 if g["op"] == 3]
    assert blocks == [(3, 1), (3, 1), (3, 2)]
    assert 4.5 < t1 < 20

    fives = b"tftp: timeout\n" * 5 + b"tftp: last timeout\n"
    assert (r2.status, r2.stderr) == (1, fives)
    assert [(g["op"], g["block"]) for g in g2 if g["op"] == 3] == [(3, 1)] + [(3, 2)] * 5
    assert (r3.status, r3.stdout, r3.stderr) == (1, b"", fives)
    assert [g["op"] for g in g3] == [1] * 5
    assert 24 < t3 < 40
