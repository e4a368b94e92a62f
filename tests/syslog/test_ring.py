"""The shared-memory log ring of syslogd -C and logread: exact header and
bytes, wrap-around, following, readers that never stall the writer, a
restart after a killed writer, and segments that are not ours."""
import contextlib
import os
import re
import signal
import struct
import time

import pytest

import qvkit
from kit_syslog import ENV, WAIT, Syslogd, line, norm, read_ring, sandbox

SHM_PY = ("import ctypes,sys; l=ctypes.CDLL(None, use_errno=True); "
          "sys.exit(0 if l.shmget(0x414e4547, int(sys.argv[1]), 0o1666) >= 0 else 1)")


@pytest.fixture
def sb():
    qvkit.require_root()
    with sandbox(dev=True) as s:
        yield s


def test_fresh_ring_header_and_empty(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    r = sb.run([qvkit.tool("ringread")])
    order = ">" if qvkit.ARCH == "mips" else "<"
    assert r.stdout[:12] == struct.pack(order + "iii", 16368, 0, 0)
    r = sb.run(["logread"])
    assert (r.status, r.stdout, r.stderr) == (0, b"<empty syslog>\n", b"")
    out = d.exchange(b"<13>first", b"<11>second")
    (cap, head, tail), data = read_ring(sb)
    want = line("user.notice", "first") + b"\0" + line("user.err", "second") + b"\0"
    # Each uptime stamp is 15 characters where STAMP has 5.
    assert (cap, head, tail) == (16368, 0, len(want) + 20)
    assert b"\0".join(norm(e) for e in data[:tail].split(b"\0")) == want
    r = sb.run(["logread"])
    assert r.status == 0 and norm(r.stdout) == want.replace(b"\0", b"")
    assert out.count(b"Receive message") == 2


def numbered(i, width=950):
    return b"<13>%03d " % i + bytes([97 + i % 26]) * width


def test_wrap_around_keeps_whole_lines(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    d.exchange(*[numbered(i) for i in range(20)])
    (cap, head, tail), data = read_ring(sb)
    assert cap == 16368 and head != tail
    r = sb.run(["logread"])
    assert r.status == 0
    got = norm(r.stdout).split(b"\n")[:-1]
    sent = [norm(line("user.notice", numbered(i)[4:]))[:-1] for i in range(20)]
    # The newest lines, each whole (a line split over the end of the data
    # area prints as one), in order; about 16 KiB of them.
    assert got == sent[-len(got):]
    assert 14 <= len(got) <= 16


def test_long_line_cut_keeps_newline(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    d.exchange(b"<13>" + b"z" * 1020)
    r = sb.run(["logread"])
    full = norm(line("user.notice", "z" * 1020))
    assert len(r.stdout) == 1022 and r.stdout.endswith(b"z\n")
    assert norm(r.stdout) == full[:len(norm(r.stdout)) - 1] + b"\n"


def follower(sb, d):
    """A logread -f that is known to be following: probe lines are sent
    until it prints one (a fixed pause is too short on a loaded machine)."""
    f = sb.spawn(["logread", "-f"], env=ENV)
    pid = sb.wait_pid("logread", timeout=WAIT)
    deadline = time.monotonic() + WAIT
    while b"probe" not in f.stdout:
        assert time.monotonic() < deadline, "logread -f printed no probe line"
        d.exchange(b"<13>probe")
        time.sleep(0.1)
    return f, pid


def after_probes(out):
    """The followed lines after the last probe line."""
    lines = norm(out).split(b"\n")[:-1]
    last = max(i for i, l in enumerate(lines) if b" probe " in l)
    return lines[last + 1:]


def test_follow_prints_new_lines_and_stops_on_sigint(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    d.exchange(b"<13>before")
    f, pid = follower(sb, d)
    d.exchange(b"<13>one", b"<13>two")
    qvkit.wait_until(lambda: b"two" in f.stdout, timeout=WAIT, what="followed lines")
    os.kill(pid, signal.SIGINT)
    res = f.wait(WAIT)
    assert (res.status, res.stderr) == (0, b"")
    # Only what came after it started; then exactly the new lines.
    assert b"before" not in res.stdout
    assert after_probes(res.stdout) == [norm(line("user.notice", "one"))[:-1],
                                        norm(line("user.notice", "two"))[:-1]]


def waiting_in(pid, what):
    """Whether the process sleeps in a kernel function named like what."""
    with contextlib.suppress(OSError), open("/proc/%d/wchan" % pid) as f:
        return what in f.read()
    return False


def test_follow_lapped_resumes_at_head(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    f, pid = follower(sb, d)
    # Stopped, the follower is lapped for certain: more than the ring holds
    # is written before it looks again. (Stopped in its pause, not while it
    # holds the reader lock.)
    qvkit.wait_until(lambda: waiting_in(pid, "nanosleep"), timeout=WAIT, what="follower pauses")
    os.kill(pid, signal.SIGSTOP)
    d.exchange(*[numbered(i) for i in range(40)])
    # The sandbox's entry helper in front of it stopped with it.
    for p in (pid, f.pid):
        os.kill(p, signal.SIGCONT)
    d.exchange(b"<13>last")
    qvkit.wait_until(lambda: b"last" in f.stdout, timeout=WAIT, what="follower caught up")
    os.kill(pid, signal.SIGINT)
    res = f.wait(WAIT)
    assert (res.status, res.stderr) == (0, b"")
    got = after_probes(res.stdout)
    sent = [norm(line("user.notice", numbered(i)[4:]))[:-1] for i in range(40)] + \
        [norm(line("user.notice", "last"))[:-1]]
    # Whole lines only, in order, no overwritten fragments; the oldest were
    # lost to the lap.
    idx = [sent.index(g) for g in got]
    assert idx == sorted(set(idx)) and idx[-1] == 40 and idx[0] > 0


def test_blocked_reader_does_not_stall_writer(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    # A follower whose output pipe (one page) is never read: lines go in
    # until it blocks in a write, which must not hold up the daemon.
    prog = ("import fcntl,os,subprocess,time; r,w=os.pipe(); fcntl.fcntl(w, 1031, 4096); "
            "subprocess.Popen(['%s','-f'], stdout=w); time.sleep(300)" % qvkit.applet("logread"))
    holder = sb.spawn(["/usr/bin/python3", "-c", prog], env=ENV)
    first = sb.wait_pid("logread", timeout=WAIT)
    deadline = time.monotonic() + WAIT
    i = 0
    while not waiting_in(first, "pipe_write"):
        assert time.monotonic() < deadline, "the follower never blocked in a write"
        d.exchange(numbered(i % 100))
        i += 1
        time.sleep(0.1)
    # And a follower that is stopped between two looks.
    stopped = sb.spawn(["logread", "-f"], env=ENV)
    second = qvkit.wait_until(lambda: [p for p in sb.pids("logread") if p != first], timeout=WAIT,
                              what="follower")[0]
    qvkit.wait_until(lambda: waiting_in(second, "nanosleep"), timeout=WAIT, what="second follower polls")
    os.kill(second, signal.SIGSTOP)
    n = d.receives()
    d.send(*[b"<13>more %d" % i for i in range(50)])
    d.wait_receives(n + 50)
    r = sb.run(["logread"], timeout=WAIT)
    assert r.status == 0 and b"more 49" in r.stdout
    assert waiting_in(first, "pipe_write")
    holder.kill()
    os.kill(second, signal.SIGCONT)
    stopped.kill()


def test_restart_after_killed_writer(sb):
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    d.send(*[numbered(i) for i in range(30)])
    d.stop(signal.SIGKILL)
    # Leave the writer's mark taken, as a writer killed in an append would.
    assert sb.run([qvkit.tool("ringread"), "mark"]).status == 0
    d2 = Syslogd(sb, ["-C"], offset=sb.boottime)
    assert d2.stdout.startswith(b"get share memory success.\n")
    d2.exchange(b"<13>fresh")
    r = sb.run(["logread"], timeout=WAIT)
    # The reused ring starts empty.
    assert r.status == 0 and norm(r.stdout) == line("user.notice", "fresh")
    assert d2.stop().status == 1


def test_foreign_segment_is_refused(sb):
    r = sb.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                "/usr/bin/python3", "-c", SHM_PY, "16384"], env=ENV)
    assert r.status == 0, r
    r = sb.run(["syslogd", "-n", "-C"], env=ENV, timeout=WAIT)
    assert r.status == 1
    assert r.stderr == b"syslogd: shmget: the segment of key 0x414e4547 is not ours\n"
    assert not r.stdout


@pytest.mark.parametrize("mark", [False, True])
def test_logread_refuses_a_ring_another_user_made(sb, mark):
    # Its lines would reach root's terminal raw; its writer mark would keep
    # root's logread waiting for good.
    planted = sb.run([qvkit.tool("ringread"), "plant", "\x1b[31mevil\n"] + (["mark"] if mark else []),
                     uid=4242, gid=4242)
    assert planted.status == 0, planted
    r = sb.run(["logread"], timeout=WAIT)
    assert (r.status, r.stdout, r.timed_out) == (1, b"", False)
    assert r.stderr == b"logread: the circular buffer of key 0x414e4547 is not syslogd's\n"


def test_logread_gives_up_on_a_writer_mark_left_behind(sb):
    # Our own ring, with the mark of a writer killed in an append: logread
    # waits a bounded time, then says so.
    d = Syslogd(sb, ["-C"], offset=sb.boottime)
    d.stop(signal.SIGKILL)
    assert sb.run([qvkit.tool("ringread"), "mark"]).status == 0
    r = sb.run(["logread"], timeout=WAIT)
    assert (r.status, r.stdout, r.timed_out) == (1, b"", False)
    assert r.stderr == b"logread: semop[SMrdn]: the writer holds the circular buffer too long\n"


def test_refused_semaphores_leave_no_segment_behind(sb):
    assert sb.run([qvkit.tool("ringread"), "plant-sem"], uid=4242, gid=4242).status == 0
    r = sb.run(["syslogd", "-n", "-C"], env=ENV, timeout=WAIT)
    assert r.status == 1
    assert r.stderr == b"syslogd: semget: the semaphores of key 0x414e4547 are not ours\n"
    # The segment this start made went with it.
    left = sb.run([qvkit.tool("ringread")])
    assert left.status == 1 and b"No such file or directory" in left.stderr, left


def test_logread_bad_segment_size(sb):
    assert sb.run(["/usr/bin/python3", "-c", SHM_PY, "100"], env=ENV).status == 0
    r = sb.run(["logread"])
    assert (r.status, r.stdout) == (1, b"")
    assert r.stderr == b"logread: Can't get access to circular buffer from syslogd\n"


@pytest.mark.parametrize("args", [["-x"], ["-f", "x"], ["x"]])
def test_logread_usage(args):
    r = qvkit.run(["logread"] + args)
    assert r.status == 1 and r.stdout == b""
    assert r.stderr.endswith(b"Usage: logread [OPTION]...\n\nShows the messages from syslogd (using "
                             b"circular buffer).\n\nOptions:\n\t-f\t\toutput data as the log grows\n\n")
