"""syslogd in a sandbox (private /var, IPC, PID and time namespaces, known
uptime, TZ=UTC0): record parsing, labels, stamps, filters, outputs and the
exit path, checked on its standard output and where the lines land."""
import fcntl
import os
import signal
import subprocess
import stat

import pytest

import qvkit
from kit_syslog import ENV, WAIT, Syslogd, line, norm, read_ring, sandbox

RECV = b"Receive message:%s.\n"


@pytest.fixture(scope="module")
def daemon():
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        d = Syslogd(sb, ["-C"], offset=sb.boottime)
        yield d


@pytest.fixture(scope="module")
def bare_sb():
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        yield sb


# (datagram, expected stdout lines after the stamp check); labels and
# lengths as a user sees them.
PARSE_CASES = [
    ("evtrec", b"<5><25>DHCPS:Send NAK",
     line("kern.notice", "<25>DHCPS:Send NAK") + RECV % b"<5><25>DHCPS:Send NAK"),
    ("no-prefix", b"plain text", line("user.notice", "plain text") + RECV % b"plain text"),
    ("big-number", b"<2000>big", line("user.notice", "big") + RECV % b"<2000>big"),
    # 2**32 + 11: digits that would wrap around to user.err saturate.
    ("huge-number", b"<4294967307>huge", line("user.notice", "huge") + RECV % b"<4294967307>huge"),
    ("prefix-later", b"abc<14>def", line("user.info", "abcdef") + RECV % b"abc<14>def"),
    ("second-lt-copied", b"<14>a<b>", line("user.info", "a<b>") + RECV % b"<14>a<b>"),
    ("not-in-table", b"<1000>x", line("<1000>", "x") + RECV % b"<1000>x"),
    ("first-rows", b"<35>x\0<164>y",
     line("auth.err", "x") + line("local4.warn", "y") + RECV % b"<35>x"),
    ("pri0-reuses-label", b"<29>first\0<>second",
     line("daemon.notice", "first") + line("daemon.notice", "second") + RECV % b"<29>first"),
    ("client-stamp", b"<14>Dec 21 11:48:21 tag: hi",
     line("user.info", "tag: hi", stamp="Dec 21 11:48:21") + RECV % b"<14>Dec 21 11:48:21 tag: hi"),
    ("almost-stamp", b"<14>Dec 21 11-48:21 x",
     line("user.info", "Dec 21 11-48:21 x") + RECV % b"<14>Dec 21 11-48:21 x"),
    ("escapes", b"a\tb\nc\x01\x7f\xe9",
     line("user.notice", b"a^Ib c^A\x7f\xe9") + RECV % b"a^Ib c^A\x7f\xe9"),
    ("trailing-nul", b"<14>one\0",
     line("user.info", "one") + line("user.notice", "") + RECV % b"<14>one"),
    ("prefix-ends-in-nul", b"<14\0rest", line("user.info", "rest") + RECV % b"<14"),
    # At most 1024 bytes of a datagram are read.
    ("oversize", b"<14>" + b"x" * 1500, line("user.info", "x" * 1020) + RECV % (b"<14>" + b"x" * 1020)),
    # Escapes make the line full before the bytes end: the rest is a record
    # of its own; an escape pair may take the line to 1025 characters.
    ("line-full", b"\t" * 600,
     line("user.notice", "^I" * 512) + line("user.notice", "^I" * 88) + RECV % (b"^I" * 600)),
    ("escape-at-end", b"\t" + b"x" * 1021 + b"\ty",
     line("user.notice", "^I" + "x" * 1021 + "^I") + line("user.notice", "y")
     + RECV % (b"^I" + b"x" * 1021 + b"^Iy")),
    ("nul-then-nul", b"a\0\0b",
     line("user.notice", "a") + line("user.notice", "") + line("user.notice", "b") + RECV % b"a"),
]


@pytest.mark.parametrize("data,expected", [c[1:] for c in PARSE_CASES], ids=[c[0] for c in PARSE_CASES])
def test_records(daemon, data, expected):
    assert daemon.exchange(data) == expected


def test_stamp_is_uptime(daemon):
    # The sandbox's clock reads a whole number of days plus 01:02:05 and up.
    out = daemon.exchange(b"t")
    assert out == line("user.notice", "t") + RECV % b"t"
    stamp = daemon.stdout.rsplit(b"\n", 3)[-3][:15]
    assert stamp[:3] == b"Jan" and stamp[7:12] >= b"01:02", stamp


def test_empty_datagram_is_ignored(daemon):
    daemon.send(b"")
    assert daemon.exchange(b"after") == line("user.notice", "after") + RECV % b"after"
    assert daemon.proc.p.poll() is None


def test_evtrecd_records(daemon):
    # The DHCP code's own record call, run inside the sandbox.
    start = len(daemon.stdout)
    n = daemon.receives()
    for lvl in ("5", "3"):
        r = daemon.sb.run([qvkit.tool("evtrec"), lvl, "2", "DHCPS:lease pool is full"])
        assert r.status == 0 and r.stdout == b"", r
    daemon.wait_receives(n + 2)
    assert norm(daemon.stdout[start:]) == (
        line("kern.notice", "<25>DHCPS:lease pool is full") + RECV % b"<5><25>DHCPS:lease pool is full"
        + line("kern.err", "<23>DHCPS:lease pool is full") + RECV % b"<3><23>DHCPS:lease pool is full")


def test_evtrecd_keeps_one_socket_and_finds_a_restarted_daemon():
    # One socket for the process's life, not one per record; records still
    # reach a syslogd started anew on the same path.
    qvkit.require_root()
    with sandbox(console=True) as sb:
        d = Syslogd(sb, [], offset=sb.boottime)
        sender = sb.spawn([qvkit.tool("evtrec"), "5", "2", "-"], stdin=subprocess.PIPE)

        def send(text, count):
            sender.p.stdin.write(text + b"\n")
            sender.p.stdin.flush()
            qvkit.wait_until(lambda: sender.stdout.count(b"sent") == count, WAIT, what="record sent")
        for i in range(3):
            send(b"one %d" % i, i + 1)
        d.wait_receives(3)
        pid = sb.wait_pid("evtrec")
        sockets = [f for f in os.listdir("/proc/%d/fd" % pid)
                   if os.readlink("/proc/%d/fd/%s" % (pid, f)).startswith("socket:")]
        assert len(sockets) == 1, sockets
        d.stop()
        d2 = Syslogd(sb, [], offset=sb.boottime)
        send(b"after restart", 4)
        d2.wait_receives(1)
        assert b"<5><25>after restart" in d2.stdout
        sender.p.stdin.close()
        assert sender.wait(WAIT).status == 0


def test_debian_logger_client(daemon):
    start = len(daemon.stdout)
    n = daemon.receives()
    r = daemon.sb.run(["/usr/bin/logger", "-u", "/var/log", "-t", "peer", "-p", "daemon.err", "from logger"], env=ENV)
    assert r.status == 0, r
    r = daemon.sb.run(["/usr/bin/logger", "-u", "/var/log", "--rfc3164", "-t", "peer", "with host"], env=ENV)
    assert r.status == 0, r
    daemon.sb.write("/tmp/bulk", b"".join(b"bulk %d\n" % i for i in range(50)))
    r = daemon.sb.run(["/usr/bin/logger", "-u", "/var/log", "-t", "peer", "-f", "/tmp/bulk"], env=ENV)
    assert r.status == 0, r
    daemon.wait_receives(n + 52)
    out = norm(daemon.stdout[start:], clients=True).split(b"\n")
    assert out[0] + b"\n" == line("daemon.err", "peer: from logger")
    # With RFC 3164 headers the client's host name stays in the text.
    assert out[2] + b"\n" == line("user.notice", "qvhost peer: with host")
    bulk = [x for x in out if b"bulk" in x and not x.startswith(b"Receive")]
    assert [x + b"\n" for x in bulk] == [line("user.notice", "peer: bulk %d" % i) for i in range(50)]


def test_ring_holds_lines(daemon):
    # The ring holds exactly the local lines, each with its newline.
    out = daemon.exchange(b"<13>ring check")
    (cap, head, tail), data = read_ring(daemon.sb)
    assert cap == 16368 and 0 <= head < cap and 0 <= tail < cap
    entry = line("user.notice", "ring check")
    got = data[:tail].rsplit(b"\0", 2)[-2] if tail else b""
    assert norm(got) == entry
    assert out.startswith(entry)


# Level filters and where lines go with -R / -L: (args, record, local
# lines expected, remote datagrams expected).
FILTER_CASES = [
    ("l4-drops-notice", ["-l", "4"], b"<5><25>DHCPS:Send NAK", [], []),
    ("l4-keeps-warn", ["-l", "4"], b"<4>w", [line("kern.warn", "w")], []),
    ("l0-keeps-pri0", ["-l", "0"], b"<>z", [line("", "z")], []),
    ("remote-only", ["-R", "127.0.0.1:PORT"], b"<13>r", [], [b"<13> r"]),
    ("remote-and-local", ["-R", "127.0.0.1:PORT", "-L"], b"<11>both", [line("user.err", "both")],
     [b"<11> both"]),
    ("remote-level-not-a-filter", ["-R", "127.0.0.1:PORT", "-L", "-l", "7", "-r", "0"], b"<15>dbg",
     [line("user.debug", "dbg")], [b"<15> dbg"]),
    ("remote-drop", ["-R", "127.0.0.1:PORT", "-l", "3"], b"<15>gone", [], []),
    ("remote-client-stamp", ["-R", "127.0.0.1:PORT"], b"<14>Dec 21 11:48:21 tag: x", [], [b"<14> tag: x"]),
    # Without ":PORT" the records go to the syslog port.
    ("remote-default-port", ["-R", "127.0.0.1"], b"<13>p", [], [b"<13> p"]),
]


@pytest.mark.parametrize("args,record,local,remote", [c[1:] for c in FILTER_CASES],
                         ids=[c[0] for c in FILTER_CASES])
def test_filters_and_remote(args, record, local, remote):
    qvkit.require_root()
    port = 20000 + os.getpid() % 20000 if any("PORT" in a for a in args) else 514
    args = [a.replace("PORT", str(port)) for a in args]
    with sandbox(console=True) as sb:
        rx = None
        if "-R" in args:
            rx = sb.spawn(["socat", "-u", "UDP4-RECV:%d,bind=127.0.0.1" % port, "STDOUT"])
            qvkit.wait_until(lambda: b"127.0.0.1:%d" % port in
                             sb.run(["ss", "-uln"]).stdout, timeout=WAIT, what="socat bound")
        d = Syslogd(sb, args, offset=sb.boottime)
        out = d.exchange(record, b"<8>marker")
        if rx:
            qvkit.wait_until(lambda: b"marker" in rx.stdout, timeout=WAIT, what="remote marker")
            assert rx.stdout == b"".join(remote) + b"<8> marker"
        marker = line("user.emerg", "marker") if "-R" not in args or "-L" in args else b""
        assert out == b"".join(local) + RECV % record.split(b"\0")[0] + marker + RECV % b"<8>marker"


def test_log_file_and_its_lock():
    qvkit.require_root()
    with sandbox(console=True) as sb:
        d = Syslogd(sb, ["-O", "/var/messages"], offset=sb.boottime)
        out = d.exchange(b"<14>one")
        assert norm(sb.read("/var/messages")) == out.split(b"Receive")[0]
        st = os.stat(sb.host_path("/var/messages"))
        assert stat.S_IMODE(st.st_mode) == 0o600
        # Another writer holds the lock on the first byte: the line waits.
        with open(sb.host_path("/var/messages"), "r+b") as f:
            fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
            d.send(b"<14>two")

            def written_after_unlock():
                fcntl.lockf(f, fcntl.LOCK_UN, 1, 0)
                qvkit.wait_until(lambda: b"two" in sb.read("/var/messages"), timeout=WAIT,
                                 what="line after unlock")
            # Read through the locking descriptor: closing any other one
            # of this process would drop its lock.
            qvkit.stays(lambda: b"two" not in os.pread(f.fileno(), 1 << 16, 0), 0.5,
                        then=written_after_unlock, what="line held back by the lock")
        assert norm(sb.read("/var/messages")) == line("user.info", "one") + line("user.info", "two")
        assert sb.console.quiet(0.2) == b""


@pytest.mark.parametrize("planted", ["link", "hard link", "file", "locked file"])
def test_log_file_planted_in_a_shared_folder(planted):
    qvkit.require_root()
    with sandbox(console=True) as sb:
        path = "/var/tmp/messages"
        if planted in ("link", "hard link"):
            # The target is root's: appending there would be done as root.
            # (A hard link to it is another name of root's own file.)
            sb.write("/var/secret", b"")
            if planted == "link":
                os.symlink("/var/secret", sb.host_path(path))
            else:
                os.link(sb.host_path("/var/secret"), sb.host_path(path))
        else:
            sb.plant(path, lock=planted == "locked file")
        d = Syslogd(sb, ["-O", path], offset=sb.boottime)
        # Neither written nor waited for: the line goes to the console.
        d.exchange(b"<14>first")
        got = sb.console.expect(b"first", timeout=WAIT)
        assert norm(got.replace(b"\r\n", b"\n")).endswith(b"STAMP qvhost user.info first")
        assert sb.read(path if planted.endswith("file") else "/var/secret") == b""
        refused = {"link": b"",
                   "hard link": b"syslogd: log file `%s' has other names, not written\n" % path.encode()}.get(
            planted, b"syslogd: log file `%s' belongs to another user, not written\n" % path.encode())
        assert d.stderr == refused
        # And the daemon goes on taking records (a blocked one would not).
        d.exchange(b"<14>second")
        sb.console.expect(b"second", timeout=WAIT)


def test_console_fallback_and_bummer():
    qvkit.require_root()
    # No -O, no -C: "/var/log/messages" lies under the socket, so the lines
    # go to the console.
    with sandbox(console=True) as sb:
        d = Syslogd(sb, [], offset=sb.boottime)
        d.exchange(b"<14>to console")
        got = sb.console.expect(b"to console", timeout=WAIT)
        assert norm(got.replace(b"\r\n", b"\n")).endswith(b"STAMP qvhost user.info to console")
        assert d.stderr == b""
    # And without a console, standard error.
    with sandbox(dev=True) as sb:
        d = Syslogd(sb, [], offset=sb.boottime)
        d.exchange(b"<14>nowhere")
        qvkit.wait_until(lambda: b"nowhere" in d.stderr, timeout=WAIT, what="stderr line")
        assert norm(d.stderr.replace(b"Bummer, can't print: ", b"")) == line("user.info", "nowhere")
        assert d.stderr.startswith(b"Bummer, can't print: ")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
@pytest.mark.parametrize("ring", [True, False])
def test_exit_path(sig, ring):
    qvkit.require_root()
    with sandbox(console=True) as sb:
        d = Syslogd(sb, ["-C"] if ring else [], offset=sb.boottime)
        start = len(d.stdout)
        res = d.stop(sig)
        assert res.status == 1, res
        assert norm(res.stdout[start:]) == line("syslog.emerg", "System log daemon exiting.") + b"Exiting Syslogd!\n"
        assert not sb.exists("/var/log")
        r = sb.run(["logread"])
        assert (r.status, r.stdout) == (1, b"")
        assert r.stderr == b"logread: Can't find circular buffer\n"
        assert b"0x414e4547" not in sb.run(["ipcs"]).stdout


def test_startup_output_and_socket():
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        d = Syslogd(sb, ["-C", "32", "-S", "-m", "0"], offset=sb.boottime)
        out = d.stdout.split(b"\n")
        assert out[0] == b"get share memory success."
        assert out[1].startswith(b"atttach share memary succeed. addr:") and out[1].endswith(b".")
        assert out[2] == b"allocated share memory \r"
        st = os.lstat(sb.host_path("/var/log"))
        assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o666
        ipcs = sb.run(["ipcs"]).stdout.decode()
        rows = [r.split() for r in ipcs.splitlines() if r.startswith("0x414e4547")]
        # Segment and semaphores: root's, 0600, 16 KiB and two semaphores.
        assert [r[2:5] for r in rows] == [["root", "600", "16384"], ["root", "600", "2"]]


@pytest.mark.parametrize("what", ["dir", "file"])
def test_var_log_not_a_socket_is_kept(what):
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        p = sb.host_path("/var/log")
        if what == "dir":
            os.mkdir(p)
            open(os.path.join(p, "keep"), "w").close()
        else:
            with open(p, "w") as f:
                f.write("keep")
        r = sb.run(["syslogd", "-n"], env=ENV)
        assert (r.status, r.stdout, r.stderr) == (1, b"", b"syslogd: Could not connect to socket /var/log\n")
        assert os.path.exists(os.path.join(p, "keep")) if what == "dir" else open(p).read() == "keep"


@pytest.mark.parametrize("args,diag", [
    (["-s", "1"], b""),
    (["-b", "1"], b""),
    (["-x"], b"syslogd: invalid option -- 'x'\n"),
    (["-O"], b"syslogd: option requires an argument -- 'O'\n"),
])
def test_usage(bare_sb, args, diag):
    # Inside a sandbox all the same: a syslogd that went on must not bind
    # the machine's /var/log.
    r = bare_sb.run(["syslogd"] + args)
    assert r.status == 1 and r.stdout == b""
    assert r.stderr.startswith(diag + qvkit.usage("syslogd") +
                               b"[OPTION]...\n\nLinux system and kernel logging utility.\n")
    assert r.stderr.endswith(b"(read the buffer using logread)\n\n")


def test_detaches():
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        # The starting process ends at once; the daemon keeps its standard
        # descriptors.
        r = sb.spawn(["syslogd", "-C"], env=ENV).wait(WAIT)
        assert (r.status, r.stderr) == (0, b""), r
        pid = sb.wait_pid("syslogd", timeout=WAIT)
        assert os.readlink("/proc/%d/cwd" % pid) == "/"
        qvkit.wait_until(lambda: sb.exists("/var/log"), timeout=WAIT, what="socket")
        os.kill(pid, signal.SIGTERM)
        assert sb.wait_exit("syslogd", timeout=WAIT) == 1


def test_ignored_signals(daemon):
    for sig in (signal.SIGHUP, signal.SIGCHLD, signal.SIGALRM, signal.SIGPIPE):
        os.kill(daemon.pid, sig)
    assert daemon.exchange(b"<13>still here") == line("user.notice", "still here") + RECV % b"<13>still here"
    assert daemon.proc.p.poll() is None


def test_exit_leaves_a_socket_that_is_not_ours():
    qvkit.require_root()
    import socket
    with sandbox(dev=True) as sb:
        d = Syslogd(sb, [], offset=sb.boottime)
        # Someone replaced the socket meanwhile: it stays.
        os.unlink(d.sock)
        other = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        other.bind(d.sock)
        try:
            assert d.stop().status == 1
            assert stat.S_ISSOCK(os.lstat(d.sock).st_mode)
        finally:
            other.close()
