"""kill and ps in PID namespaces with known processes, and ps over a
fixture /proc whose every field is known."""
import errno
import os
import re
import signal

import pytest

import qvkit


def strerror(code):
    return os.strerror(code).encode()


@pytest.fixture
def sb():
    with qvkit.Sandbox() as box:
        yield box


def sleeper(sb, *extra):
    """A sleeping process in the sandbox; returns (handle, its pid there)."""
    sp = sb.spawn(["/bin/sleep", "1000"] + list(extra))
    pid = qvkit.wait_until(lambda: sp.inner_pid() != sp.pid and sp.inner_pid(), what="sleep")
    qvkit.wait_until(lambda: open("/proc/%d/comm" % pid).read() == "sleep\n", what="exec")
    return sp, qvkit.ns_pid(pid)


@pytest.mark.parametrize("args,sig", [
    ([], signal.SIGTERM),
    (["-9"], signal.SIGKILL),
    (["-KILL"], signal.SIGKILL),
    (["-kill"], signal.SIGKILL),
    (["-SIGKILL"], signal.SIGKILL),
    (["-SigKill"], signal.SIGKILL),
    (["-USR1"], signal.SIGUSR1),
    (["-HUP"], signal.SIGHUP),
])
def test_signals(sb, args, sig):
    sp, pid = sleeper(sb)
    r = sb.run(["kill"] + args + [str(pid)])
    assert (r.stdout, r.stderr, r.status) == (b"", b"", 0)
    assert sp.wait(10).signal == sig


def test_pid_forms_and_failures(sb):
    a, pa = sleeper(sb)
    b, pb = sleeper(sb)
    # Hexadecimal and octal by prefix; a missing process is reported,
    # counted, and the rest still signalled.
    r = sb.run(["kill", "-0", hex(pa), "0%o" % pb, "0"])
    assert (r.stderr, r.status) == (b"", 0)
    r = sb.run(["kill", str(pa), "999999", str(pb)])
    assert r.stderr == b"kill: Could not kill pid '999999': " + strerror(errno.ESRCH) + b"\n"
    assert r.status == 1
    assert a.wait(10).signal == signal.SIGTERM and b.wait(10).signal == signal.SIGTERM


@pytest.mark.parametrize("bad", ["abc", "08", "12abc", "4294967295", "2147483648", "-5", " 1", ""])
def test_bad_pid_stops_the_run(sb, bad):
    a, pa = sleeper(sb)
    b, pb = sleeper(sb)
    r = sb.run(["kill", "-USR2", str(pa), bad, str(pb)])
    assert r.stdout == b""
    assert r.stderr == b"kill: Bad PID '%s'\n" % bad.encode()
    assert r.status == 1
    # Ids before the bad one were signalled, later ones not: the later one
    # sleeps on, until our own signal ends it.
    assert a.wait(10).signal == signal.SIGUSR2

    def ended_by_us():
        b.signal(signal.SIGTERM)
        return b.wait(10).signal
    assert qvkit.stays(lambda: b.p.poll() is None, 0.3, then=ended_by_us,
                       what="the later sleeper untouched") == signal.SIGTERM


def test_failures_counted_up_to_255(sb):
    r = sb.run(["kill", "-0"] + [str(900000 + i) for i in range(300)])
    assert r.status == 255
    assert r.stderr.count(b"Could not kill pid") == 300
    r = sb.run(["kill", "-0"] + [str(900000 + i) for i in range(7)])
    assert r.status == 7


@pytest.mark.parametrize("args,out,err,status", [
    (["-FOO", "1"], b"", b"kill: bad signal name 'FOO'\n", 1),
    (["-SIGEXIT", "1"], b"", b"kill: bad signal name 'SIGEXIT'\n", 1),
    (["-200", "1"], b"", b"kill: bad signal name '200'\n", 1),
    (["--", "1"], b"", b"kill: bad signal name '-'\n", 1),
    (["-9"], b"", b"", 0),
    (["-l", "9", "TERM", "nosuch", "0", "kill"], b"KILL\n15\nEXIT\n9\n", b"", 0),
])
def test_names_and_errors(sb, args, out, err, status):
    r = sb.run(["kill"] + args)
    assert (r.stdout, r.stderr, r.status) == (out, err, status)


def test_list(sb):
    r = sb.run(["kill", "-l"])
    assert (r.stderr, r.status) == (b"", 0)
    # Rows end once past 60 columns; one more newline closes the list.
    assert r.stdout.endswith(b"\n")
    rows = r.stdout.decode()[:-1].split("\n")
    if rows[-1] == "":
        rows.pop()
    entries = []
    for i, row in enumerate(rows):
        cells = re.findall(r"(.{2}\) .{16})", row)
        assert "".join(cells) == row and len(row) <= 80, row
        assert i == len(rows) - 1 or len(row) > 60, row
        entries += [(int(c[:2]), c[4:].rstrip()) for c in cells]
    numbers = [n for n, _ in entries]
    assert numbers == sorted(set(numbers)) and numbers[0] == 1
    names = dict(entries)
    assert names[9] == "SIGKILL" and names[15] == "SIGTERM" and names[1] == "SIGHUP"
    # Each listed name converts back to its number.
    back = sb.run(["kill", "-l"] + [n[3:] for _, n in entries])
    assert back.stdout.split() == [str(n).encode() for n in numbers]


def test_usage(sb):
    r = sb.run(["kill"])
    assert r.status == 1 and b"Usage: kill [-signal] process-id [process-id ...]" in r.stderr


# ---- ps -------------------------------------------------------------------------

HEADER = b"  PID  Uid     VmSize Stat Command\n"


def test_ps_lists_the_namespace(sb):
    sp, pid = sleeper(sb, "1", "2")
    r = sb.run(["ps"])
    assert (r.stderr, r.status) == (b"", 0)
    lines = r.stdout.splitlines()
    assert lines[0] + b"\n" == HEADER
    # The namespace holds its first process, the sleeper and ps itself.
    by_pid = {int(l[:5]): l for l in lines[1:]}
    own = [p for p, l in by_pid.items() if l.endswith(b" ps ")]
    assert len(own) == 1 and set(by_pid) == {1, pid, own[0]}, lines
    # Sleeping, or caught running by the scan (process 1 reaps and
    # records whatever ends in the sandbox).
    assert re.match(rb"^ *%d root +\d+ [RS]   /bin/sleep 1000 1 2 $" % pid, by_pid[pid])
    assert re.match(rb"^    1 root +\d+ [RS]   \S*python3 ", by_pid[1])
    sp.kill()


def stat_line(pid, comm, state="S", ppid=1, nice=0, rss=100):
    fields = [state, ppid] + [0] * 14 + [nice, 1, 0, 0, 0, rss] + [0] * 30
    return ("%d (%s) " % (pid, comm)).encode() + " ".join(map(str, fields)).encode() + b"\n"


PASSWD = b"root:x:0:0:root:/root:/bin/sh\nverylongname:x:5000:5000::/:/bin/sh\n"


@pytest.fixture(scope="module")
def fixture_proc():
    long_cmd = b"/usr/bin/daemon\0--option=" + b"v" * 120 + b"\0"
    files = {
        "1/stat": stat_line(1, "init", rss=100),
        "1/cmdline": b"init\0",
        "22/stat": stat_line(22, "daemon", nice=-5, rss=2500),
        "22/cmdline": long_cmd,
        "333/stat": stat_line(333, "kworker/0:1-events_long_name", rss=0),
        "333/cmdline": b"",
        "4444/stat": stat_line(4444, "zombie", state="Z", nice=5, rss=0),
        "4444/cmdline": b"",
        "55555/stat": stat_line(55555, "odd) name", rss=3),
        "55555/cmdline": b"sh\0-c\0echo\x1b[2J\nx\n",
        "1234567/stat": stat_line(1234567, "big", rss=12345678),
        "1234567/cmdline": b"big\0",
        "66/stat": b"66 (broken\n",       # no closing parenthesis: skipped
        "66/cmdline": b"x\0",
        "77/cmdline": b"no stat file\0",  # skipped
        "version": b"not a process\n",
    }
    owners = {"1": 0, "22": 5000, "333": 0, "4444": 4242, "55555": 0, "1234567": 0, "66": 0, "77": 0}
    with qvkit.Sandbox(etc={"passwd": PASSWD}) as box:
        box.fake_proc(files, owners)
        yield box


KIB = os.sysconf("SC_PAGESIZE") // 1024


DAEMON_CMD = b"/usr/bin/daemon --option=" + b"v" * 120 + b" "


def test_ps_fixture_lines(fixture_proc):
    r = fixture_proc.run(["ps"])
    assert (r.stderr, r.status) == (b"", 0)
    assert r.stdout.startswith(HEADER)
    lines = sorted(r.stdout.splitlines(True)[1:], key=lambda l: int(l.split()[0]))
    assert lines == [
        b"    1 root     %6d S   init \n" % (100 * KIB),
        # A user name past 8 characters is cut; the line fits 79 columns.
        b"   22 verylong %6d S < " % (2500 * KIB) + DAEMON_CMD[:53] + b"\n",
        # Kernel threads: no command line, no resident size (W), the name.
        b"  333 root            SW  [kworker/0:1-eve]\n",
        # A zombie has no W; a user id without a name shows as its number.
        b" 4444 4242            Z N [zombie]\n",
        # Control bytes of a command line never reach the terminal.
        b"55555 root     %6d S   sh -c echo [2J x\n" % (3 * KIB),
        b"1234567 root     %6d S   big \n" % (12345678 * KIB),
    ]


@pytest.mark.parametrize("cols,daemon,kworker", [
    (40, DAEMON_CMD[:13], b"[kworker/0:1]"),
    (28, DAEMON_CMD[:1], b"[]"),
    (20, b"", b"[]"),
])
def test_ps_width_from_standard_input(fixture_proc, cols, daemon, kworker):
    # The width comes from the terminal on standard input, less 1.
    r = fixture_proc.run(["ps"], pty=True, pty_size=(24, cols))
    lines = r.output.split(b"\r\n")
    assert [l for l in lines if l.startswith(b"   22 ")] == [
        b"   22 verylong %6d S < " % (2500 * KIB) + daemon]
    assert [l for l in lines if l.startswith(b"  333 ")] == [b"  333 root            SW  " + kworker]


def test_ps_without_proc():
    with qvkit.Sandbox() as box:
        box.fake_proc({})
        # Not readable, still passable (the sanitizers find /proc/self).
        os.chmod(box.host_path("/proc"), 0o111)
        r = box.run(["ps"], uid=65534, gid=65534)
        assert (r.stdout, r.stderr, r.status) == (HEADER, b"ps: Can't open /proc\n", 1)
