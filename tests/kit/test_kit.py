"""The kit itself, where every other test relies on it: sandboxes are
isolated, end on their deadline and leave nothing behind; the guards
refuse what may only run inside; terminals carry keys, text and window
sizes; absence checks fail when the condition breaks."""
import os
import signal
import socket
import subprocess
import time

import pytest

import qvkit

SH = "/bin/sh"


def mounts(*where):
    """Mount points of the machine under the given paths."""
    with open("/proc/self/mountinfo") as f:
        points = [l.split()[4] for l in f]
    return sorted(p for p in points if any(p == w or p.startswith(w + "/") for w in where))


def netns_names():
    return set(qvkit.ip("netns", "list").stdout.split())


def host_links():
    return {l.split(":")[1].strip().split("@")[0]
            for l in qvkit.ip("-o", "link", "show").stdout.splitlines()}


def test_sandbox_isolates_etc_var_and_reaps_orphans():
    qvkit.require_root()
    with qvkit.Sandbox(etc={"qvkit-fixture": b"x\n"}, hostname="kitbox") as sb:
        r = sb.run([SH, "-c", "cat /etc/qvkit-fixture; hostname; echo $$; (exit 7) & wait; (sleep 0.1; exit 5) &"])
        assert r.stdout.splitlines()[:2] == [b"x", b"kitbox"]
        assert sb.wait_exit("sh", timeout=5) in (0, 5, 7)
        qvkit.wait_until(lambda: any(st == 5 for _, _, st in sb.exits()), what="orphan exit")
        assert not sb.exists("/var/log")
    assert not os.path.exists("/etc/qvkit-fixture")


def test_sandbox_leaves_no_process_mount_or_folder():
    qvkit.require_root()
    before = mounts("/etc", "/dev", "/var")
    with qvkit.Sandbox(etc={"qvkit-fixture": b"x\n"}, dev=True, console=True,
                       log="/dev/log") as sb:
        # A daemon that left its session and a plain child: both must go.
        sb.run([SH, "-c", "exec >/dev/null 2>&1; setsid sleep 600 & sleep 600 & exit 0"])
        qvkit.wait_until(lambda: len(sb.pids("sleep")) == 2, what="two sleepers")
        left = sb.pids("sleep") + [sb.pid]
        folder = sb.dir
        assert len(mounts(folder + "/root")) == 0
        # Nothing of the sandbox's mounts shows outside.
        assert mounts("/etc", "/dev", "/var", folder) == before
    for pid in left:
        assert not os.path.exists("/proc/%d" % pid), pid
    assert not os.path.exists(folder)
    assert mounts("/etc", "/dev", "/var") == before


def test_sandbox_deadline_kills_everything_inside():
    qvkit.require_root()
    with qvkit.Sandbox(timeout=2) as sb:
        t0 = time.monotonic()
        sb.spawn(["setsid", "sleep", "600"])
        pid = sb.wait_pid("sleep")
        qvkit.wait_until(lambda: not sb.running(), timeout=15, what="end at the deadline")
        assert 1.5 < time.monotonic() - t0 < 15
        assert not os.path.exists("/proc/%d" % pid)


def test_run_time_out_kills_the_program():
    t0 = time.monotonic()
    r = qvkit.run(["sleep", "600"], timeout=0.5)
    assert (r.timed_out, r.signal) == (True, signal.SIGKILL)
    # Also when what it left behind keeps its output open.
    r = qvkit.run([SH, "-c", "sleep 600 & exec sleep 600"], timeout=0.5)
    assert (r.timed_out, r.signal) == (True, signal.SIGKILL)
    assert time.monotonic() - t0 < 20


def test_topology_hosts_reach_each_other_and_go_away():
    qvkit.require_root()
    ifname = qvkit.unique("k")
    with qvkit.Topology() as t:
        a = t.host("a", "198.18.200.1/24", ifname=ifname)
        t.host("b", "198.18.200.2/24")
        r = t.exec(a, ["ping", "-c", "1", "-W", "2", "198.18.200.2"])
        assert r.returncode == 0, r
        names = {a, t.switch}
        assert names <= netns_names()
        # The veth pairs live in the namespaces only.
        assert ifname in qvkit.ip("-n", a, "-o", "link", "show").stdout
        assert ifname not in host_links()
        # A socket made through in_netns lives in the host (only there is
        # its address), while the test's own threads stay outside.
        with qvkit.in_netns(a, socket.socket, socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("198.18.200.1", 0))
        assert qvkit.in_netns(a, lambda: ifname in [n for _, n in socket.if_nameindex()])
        assert ifname not in [n for _, n in socket.if_nameindex()]
        sleeper = subprocess.Popen(["ip", "netns", "exec", a, "sleep", "600"])
        qvkit.wait_until(lambda: qvkit.ip("netns", "pids", a).stdout.split(), what="sleeper")
    assert not names & netns_names()
    assert sleeper.wait(10) == -signal.SIGKILL
    assert ifname not in host_links()


def test_router_joins_two_switches_and_goes_away():
    qvkit.require_root()
    with qvkit.Topology() as left, qvkit.Topology() as right:
        r = left.router("r", "198.18.202.1/24", right, "198.18.203.1/24")
        a = left.host("a", "198.18.202.2/24", gateway="198.18.202.1")
        b = right.host("b", "198.18.203.2/24", gateway="198.18.203.1")
        got = left.exec(a, ["ping", "-c", "1", "-W", "2", "198.18.203.2"])
        assert got.returncode == 0, got
        # One hop on the way: the reply comes with a time to live one less.
        assert b"ttl=63" in got.stdout, got
        assert left.exec(b, ["ping", "-c", "1", "-W", "2", "198.18.202.2"]).returncode == 0
        with pytest.raises(ValueError):
            left.router("x", "198.18.204.1/24", right, "10.0.0.1/24")
        names = {r, a, b, left.switch, right.switch}
        assert names <= netns_names()
    assert not names & netns_names()


def test_held_init_gets_its_links_from_outside_and_rules_its_own_network():
    qvkit.require_root()
    # Process 1 of a user namespace of its own: it may set its groups (as
    # login does) and configure the network namespace that came with it,
    # where the test put a link before it started.
    code = ("import os, signal, subprocess; os.setgroups([0]); "
            "subprocess.run(['ip', 'addr', 'add', '198.18.201.1/24', 'dev', 'k0'], check=True); "
            "subprocess.run(['ip', 'link', 'set', 'k0', 'up'], check=True); "
            "open('/var/tmp/up', 'w').close(); signal.pause()")
    with qvkit.Topology() as t:
        b = t.host("b", "198.18.201.2/24")
        with qvkit.Sandbox(userns=True, hold=True, init=[qvkit.PYTHON, "-c", code],
                           symlinks={"/var/kitlink": "/nowhere"}) as sb:
            t.attach(sb.pid, "k0")
            assert not sb.exists("/var/tmp/up")
            sb.release()
            qvkit.wait_until(lambda: sb.exists("/var/tmp/up"), what="init's network set-up")
            assert t.exec(b, ["ping", "-c", "1", "-W", "2", "198.18.201.1"]).returncode == 0
            assert os.readlink(sb.host_path("/var/kitlink")) == "/nowhere"
            # A program run as it is (no Python helper in front): root there.
            r = sb.run(["/usr/bin/id", "-u"], plain=True)
            assert (r.status, r.stdout) == (0, b"0\n"), r
        assert "k0" not in host_links()


@pytest.mark.parametrize("addr,ok", [
    ("198.18.0.1/24", True),
    ("198.19.255.254/15", True),
    ("198.18.3.4/32", True),
    ("198.17.255.1/24", False),
    ("198.20.0.1/24", False),
    ("198.18.0.1/8", False),      # the address is in, its network is not
    ("10.0.0.1/24", False),
    ("127.0.0.1/8", False),
    ("2001:db8::1/64", False),
    ("198.18.0.300/24", False),
])
def test_address_check(addr, ok):
    if ok:
        qvkit.check_address(addr)
    else:
        with pytest.raises(ValueError):
            qvkit.check_address(addr)


def test_topology_refuses_other_addresses_before_making_anything():
    qvkit.require_root()
    with qvkit.Topology() as t:
        with pytest.raises(ValueError):
            t.host("x", "10.1.2.3/24")
        with pytest.raises(ValueError):
            t.host("y", "198.18.1.1/24", ifname="x" * 14)
        assert not {t.id + "x", t.id + "y"} & netns_names()


GUARDED_STARTS = [
    # args, argv0
    (["init"], None),
    (["linuxrc"], None),
    (["reboot", "-d", "1"], None),
    (["syslogd", "-n"], None),
    (["klogd"], None),
    (["dazere"], None),
    (["vavuve", "-i", "lo"], None),
    ([qvkit.BIN], "/sbin/init"),
    ([qvkit.BIN], "-reboot"),
    ([qvkit.BIN, "syslogd"], "qorvane"),
    ([qvkit.BIN, "/sbin/klogd"], "anyname"),
    ([qvkit.BIN, "qorvane", "init"], "qorvane"),
    # DHCP peers from Debian.
    (["/usr/sbin/dhcpd", "-t"], None),
    (["dhcrelay", "--version"], None),
    (["/usr/sbin/dnsmasq", "--test"], None),
]


@pytest.mark.parametrize("args,argv0", GUARDED_STARTS)
def test_guard_refuses_outside_a_sandbox(args, argv0):
    for start in (lambda: qvkit.run(args, argv0=argv0, timeout=5),
                  lambda: qvkit.session(args, argv0=argv0),
                  lambda: qvkit.screen(args, argv0=argv0)):
        with pytest.raises(RuntimeError, match="refusing to start"):
            start()


def test_guard_lets_help_and_other_programs_through():
    r = qvkit.run(["init", "--help"])
    assert (r.status, r.stderr) == (1, qvkit.usage("init", "\n\nInit is the parent of all processes."))
    assert qvkit.run([qvkit.BIN, "reboot", "--help"], argv0="qorvane").status == 1
    assert qvkit.run([qvkit.BIN, "echo", "init"], argv0="qorvane").stdout == b"init\n"
    assert qvkit.run(["echo", "reboot"]).stdout == b"reboot\n"


def test_guard_refuses_in_a_topology_host_and_allows_in_a_sandbox():
    qvkit.require_root()
    with qvkit.Topology() as t:
        a = t.host("a", "198.18.201.1/24")
        with pytest.raises(RuntimeError, match="refusing"):
            t.exec(a, [qvkit.applet("dazere")])
        with pytest.raises(RuntimeError, match="refusing to start dhcpd"):
            t.exec(a, ["/usr/sbin/dhcpd", "-t"])
        with qvkit.Sandbox(netns=a) as sb:
            # Inside it starts (and, not being process 1, prints its usage).
            r = sb.run(["init"])
            assert (r.status, r.stderr) == (1, qvkit.usage("init", "\n\nInit is the parent of all processes."))


def test_log_sinks_only_on_the_sandboxs_own_mounts():
    qvkit.require_root()
    with pytest.raises(ValueError):
        with qvkit.Sandbox(var=False, log="/var/log"):
            pass
    with qvkit.Sandbox(var=False) as sb:
        with pytest.raises(ValueError):
            sb.log_sink("/dev/log")   # the machine's /dev


def test_log_sink_bound_before_start_and_after():
    qvkit.require_root()
    with qvkit.Sandbox(dev=True, log="/dev/log") as sb:
        assert sb.run(["/usr/bin/logger", "-t", "kit", "one"]).status == 0
        assert qvkit.syslog_parts(sb.log.wait_for(b"one"))[1:] == (b"kit", b"one")
        late = sb.log_sink("/var/log")
        assert sb.run(["/usr/bin/logger", "-u", "/var/log", "-t", "kit", "two"]).status == 0
        assert qvkit.syslog_parts(late.wait_for(b"two"))[1:] == (b"kit", b"two")
        assert b"two" not in b"".join(sb.log.datagrams())


# -- terminals ---------------------------------------------------------------

WINCH_PROGRAM = r"""
import os, signal, sys
def size(*_):
    cols, rows = os.get_terminal_size(0)
    os.write(1, b"size %d %d\n" % (rows, cols))
signal.signal(signal.SIGWINCH, size)
size()
if sys.argv[1:] == ["tty"]:
    os.write(1, b"tty %s\n" % os.ttyname(0).encode())
for line in sys.stdin:
    os.write(1, b"got " + line.encode())
    if line.startswith("exit"):
        sys.exit(int(line.split()[1]))
"""


def check_session(s, path):
    assert s.expect("size 30 100\r\n").endswith(b"size 30 100\r\n")
    assert s.expect("\r\n") == b"tty " + path.encode() + b"\r\n"
    s.resize(40, 120)
    s.expect("size 40 120\r\n")
    s.write("hello\n")
    # The terminal's echo, then the program's reply; quiet() waits for it.
    assert s.quiet(0.3) == b"hello\r\ngot hello\r\n"
    s.write("exit 3\n")
    assert s.wait() == 3
    assert s.take() == b"exit 3\r\ngot exit 3\r\n"
    assert s.transcript.startswith(b"size 30 100\r\ntty ")


def test_session_keys_text_window_size_and_status():
    with qvkit.session([qvkit.PYTHON, "-c", WINCH_PROGRAM, "tty"], rows=30, cols=100) as s:
        check_session(s, s.pty.path)


def test_session_in_a_sandbox_uses_its_own_devpts():
    qvkit.require_root()
    with qvkit.Sandbox(dev=True) as sb:
        with sb.session([qvkit.PYTHON, "-c", WINCH_PROGRAM, "tty"], rows=30, cols=100) as s:
            assert s.pty.slave_path.startswith("/proc/%d/root/dev/pts/" % sb.pid)
            check_session(s, s.pty.path)


def test_session_ended_by_a_signal_and_expect_time_out():
    with qvkit.session(["sleep", "600"]) as s:
        with pytest.raises(AssertionError, match="timed out waiting for b'never'"):
            s.expect("never", timeout=0.3)
        s.signal(signal.SIGTERM)
        assert s.wait() == -signal.SIGTERM


def test_run_on_a_pty_has_the_size_and_the_whole_transcript():
    r = qvkit.run([SH, "-c", "stty size; read x; echo got $x"], pty=True, pty_size=(7, 33),
                  stdin=b"abc\n")
    # Typed once the program runs: its echo may come before or after what
    # the program writes first.
    assert r.status == 0
    assert r.output.replace(b"abc\r\n", b"", 1) == b"7 33\r\ngot abc\r\n"


def test_screen_lines_cursor_keys_and_resize():
    with qvkit.screen([qvkit.PYTHON, "-c", WINCH_PROGRAM], rows=10, cols=40) as sc:
        sc.wait_for("size 10 40")
        assert sc.cursor() == (0, 1)
        sc.send("ab")
        sc.keys("BSpace", "c", "Enter")
        sc.wait_for("got ac")
        assert sc.lines()[:3] == ["size 10 40", "ac", "got ac"]
        assert sc.cursor() == (0, 3)
        sc.resize(5, 20)
        sc.wait_for("size 5 20")
        sc.send("exit 4")
        sc.keys("Enter")
        assert sc.wait() == 4
        assert "got exit 4" in sc.lines()


def test_screen_in_a_sandbox():
    qvkit.require_root()
    with qvkit.Sandbox(hostname="scrbox") as sb:
        with sb.screen([SH, "-c", "hostname; read x; exit 6"], rows=5, cols=30) as sc:
            sc.wait_for("scrbox")
            sc.keys("Enter")
            assert sc.wait() == 6


# -- absence checks ------------------------------------------------------------

def test_stays_checks_all_through_then_runs_the_control():
    calls = []
    t0 = time.monotonic()
    assert qvkit.stays(lambda: True, 0.3, then=lambda: calls.append(1) or "alive") == "alive"
    assert time.monotonic() - t0 >= 0.3 and calls == [1]
    # A condition that breaks fails at once, and the control never runs.
    flips = iter([True, True, False])
    with pytest.raises(AssertionError, match="did not hold"):
        qvkit.stays(lambda: next(flips), 30, then=lambda: calls.append(2))
    assert time.monotonic() - t0 < 10 and calls == [1]
    # A control that fails fails the check.
    with pytest.raises(AssertionError, match="dead"):
        qvkit.stays(lambda: True, 0.1, then=lambda: qvkit.wait_until(lambda: False, 0.1,
                                                                       what="dead"))


def test_parallel_names_every_failing_case():
    def one(n):
        assert n % 2 == 0, "odd %d" % n
        return n * 10
    assert qvkit.parallel(one, [0, 2]) == [0, 20]
    with pytest.raises(AssertionError) as e:
        qvkit.parallel(one, [1, 2, 3])
    assert "2 of 3 cases failed" in str(e.value) and "odd 1" in str(e.value) and "odd 3" in str(e.value)


def test_usage_layout():
    r = qvkit.run(["cat", "--help"])
    assert r.stderr == qvkit.usage("cat", "[-u] [FILE]...\n\nConcatenates FILE(s) and prints them "
                                   "to stdout.\n\nOptions:\n\t-u\tignored since unbuffered i/o is "
                                   "always used")
    assert qvkit.run(["qorvane", "--help", "qorvane"]).stderr == qvkit.NO_HELP
