"""Helpers for the system-logging tests: a syslogd inside a sandbox with a
known uptime, datagrams sent to its socket from outside, and its output
with the time stamps checked and replaced by STAMP."""
import os
import re
import signal
import socket
import stat
import struct
import time

import qvkit

ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "UTC0"}
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
# Deadline for anything that must happen: generous, since the MIPS build
# runs under emulation beside two other suites (passing tests never wait it).
WAIT = 30


def host_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def boot_offset(target=3725):
    """A time-namespace offset that makes the uptime read `target` seconds
    past a whole number of days from now on (so stamps are "Jan  N
    01:02:05" and later)."""
    up = host_uptime()
    days = int(up // 86400) + 1
    return int(days * 86400 + target - up)


def uptime_stamp(seconds):
    """The stamp the daemon prints for an uptime (ctime in UTC, chars 4-18)."""
    t = time.gmtime(int(seconds))
    return "%s %2d %02d:%02d:%02d" % (MONTHS[t.tm_mon - 1], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def stamps_between(u0, u1):
    return {uptime_stamp(u) for u in range(int(u0), int(u1) + 2)}


STAMP_RE = re.compile(rb"^([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) ", re.M)


def norm(data, allowed=None, clients=False):
    """Replace each line's leading uptime stamp (a January one: the test
    clocks run days, not months) by STAMP; with `allowed` (a set of stamp
    texts) each such stamp must be one of them. Client stamps stay, unless
    clients is true."""
    def sub(m):
        s = m.group(1).decode()
        if not s.startswith("Jan "):
            return b"STAMP " if clients else m.group(0)
        if allowed is not None:
            assert s in allowed, (s, sorted(allowed))
        return b"STAMP "
    return STAMP_RE.sub(sub, data)


def line(label, text, stamp="STAMP", host="qvhost"):
    """One local log line as the daemon writes it (stamp of 15 chars)."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    n = 15 + len(host) + len(label) + len(text) + 9
    return ("%s %s %s %s %3i\n" % (stamp, host, label, text, n)).encode("latin-1")


class Syslogd:
    """syslogd -n ARGS running in sandbox sb; its stdout/stderr in files."""

    def __init__(self, sb, args=(), offset=None):
        self.sb = sb
        self.offset = offset
        before = set(sb.pids("syslogd"))
        self.proc = sb.spawn(["syslogd", "-n"] + list(args), env=ENV)
        self.sock = sb.host_path("/var/log")

        def up():
            now = [p for p in sb.pids("syslogd") if p not in before]
            if now and os.path.lexists(self.sock) and stat.S_ISSOCK(os.lstat(self.sock).st_mode):
                return now[0]
            if self.proc.p.poll() is not None:
                raise AssertionError("syslogd ended: %r %r" % (self.proc.stdout, self.proc.stderr))
            return None
        self.pid = qvkit.wait_until(up, timeout=WAIT, what="syslogd socket")
        # Start-up is over once its start-up lines are out.
        if "-C" in args:
            qvkit.wait_until(lambda: b"allocated share memory" in self.proc.stdout, timeout=WAIT,
                             what="ring")

    def uptime(self):
        return host_uptime() + self.offset

    def send(self, *datagrams):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # A stalled daemon fills its queue and blocks the sender: fail then.
        s.settimeout(WAIT)
        try:
            for d in datagrams:
                s.sendto(d, self.sock)
        finally:
            s.close()

    @property
    def stdout(self):
        return self.proc.stdout

    @property
    def stderr(self):
        return self.proc.stderr

    def receives(self):
        return self.stdout.count(b"Receive message:")

    def wait_receives(self, n, timeout=WAIT):
        qvkit.wait_until(lambda: self.receives() >= n, timeout=timeout,
                         what="%d datagrams received (got %r)" % (n, self.stdout[-300:]))

    def exchange(self, *datagrams):
        """Send datagrams and return the new stdout they caused, stamps
        checked against the uptime and replaced."""
        start = len(self.stdout)
        n = self.receives() + len(datagrams)
        u0 = self.uptime()
        self.send(*datagrams)
        self.wait_receives(n)
        u1 = self.uptime()
        return norm(self.stdout[start:], stamps_between(u0, u1) if self.offset is not None else None)

    def stop(self, sig=signal.SIGTERM, timeout=WAIT):
        os.kill(self.pid, sig)
        return self.proc.wait(timeout)


def sandbox(**kw):
    kw.setdefault("boottime", boot_offset())
    return qvkit.Sandbox(**kw)


def link_dev_log(sb):
    """/dev/log -> /var/log inside a sandbox with its own /dev, so the C
    library's syslog client reaches the daemon."""
    os.symlink("/var/log", sb.host_path("/dev/log"))


def ring_header(raw):
    """(capacity, head, tail) from the first 12 bytes of the segment, in
    the byte order of the build under test."""
    order = ">" if qvkit.ARCH == "mips" else "<"
    return struct.unpack(order + "iii", raw[:12])


def read_ring(sb):
    """Header and data area as read by the ring reader tool inside sb:
    ((capacity, head, tail), data)."""
    r = sb.run([qvkit.tool("ringread")])
    assert r.status == 0, r
    raw = r.stdout
    return ring_header(raw), raw[12:]
