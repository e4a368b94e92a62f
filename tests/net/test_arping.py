"""arping across a bridge: requests answered by the holder of an address,
broadcast and unicast probing, duplicate-address detection, unsolicited
requests and replies on the wire, and every set-up refusal; the answers
compared with iputils' arping."""
import re
import struct
import time

import pytest

import qvkit
from kit_net import sandbox, sh, usage

A, B = "198.18.9.1", "198.18.9.2"
MAC_A, MAC_B = "02:00:00:00:09:01", "02:00:00:00:09:02"
SILENT = "198.18.9.99"


@pytest.fixture(scope="module")
def net():
    qvkit.require_root()
    with qvkit.Topology() as topo:
        a = topo.host("a", A + "/24", mac=MAC_A)
        topo.host("b", B + "/24", mac=MAC_B)
        with sandbox(netns=a) as sb:
            yield topo, sb


def arping(sb, *args, **kw):
    return sb.run(["arping"] + list(args), **kw)


REPLY = re.compile(r"^Unicast reply from 198\.18\.9\.2 \[2:0:0:0:9:2\] \d+\.\d{3}ms$")


def test_replies_and_summary_like_iputils(net):
    topo, sb = net
    r = arping(sb, "-c", "3", "-I", "lan0", B)
    lines = r.stdout.decode().splitlines()
    assert (r.status, r.stderr) == (0, b"")
    assert lines[0] == "ARPING to %s from %s via lan0" % (B, A)
    assert all(REPLY.match(ln) for ln in lines[1:4]), lines
    # After the first reply it probes the holder alone.
    assert lines[4:] == ["Sent 3 probes (1 broadcast(s))", "Received 3 replies"]

    theirs = topo.exec(topo.hosts[0], ["/usr/bin/arping", "-c", "3", "-I", "lan0", B])
    assert theirs.returncode == 0
    their_replies = [ln for ln in theirs.stdout.decode().splitlines() if "reply from" in ln]
    assert [re.sub(r"\[.*\]", "[%s]" % MAC_B, ln).split("]")[0] for ln in their_replies] == \
        ["Unicast reply from %s [%s" % (B, MAC_B)] * 3
    assert "Sent 3 probes (1 broadcast(s))" in theirs.stdout.decode()

    # -b keeps broadcasting; -f ends at the first reply; -q prints nothing.
    r = arping(sb, "-b", "-c", "2", "-I", "lan0", B)
    assert r.stdout.decode().splitlines()[-2:] == ["Sent 2 probes (2 broadcast(s))", "Received 2 replies"]
    r = arping(sb, "-f", "-c", "5", "-I", "lan0", B)
    assert r.status == 0
    assert r.stdout.decode().splitlines()[-2:] == ["Sent 1 probes (1 broadcast(s))", "Received 1 reply"]
    r = arping(sb, "-q", "-c", "1", "-I", "lan0", B)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")


def test_silence_counts_and_time_limit(net):
    topo, sb = net
    t0 = time.monotonic()
    r = arping(sb, "-c", "3", "-I", "lan0", SILENT)
    took = time.monotonic() - t0
    assert (r.status, r.stderr) == (1, b"")
    assert r.stdout == ("ARPING to %s from %s via lan0\nSent 3 probes (3 broadcast(s))\n"
                        "Received 0 reply\n" % (SILENT, A)).encode()
    # The count ends the run a tick after the last probe.
    assert 2.5 < took < 6
    t0 = time.monotonic()
    r = arping(sb, "-w", "2", "-I", "lan0", SILENT)
    took = time.monotonic() - t0
    assert r.status == 1
    assert r.stdout.endswith(b"Sent 3 probes (3 broadcast(s))\nReceived 0 reply\n")
    assert 2.5 < took < 6


@pytest.mark.skipif(not qvkit.CLOCK_STEP, reason="the static MIPS build takes no preloaded clock")
def test_a_stepped_clock_moves_no_deadline(net):
    """The wall clock stepped back an hour or on a day mid-run (NTP on a
    board without a clock): the probes go on once a second and -w ends the
    run on time."""
    topo, sb = net
    # The clock of the sandbox's programs really steps.
    for offset in (-3600, 86400):
        r = sb.run(["date", "+%s"], env=qvkit.clock_step_env(offset, 0))
        assert abs(int(r.stdout) - offset - time.time()) < 60, offset

    def case(offset):
        t0 = time.monotonic()
        r = arping(sb, "-w", "3", "-I", "lan0", SILENT, env=qvkit.clock_step_env(offset, 2),
                   timeout=12)
        took = time.monotonic() - t0
        assert not r.timed_out, r
        assert (r.status, r.stderr) == (1, b"")
        assert r.stdout == ("ARPING to %s from %s via lan0\nSent 4 probes (4 broadcast(s))\n"
                            "Received 0 reply\n" % (SILENT, A)).encode()
        assert 3.5 < took < 7

    qvkit.parallel(case, [-3600, 86400])


def test_duplicate_address_detection(net):
    topo, sb = net
    r = arping(sb, "-D", "-c", "2", "-I", "lan0", "198.18.9.50")
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == (b"ARPING to 198.18.9.50 from 0.0.0.0 via lan0\n"
                        b"Sent 2 probes (2 broadcast(s))\nReceived 0 reply\n")
    # A holder's answer ends the run at once: the address is taken.
    t0 = time.monotonic()
    r = arping(sb, "-D", "-c", "5", "-I", "lan0", B)
    assert time.monotonic() - t0 < 2
    lines = r.stdout.decode().splitlines()
    assert r.status == 1
    assert lines[0] == "ARPING to %s from 0.0.0.0 via lan0" % B
    assert re.match(r"^Unicast reply from 198\.18\.9\.2 \[2:0:0:0:9:2\] \d+\.\d{3}ms$", lines[1]), lines
    assert lines[2:] == ["Sent 1 probes (1 broadcast(s))", "Received 1 reply"]
    theirs = topo.exec(topo.hosts[0], ["/usr/bin/arping", "-D", "-c", "5", "-I", "lan0", B])
    assert theirs.returncode == r.status


def arp_frames(cap):
    out = []
    for f in cap.frames():
        if len(f) >= 42 and f[12:14] == b"\x08\x06":
            op = struct.unpack("!H", f[20:22])[0]
            out.append((op, f[22:28].hex(":"), ".".join(map(str, f[28:32])),
                        f[32:38].hex(":"), ".".join(map(str, f[38:42]))))
    return out


@pytest.mark.parametrize("mode,op,tha", [("-U", 1, "ff:ff:ff:ff:ff:ff"), ("-A", 2, MAC_A)])
def test_unsolicited_announcements_on_the_wire(net, mode, op, tha):
    topo, sb = net
    cap = topo.capture("arp and ether src %s" % MAC_A)
    t0 = time.monotonic()
    r = arping(sb, mode, "-c", "2", "-I", "lan0", A)
    took = time.monotonic() - t0
    # The capture may see the last frame a little after the sender ended.
    qvkit.wait_until(lambda: len(arp_frames(cap)) >= 2, timeout=5, what="both frames")
    cap.stop()
    # It ends right after the last one: no tick waits for answers.
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout.endswith(b"Sent 2 probes (2 broadcast(s))\nReceived 0 reply\n")
    assert 0.8 < took < 3
    assert arp_frames(cap) == [(op, MAC_A, A, tha, A)] * 2


def test_refusals(net):
    topo, sb = net
    sh(sb, "ip link add qvd0 type veth peer name qvd1")
    u = usage("arping")
    cases = [
        (["-I", "a" * 16, B], 2, "arping: Interface name `%s' must be less than 16\n" % ("a" * 16)),
        (["-I", "a" * 15, B], 2, "arping: Interface %s not found\n" % ("a" * 15)),
        (["-I", "qvd0", B], 2, "arping: Interface qvd0 is down\n"),
        (["-I", "lo", B], 2, "arping: Interface lo is not ARPable\n"),
        (["-D", "-I", "lo", B], 0, "arping: Interface lo is not ARPable\n"),
        (["-I", "lan0", "no.such.host"], 2, "arping: invalid or unknown target no.such.host\n"),
        (["-I", "lan0", "-s", "bogus", B], 2, "arping: invalid source address bogus\n"),
        (["-I", "lan0", "-s", "198.18.9.77", B], 2, "arping: bind\n"),
        ([], 1, u.decode()),
        ([B, A], 1, u.decode()),
        (["-h"], 1, u.decode()),
    ]
    for args, status, err in cases:
        r = arping(sb, *args)
        assert (r.status, r.stderr.decode()) == (status, err), args
    r = arping(sb, "-Z", B)
    assert r.status == 1 and r.stderr.endswith(u)
    # Without the right to open a packet socket: the error number (EPERM)
    # is the status.
    r = arping(sb, "-I", "lan0", B, uid=65534, gid=65534)
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"arping: socket\n")
