"""Test kit: run the built executable under its applet names, in sandboxes
of fresh namespaces and on small network topologies.

Everything here runs real programs: the executable under test is the one
the build made (QV_BIN, its links in QV_LINKS), native or MIPS (the MIPS
static build runs through binfmt_misc and qemu, so nothing here changes).

Nothing a test does may reach the machine's own /etc, /var, /dev/console,
kernel log, clock, swap, processes or network: daemons run only inside a
Sandbox, and network daemons only inside a network namespace the test made.
"""

import ast
import concurrent.futures
import contextlib
import ctypes
import errno
import fcntl
import functools
import glob
import ipaddress
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import termios
import threading
import time

import pytest

BIN = os.environ.get("QV_BIN", "")
LINKS = os.environ.get("QV_LINKS", "")
TOOLS = os.environ.get("QV_TOOLS", "")
BUILD = os.environ.get("QV_BUILD", "")
SRC = os.environ.get("QV_SRC", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ARCH = os.environ.get("QV_ARCH", "native")
SANITIZE = os.environ.get("QV_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
KIT = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

# Applets that change the machine (process 1, reboot, the log sockets and
# the kernel log, DHCP, the mount table: umount -a unmounts everything it
# sees): started only inside a Sandbox. "--help" as the first argument is
# answered before the applet runs.
GUARDED = {"init", "linuxrc", "reboot", "syslogd", "klogd", "dazere", "vavuve", "mount", "umount"}
# DHCP peers from Debian: they configure interfaces, bind port 67 or 68 and
# keep files under /etc and /var, so they start only inside a sandbox too.
GUARDED_PEERS = {"dhcpd", "dhcrelay", "dhclient", "dnsmasq", "dhcpcd"}

# Deadline for what must happen: generous, since the MIPS build runs under
# emulation beside two other suites (passing tests never wait it out).
WAIT = 30

# The executable's own texts that many tests compare with.
VERSION = b"Qorvane v1.01 (2012.11.01-11:18+0000) multi-call binary"
NO_HELP = VERSION + b"\n\nNo help available.\n\n"


def usage(name, text=None):
    """An applet's usage text as it reaches standard error: the banner, the
    name and the text (bytes or str). Without text, only its start up to
    where the text begins (for a test that compares the beginning)."""
    if isinstance(name, str):
        name = name.encode()
    head = VERSION + b"\n\nUsage: " + name + b" "
    if text is None:
        return head
    return head + (text.encode() if isinstance(text, str) else text) + b"\n\n"


_counter = itertools.count()


def unique(prefix="qv"):
    """A name unique to this process and call, short enough for netns and
    interface names."""
    return "%s%x%x" % (prefix, os.getpid() % 0xFFFFF, next(_counter))


def require_root():
    """Skip when not root; fail when CI is set (CI must run every test)."""
    if os.geteuid() != 0:
        if os.environ.get("CI"):
            pytest.fail("this test needs root (CI is set, so it may not skip)")
        pytest.skip("needs root")


def applet(name):
    """Path of the link for an applet."""
    return os.path.join(LINKS, name)


def tool(name):
    """Path of a test program built from tests/<sub>/tool_<name>.cpp: name
    is "<sub>/<name>", or just the name when one folder alone has it."""
    if "/" in name:
        return os.path.join(TOOLS, name)
    found = glob.glob(os.path.join(TOOLS, "*", name))
    if len(found) != 1:
        raise RuntimeError("test tool %s: %d built (name it <sub>/%s)" % (name, len(found), name))
    return found[0]


def _resolve(arg0):
    """The program a first argument names: a path as it is, an applet name
    its link (never a program of the machine's by that name), anything
    else a program on PATH."""
    if "/" in arg0:
        return arg0
    if arg0 in _applet_table():
        if not LINKS:
            raise RuntimeError("QV_LINKS is not set: run the tests through ctest")
        return os.path.join(LINKS, arg0)
    return shutil.which(arg0) or arg0


def sanitizer_env(env):
    # Detached daemons and exec chains keep running under the sanitizers;
    # make their reports land on stderr and end the process.
    if SANITIZE:
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=99")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=98")
    return env


# A wall clock that steps mid-run, as NTP steps the clock of a board
# without one: Debian's libfaketime, preloaded. Only a dynamically linked
# build can have it (the MIPS build is static): CLOCK_STEP tells.
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
CLOCK_STEP = ARCH == "native"


def clock_step_env(offset, after, env=None):
    """An environment (default: the clean one) in which the wall clock
    (gettimeofday, time, CLOCK_REALTIME) of each program jumps by offset
    seconds once it has run for after seconds; the monotonic clocks go on
    untouched."""
    env = dict(env or {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME="%+d" % offset,
               FAKETIME_START_AFTER_SECONDS=str(after), FAKETIME_DONT_FAKE_MONOTONIC="1")
    if SANITIZE:
        # The preloaded library comes before the sanitizer's runtime.
        env.setdefault("ASAN_OPTIONS",
                       "detect_leaks=0:abort_on_error=0:exitcode=99:verify_asan_link_order=0")
    return env


class Result:
    """What a finished program left: stdout and stderr as bytes, .output
    (merged, when asked for, or the pty transcript), .status (exit code or
    None) and .signal (terminating signal or None)."""

    def __init__(self, stdout, stderr, output, returncode, timed_out=False):
        self.stdout = stdout
        self.stderr = stderr
        self.output = output
        self.timed_out = timed_out
        if returncode is None:
            self.status, self.signal = None, None
        elif returncode < 0:
            self.status, self.signal = None, -returncode
        else:
            self.status, self.signal = returncode, None

    def __repr__(self):
        return "Result(status=%r, signal=%r, stdout=%r, stderr=%r, output=%r)" % (
            self.status, self.signal, self.stdout, self.stderr, self.output)


def _preexec(uid, gid, setsid, ctty_fd):
    def fn():
        if setsid:
            os.setsid()
            if ctty_fd is not None:
                fcntl.ioctl(ctty_fd, termios.TIOCSCTTY, 0)
        if gid is not None:
            os.setgroups([])
            os.setgid(gid)
        if uid is not None:
            os.setuid(uid)
    return fn


def set_winsize(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


@functools.lru_cache(None)
def _applet_table():
    with open(os.path.join(SRC, "core", "applets.def")) as f:
        return tuple(re.findall(r'^APPLET(?:_SHARED)?\("([^"]+)"', f.read(), re.M))


def applet_names():
    """The applet names of the table, in table order."""
    return list(_applet_table())


def _dispatch_name(arg):
    # The applet a first argument names: one leading "-" dropped, then the
    # text after the last "/".
    return (arg[1:] if arg.startswith("-") else arg).rsplit("/", 1)[-1]


def guard(argv, sandboxed, path=None):
    """Refuse to start, outside a sandbox, a program that would run one of
    the GUARDED applets: named by argv[0], or by a later argument where the
    one before names the multi-call entry or no applet (the executable may
    run under any name). "--help" after the name passes when the program
    is the executable under test (it answers that before the applet runs).
    A DHCP peer of GUARDED_PEERS is refused outright."""
    if sandboxed:
        return
    peer = os.path.basename(os.path.realpath(path or _resolve(argv[0])))
    if peer in GUARDED_PEERS:
        raise RuntimeError("refusing to start %s outside a sandbox" % peer)
    ours = bool(path and BIN) and os.path.realpath(path) == os.path.realpath(BIN)
    for i, arg in enumerate(argv[:3]):
        name = _dispatch_name(arg)
        if name in GUARDED and not (ours and argv[i + 1:i + 2] == ["--help"]):
            raise RuntimeError("refusing to start %s outside a sandbox" % name)
        if name in _applet_table() and name != "qorvane":
            return


def _exec_helper(path, argv, ctty=False, nohup=False, ruid=None, uid=None, gid=None,
                 with_parent=False, ctty_steal=False, cwd=None):
    """The command line of the kit's exec helper (argv[0] of our choice,
    terminal and identity set up, default signal actions)."""
    opts = ["--with-parent"] if with_parent else []
    if ctty:
        opts.append("--ctty")
    if ctty_steal:
        opts.append("--ctty-steal")
    if nohup:
        opts.append("--nohup")
    for flag, v in (("--ruid", ruid), ("--gid", gid), ("--uid", uid), ("--cwd", cwd)):
        if v is not None:
            opts += [flag, str(v)]
    return [PYTHON, os.path.join(KIT, "execas.py")] + opts + [path] + list(argv)


def _command(args, argv0, env, prefix):
    path = _resolve(args[0])
    argv = [argv0 if argv0 is not None else args[0]] + list(args[1:])
    guard(argv, prefix is not None, path)
    if env is None:
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
    return path, argv, sanitizer_env(dict(env))


def run(args, stdin=b"", env=None, argv0=None, cwd=None, pty=False, pty_size=(24, 80),
        uid=None, gid=None, timeout=20, merge=False, prefix=None, pass_fds=(), plain=False):
    """Run a program to its end and return a Result.

    args[0] is an applet name (run through its link), a path, or a program
    on PATH; argv0 replaces the argv[0] text. env=None gives a small clean
    environment (PATH, and the sanitizer options). merge=True sends stderr
    into stdout so .output keeps their order (then .stdout/.stderr are
    None). pty=True runs the program on a new pty as its controlling
    terminal, with the given (rows, cols), writes stdin to it and returns
    the transcript in .output. prefix is put before the command (the
    Sandbox uses it to enter its namespaces); plain=True runs the program
    itself after it, without the exec helper (for a root without Python:
    argv[0] is then the path, the ids stay root's)."""
    path, argv, env = _command(args, argv0, env, prefix)
    if prefix and plain:
        argv_run = list(prefix) + [path] + argv[1:]
        exe = None
    elif prefix:
        # The entering program (nsenter) runs the target with execvp; an
        # argv[0] of our choice needs the exec helper, which also changes
        # the user inside, after nsenter has entered as root.
        # A cwd is a folder inside, reached after entering.
        argv_run = list(prefix) + _exec_helper(path, argv, uid=uid, gid=gid, cwd=cwd)
        exe = None
        uid = gid = cwd = None
    else:
        exe = path
        argv_run = argv
    if not pty:
        # Its own process group, so that a time-out ends what it started too.
        p = subprocess.Popen(argv_run, executable=exe, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if merge else subprocess.PIPE,
                             env=env, cwd=cwd, preexec_fn=_preexec(uid, gid, False, None),
                             pass_fds=pass_fds, process_group=0)
        timed_out = False
        try:
            out, err = p.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            try:
                out, err = p.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                # Something that left the group holds the pipes open.
                p.stdout.close()
                if p.stderr:
                    p.stderr.close()
                out, err = b"", b""
                p.wait()
        if merge:
            return Result(None, None, out, p.returncode, timed_out)
        return Result(out, err, None, p.returncode, timed_out)

    with Pty(*pty_size) as t:
        p = subprocess.Popen(argv_run, executable=exe, stdin=t.slave, stdout=t.slave,
                             stderr=t.slave, env=env, cwd=cwd,
                             preexec_fn=_preexec(uid, gid, True, 0), pass_fds=pass_fds)
        t.release()
        if stdin:
            t.write(stdin)
        timed_out = False
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            p.kill()
            p.wait()
        t.settle()
        return Result(None, None, t.transcript, p.returncode, timed_out)


TIOCGPTN = 0x80045430
TIOCSPTLCK = 0x40045431


class _Closing:
    """A with block ends with close()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Pty(_Closing):
    """One pty; the test holds the master end. A thread reads it all the
    time into the transcript, so a program writing to its terminal never
    blocks and nothing it wrote is lost; the test reads the transcript
    from a mark that each expect/quiet/take moves on.

    devpts: the host path of a devpts instance to take the pty from (a
    sandbox's own: programs there see it as .path, /dev/pts/N, and find it
    by that name); default the machine's. rows, cols: the window size,
    set before any program starts on it.
    """

    def __init__(self, rows=24, cols=80, devpts=None):
        if devpts is None:
            self.master, self.slave = os.openpty()
            self.path = self.slave_path = os.ttyname(self.slave)
        else:
            self.master = os.open(devpts + "/ptmx", os.O_RDWR | os.O_NOCTTY)
            fcntl.ioctl(self.master, TIOCSPTLCK, struct.pack("i", 0))
            (n,) = struct.unpack("I", fcntl.ioctl(self.master, TIOCGPTN, b"\0" * 4))
            self.slave_path = "%s/%d" % (devpts, n)
            self.slave = os.open(self.slave_path, os.O_RDWR | os.O_NOCTTY)
            self.path = "/dev/pts/%d" % n
        # slave_path: where the test reaches the terminal; path: its name
        # for the programs on it; name: that without "/dev/".
        self.name = self.path[len("/dev/"):]
        self.resize(rows, cols)
        self._data = bytearray()
        self._mark = 0
        self._last = time.monotonic()
        self._hup = False
        self._cond = threading.Condition()
        self._wake_r, self._wake_w = os.pipe()
        self._stopped = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        # poll, not select: a test run may hold more than 1024 descriptors.
        both, wake = select.poll(), select.poll()
        both.register(self.master, select.POLLIN)
        both.register(self._wake_r, select.POLLIN)
        wake.register(self._wake_r, select.POLLIN)
        while True:
            if any(fd == self._wake_r for fd, _ in both.poll()):
                return
            try:
                chunk = os.read(self.master, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    return
                chunk = b""
            with self._cond:
                if chunk:
                    self._data += chunk
                    self._hup = False
                    self._last = time.monotonic()
                else:
                    # EIO: nothing holds the terminal open now (everything
                    # written before is in). It may be opened again.
                    self._hup = True
                self._cond.notify_all()
            if not chunk and wake.poll(50):
                return

    def _stop(self):
        if not self._stopped:
            self._stopped = True
            os.write(self._wake_w, b"x")
            self._thread.join()

    # -- sending -----------------------------------------------------------
    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        while data:
            data = data[os.write(self.master, data):]

    def resize(self, rows, cols):
        """Change the window size (the programs on it get SIGWINCH)."""
        set_winsize(self.master, rows, cols)

    # -- reading -----------------------------------------------------------
    @property
    def transcript(self):
        """Everything the programs wrote, from the start."""
        with self._cond:
            return bytes(self._data)

    @property
    def mark(self):
        """Offset in the transcript up to which the test has read."""
        return self._mark

    def expect(self, text, timeout=WAIT):
        """Wait until text (bytes, str or a compiled bytes pattern) appears
        after the mark; return the transcript from the mark to the end of
        the match and move the mark there."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if isinstance(text, bytes):
                    i = self._data.find(text, self._mark)
                    end = i + len(text) if i >= 0 else -1
                else:
                    m = text.search(self._data, self._mark)
                    end = m.end() if m else -1
                if end >= 0:
                    got = bytes(self._data[self._mark:end])
                    self._mark = end
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %r; got %r" % (
                        text, bytes(self._data[self._mark:])))
                self._cond.wait(left)

    def quiet(self, period=0.3, timeout=WAIT):
        """Wait until nothing has arrived for `period` seconds (counted
        from this call at the earliest, so a reply to keys just sent is
        waited for); return what came after the mark and move the mark to
        the end."""
        self._wait_quiet(period, timeout, until_hup=False)
        return self.take()

    def _wait_quiet(self, period, timeout, until_hup):
        start = time.monotonic()
        deadline = start + timeout
        with self._cond:
            while not (until_hup and self._hup):
                now = time.monotonic()
                still = max(self._last, start) + period - now
                if still <= 0:
                    return
                if now >= deadline:
                    if until_hup:
                        return
                    raise AssertionError("output never went quiet; got %r" % bytes(
                        self._data[self._mark:])[-500:])
                self._cond.wait(min(still, deadline - now))

    def take(self, wait=0):
        """What arrived after the mark, at once (or, with wait, as soon as
        something has, waiting that long at most); the mark moves to the
        end."""
        with self._cond:
            if wait and len(self._data) == self._mark:
                self._cond.wait(wait)
            got = bytes(self._data[self._mark:])
            self._mark = len(self._data)
            return got

    def settle(self, timeout=5):
        """Once the programs have ended: wait until every one has closed the
        terminal (all they wrote is then in), or it has been quiet for a
        moment (one of them left running keeps it open)."""
        self._wait_quiet(0.2, timeout, until_hup=True)

    def tcgetattr(self):
        """The terminal's settings (through the master, as the programs'
        side has them)."""
        return termios.tcgetattr(self.master)

    def cooked(self):
        """True when the terminal is in its normal line mode (ICANON, ECHO
        and ISIG on): a key such as Ctrl-C then sends its signal."""
        on = termios.ICANON | termios.ECHO | termios.ISIG
        return self.tcgetattr()[3] & on == on

    # -- ending ------------------------------------------------------------
    def release(self):
        """Close the test's copy of the programs' end, once a program has
        its own: then the transcript ends when the last program closes it."""
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def hang_up(self):
        """Close the master end, as a line hangs up."""
        self._stop()
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self._stop()
        for fd in (self.master, self.slave, self._wake_r, self._wake_w):
            if fd is not None:
                with contextlib.suppress(OSError):
                    os.close(fd)
        self.master = self.slave = self._wake_r = self._wake_w = None


class Session(_Closing):
    """A program running on a pty: keys in, text out, and its end.

    Started through qvkit.session() (on the machine) or sb.session() (in a
    sandbox, on a pty of its own devpts when it has one). The program runs
    in a new session; ctty=True makes the pty its controlling terminal (as
    a terminal's first program finds itself), otherwise it may open it by
    name itself. nohup=True starts it with SIGHUP ignored; ruid sets only
    the real user id (a set-user-id program started by that user); uid and
    gid change all ids. stdin: another descriptor for 0 (default the pty).
    """

    def __init__(self, args, pty=None, rows=24, cols=80, env=None, argv0=None, ctty=True,
                 nohup=False, ruid=None, uid=None, gid=None, stdin=None, prefix=None, cwd=None):
        if env is None:
            env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TERM": "vt102"}
        path, argv, env = _command(args, argv0 if argv0 is not None else _resolve(args[0]),
                                   env, prefix)
        self.pty = pty if pty is not None else Pty(rows, cols)
        cmd = list(prefix or []) + _exec_helper(path, argv, ctty=ctty, nohup=nohup, ruid=ruid,
                                                uid=uid, gid=gid)
        slave = self.pty.slave
        self.p = subprocess.Popen(cmd, stdin=slave if stdin is None else stdin, stdout=slave,
                                  stderr=slave, env=env, cwd=cwd, preexec_fn=os.setsid)
        self.pty.release()
        self.inside = prefix is not None
        self.status = None

    @property
    def pid(self):
        """Host pid of the program (inside a sandbox, nsenter's child)."""
        kids = _children(self.p.pid) if self.inside else []
        return kids[0] if kids else self.p.pid

    def write(self, data):
        self.pty.write(data)

    def expect(self, text, timeout=WAIT):
        return self.pty.expect(text, timeout)

    def quiet(self, period=0.3, timeout=WAIT):
        return self.pty.quiet(period, timeout)

    def take(self):
        return self.pty.take()

    def resize(self, rows, cols):
        self.pty.resize(rows, cols)

    @property
    def transcript(self):
        return self.pty.transcript

    def signal(self, sig):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.pid, sig)

    def running(self):
        return self.p.poll() is None

    def wait(self, timeout=WAIT):
        """Wait for the program's end; return its exit status, or minus the
        signal that ended it. All it wrote is then in the transcript."""
        try:
            self.status = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError("did not end; transcript %r" % self.pty.transcript[-2000:])
        self.pty.settle()
        return self.status

    def close(self):
        if self.p.poll() is None:
            self.signal(signal.SIGKILL)
            self.p.kill()
            self.p.wait()
        self.pty.close()


def session(args, **kw):
    """A Session of a program on the machine (see Session)."""
    return Session(args, **kw)


_SCREEN_WATCH = """
import ctypes, os, signal, subprocess, sys, time
ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
def end(*_):
    subprocess.run(sys.argv[1:4] + ["kill-server"], stderr=subprocess.DEVNULL)
    os._exit(0)
signal.signal(signal.SIGTERM, end)
if os.getppid() == 1:
    end()
time.sleep(float(sys.argv[4]))
end()
"""


class Screen(_Closing):
    """A program in a window of tmux on a private server: the screen as a
    user sees it (lines, cursor), keys in, window size changed on the fly.
    The program runs as a Session's would (a terminal of its own, new
    session, env as given: default PATH and TERM=screen, what tmux emulates);
    in a sandbox through sb.screen(). The server ends with the test (and
    after `timeout` at the latest)."""

    def __init__(self, args, rows=24, cols=80, env=None, argv0=None, prefix=None, cwd=None,
                 timeout=300):
        if env is None:
            env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TERM": "screen"}
        path, argv, env = _command(args, argv0, env, prefix)
        self.dir = tempfile.mkdtemp(prefix="qvtmux-")
        self.name = unique("qvs")
        self._tmux_env = {"PATH": "/usr/bin:/bin", "TMUX_TMPDIR": self.dir, "HOME": self.dir}
        self.rows, self.cols = rows, cols
        # tmux does not always learn how the pane's program ended: a parent
        # of the kit's own records it (the program still leads its own
        # session on the window's terminal).
        self.status_file = os.path.join(self.dir, "status")
        cmd = ([PYTHON, os.path.join(KIT, "execas.py"), "--status-file", self.status_file,
                "/usr/bin/env", "env", "-i"] + ["%s=%s" % kv for kv in env.items()] +
               list(prefix or []) + _exec_helper(path, argv, ctty_steal=True))
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            # Keep the pane after the program ends (its last screen stays
            # readable); no status line, so the window is all the program's.
            f.write("set -g remain-on-exit on\nset -g status off\nset -g history-limit 0\n")
        self._base = ["tmux", "-L", self.name, "-f", conf]
        try:
            self.tmux("new-session", "-d", "-s", "qv", "-x", str(cols), "-y", str(rows),
                      *(["-c", cwd] if cwd else []), "--", *cmd)
            self._watch = subprocess.Popen([PYTHON, "-c", _SCREEN_WATCH] + self._base[:3] +
                                           [str(timeout)], env=self._tmux_env,
                                           stdin=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def tmux(self, *args):
        """Run one tmux command on this server; its output."""
        r = subprocess.run(self._base + list(args), capture_output=True, text=True,
                           env=self._tmux_env, timeout=WAIT)
        if r.returncode != 0:
            raise RuntimeError("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def _show(self, fmt):
        return self.tmux("display-message", "-p", "-t", "qv", fmt).rstrip("\n")

    # -- keys in -----------------------------------------------------------
    def send(self, text):
        """Type text as it is (no key names)."""
        self.tmux("send-keys", "-t", "qv", "-l", "--", text)

    def keys(self, *names):
        """Press keys by tmux's names: Enter, Tab, BSpace, Left, Up, Home,
        C-a, M-b, Escape ..."""
        self.tmux("send-keys", "-t", "qv", *names)

    # -- the screen --------------------------------------------------------
    def lines(self):
        """The window's lines as shown, trailing blanks dropped, all rows.
        Once the program has ended tmux adds a line of its own ("Pane is
        dead ..."; the lines above move up when the window is full): it
        is left out."""
        out = self.tmux("capture-pane", "-p", "-t", "qv").split("\n")[:self.rows]
        out = [l.rstrip(" ") for l in out if not l.startswith("Pane is dead (")]
        return out + [""] * (self.rows - len(out))

    def text(self):
        """The screen as one text, trailing empty lines dropped."""
        return "\n".join(self.lines()).rstrip("\n")

    def cursor(self):
        """(column, row) of the cursor, from 0."""
        x, y = self._show("#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def resize(self, rows, cols):
        """Change the window size (the program gets SIGWINCH)."""
        self.tmux("resize-window", "-t", "qv", "-x", str(cols), "-y", str(rows))
        self.rows, self.cols = rows, cols

    def wait_for(self, want, timeout=WAIT):
        """Wait until the screen shows want (a text contained in it, or a
        predicate of the Screen); return the screen text."""
        pred = want if callable(want) else (lambda s: want in s.text())
        deadline = time.monotonic() + timeout
        while True:
            if pred(self):
                return self.text()
            if time.monotonic() > deadline:
                raise AssertionError("screen never showed %r; it shows:\n%s" % (want, self.text()))
            time.sleep(0.05)

    # -- the end -----------------------------------------------------------
    def dead(self):
        return os.path.exists(self.status_file)

    def wait(self, timeout=WAIT):
        """Wait for the program's end; its exit status, or minus the signal."""
        wait_until(self.dead, timeout, what="end of the program in the window")
        with open(self.status_file) as f:
            how, n = f.read().split()
        return -int(n) if how == "signal" else int(n)

    def close(self):
        with contextlib.suppress(Exception):
            subprocess.run(self._base + ["kill-server"], env=self._tmux_env,
                           capture_output=True, timeout=WAIT)
        w = getattr(self, "_watch", None)
        if w:
            w.kill()
            w.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def screen(args, **kw):
    """A Screen of a program on the machine (see Screen)."""
    return Screen(args, **kw)


_PLANT = """import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
if sys.argv[2] == "lock":
    fcntl.lockf(fd, fcntl.LOCK_EX)
print("ready", flush=True)
time.sleep(3600)
"""


class Spawned:
    """A program started in the background; stdout/stderr go to files."""

    def __init__(self, popen, out_path, err_path):
        self.p = popen
        self.out_path = out_path
        self.err_path = err_path

    @property
    def pid(self):
        return self.p.pid

    @property
    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    @property
    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def wait(self, timeout=20):
        """Wait for the end; return a Result (status None when it is still
        running at the deadline)."""
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        return Result(self.stdout, self.stderr, None, rc, rc is None)

    def inner_pid(self):
        """Host pid of the program itself (inside a sandbox the handle's
        own process is nsenter, whose child the program is)."""
        kids = _children(self.p.pid)
        return kids[0] if kids else self.p.pid

    def signal(self, sig):
        """Send a signal to the program (not to nsenter in front of it)."""
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.inner_pid(), sig)

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            self.p.kill()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.p.wait(5)


_libc = None


def _clib():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc


def _die_with_parent():
    _clib().prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


SYSLOG_RE = re.compile(rb"<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^:\[]*)(?:\[\d+\])?: (.*)\Z",
                       re.S)


def syslog_parts(d):
    """(priority, tag, text) of a datagram of the C library's syslog client
    ("<PRI>STAMP TAG[PID]: TEXT"; the stamp and pid are left out)."""
    m = SYSLOG_RE.match(d)
    assert m, "not a syslog record: %r" % d
    return int(m.group(1)), m.group(2), m.group(3)


class LogSink:
    """A datagram socket of the test's, bound in a sandbox, that keeps
    every datagram's bytes exactly. reader=False: nobody reads it (a log
    daemon that has stopped; its queue fills up)."""

    def __init__(self, host_path, reader=True):
        self.host_path = host_path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(host_path)
        os.chmod(host_path, 0o666)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._got = []
        self._lock = threading.Lock()
        self._thread = None
        self._stopping = False
        if reader:
            self._thread = threading.Thread(target=self._receive, daemon=True)
            self._thread.start()

    def _receive(self):
        while True:
            try:
                d = self.sock.recv(1 << 17)
            except OSError:
                return
            if self._stopping:
                return
            with self._lock:
                self._got.append(d)

    def datagrams(self):
        with self._lock:
            return list(self._got)

    def records(self):
        """Each datagram as syslog_parts() reads it."""
        return [syslog_parts(d) for d in self.datagrams()]

    def wait_for(self, pred, timeout=WAIT):
        """Wait until some datagram satisfies pred (bytes -> bool), or a
        bytes needle is contained in one; return that datagram."""
        if isinstance(pred, (bytes, str)):
            needle = pred.encode() if isinstance(pred, str) else pred
            pred = lambda d: needle in d  # noqa: E731
        deadline = time.monotonic() + timeout
        while True:
            for d in self.datagrams():
                if pred(d):
                    return d
            if time.monotonic() > deadline:
                raise AssertionError("no datagram matched; got %r" % self.datagrams())
            time.sleep(0.05)

    def stop(self):
        # shutdown wakes the receiving thread; close alone would not.
        self._stopping = True
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        if self._thread:
            self._thread.join(5)
        self.sock.close()


class Sandbox:
    """Fresh PID, mount, IPC and UTS namespaces (and a network namespace:
    the named one, else a new empty one with only loopback up).

    etc: {path under /etc: bytes} written over an overlay of the machine's
         /etc (the machine's files are never changed).
    var: a private tmpfs on /var (with /var/run; /var/log is left free for
         the log socket).
    dev: a minimal /dev (null, zero, full, random, urandom, tty) with its
         own devpts instance (/dev/pts, /dev/ptmx): sb.pty() and
         sb.session() take their ptys from it.
    console: a pty as /dev/console (implies dev); the test's end is
         sb.console (a Pty).
    ttys: names under /dev that get a pty each (implies dev);
         sb.ttys[name] is the test's end.
    files: {path: bytes} written once the mounts are made, before anything
         starts (on the sandbox's own mounts: /dev, /var, a root).
    symlinks: {path: target} made there at the same time (such as
         "/dev/log" leading to "/var/log").
    log: a path (under a private mount: /dev or /var) where a LogSink of
         the test is bound before anything in the sandbox starts;
         sb.log is it. log_reader=False: a sink nobody reads.
    root: a folder to chroot into; the mounts above are made inside it,
         and /proc of the new PID namespace is mounted in it (/sys is
         left to what starts there).
    binds: with root, host folders bound read-only at the same paths
         inside (default: /usr, /lib, /lib64 and the source and build
         trees, so dynamic programs, the kit and the links still work).
    boottime: seconds to add to the boot-time clock (time namespace), so
         uptime() inside reads about the given offset more.
    init: argv of the program that becomes process 1 after set-up (for
         init tests), started as the kernel starts init (the console, or
         /dev/null, on 0-2), with the environment env (default HOME=/,
         TERM=linux; the sanitizer options added: sb.init_env); without
         it process 1 is a reaper that records the exit status of every
         process that ends in the sandbox.
    hold: with init, it starts only at sb.release(): until then the test
         may add to the sandbox from outside (network links into its
         network namespace, sb.pid being known).
    strace: system calls that strace records for every process of the
         sandbox (sb.strace_text(), sb.exec_calls()); inject: strace fault
         injections, e.g. "clone:error=EAGAIN:when=2" fails each
         process's second fork (process 1 forks nothing of its own before
         the program under test).
    binsh: the executable under test is bound over the file "/bin/sh"
         leads to, so "/bin/sh" inside starts our shell; the program that
         was there (Debian's dash) stays reachable as sb.dash.
    timeout: deadline for the whole sandbox; at it everything is killed.
    tmpfs: paths that get a private tmpfs each (for example "/run").
    userns: a user namespace as well (root inside is root outside, but
         without power over anything the machine owns): file systems of
         the machine cannot be remounted from inside (EPERM) and its
         mounts cannot be unmounted (EINVAL), so programs that unmount
         or remount everything they see can be run safely. Mounts made
         inside (tmpfs, binds) behave as usual; setgroups works (login).
         Without netns the new network namespace is its own too, so the
         programs inside configure it as root (links come from outside:
         see hold and Topology.attach).
    """

    def __init__(self, netns=None, etc=None, var=True, dev=False, console=False, ttys=(),
                 hostname="qvhost", domainname=None, root=None, boottime=None, init=None,
                 timeout=120, env=None, binds=None, log=None, log_reader=True, strace=(),
                 inject=(), files=None, tmpfs=(), userns=False, binsh=False, symlinks=None,
                 hold=False):
        self.netns = netns
        self.binsh = binsh
        self.etc = etc or {}
        self.var = var
        self.dev = dev or console or bool(ttys)
        self.console_wanted = console
        self.tty_names = tuple(ttys)
        self.hostname = hostname
        self.domainname = domainname
        self.root = root
        self.boottime = boottime
        self.init = init
        self.timeout = timeout
        self.env = env
        self.log_path = log
        self.log_reader = log_reader
        self.files = dict(files or {})
        self.symlinks = dict(symlinks or {})
        self.hold = hold
        self.inject = tuple(inject)
        self.strace = tuple(strace) + tuple(i.split(":")[0] for i in self.inject)
        if binds is None:
            binds = ["/usr", "/lib", "/lib64", SRC]
            if BUILD and not os.path.realpath(BUILD).startswith(os.path.realpath(SRC) + "/"):
                binds.append(BUILD)
        self.binds = binds
        self.tmpfs = list(tmpfs)
        self.userns = userns
        self.console = None
        self.ttys = {}
        self.log = None
        self.proc = None
        self.pid = None
        self._pidfd = None
        self._timer = None
        self._sinks = []

    def _private(self, path):
        """Whether a path lies on a mount of the sandbox's own (so a socket
        bound there never shows on the machine)."""
        path = os.path.normpath(path)
        own = [("/var", self.var), ("/dev", self.dev), ("/etc", bool(self.etc))]
        own += [(p.rstrip("/"), True) for p in self.tmpfs]
        return bool(self.root) or any(on and (path + "/").startswith(top + "/") for top, on in own)

    # -- life cycle ------------------------------------------------------
    def __enter__(self):
        require_root()
        self.dir = tempfile.mkdtemp(prefix="qvsb-")
        os.chmod(self.dir, 0o755)
        try:
            self._start()
        except BaseException:
            self._cleanup()
            raise
        self._timer = threading.Timer(self.timeout, self.kill)
        self._timer.daemon = True
        self._timer.start()
        return self

    def _start(self):
        if self.console_wanted:
            self.console = Pty()
        for name in self.tty_names:
            self.ttys[name] = Pty()
        for p in list(self.files) + list(self.symlinks):
            if not self._private(p):
                raise ValueError("%s is not on a mount of the sandbox's own" % p)
        sinks = {}
        if self.log_path:
            if not self._private(self.log_path):
                raise ValueError("%s is not on a mount of the sandbox's own" % self.log_path)
            self.log = LogSink(os.path.join(self.dir, "log.sock"), reader=self.log_reader)
            self._sinks.append(self.log)
            sinks[self.log_path] = self.log.host_path
        env = None
        if self.init:
            env = sanitizer_env(dict(self.env if self.env is not None else
                                     {"HOME": "/", "TERM": "linux"}))
        self.init_env = env
        cfg = {
            "etc": {k: v.hex() for k, v in self.etc.items()},
            "var": self.var,
            "dev": self.dev,
            "console": self.console.slave_path if self.console else None,
            "ttys": {name: t.slave_path for name, t in self.ttys.items()},
            "sinks": sinks,
            "files": {p: d.hex() for p, d in self.files.items()},
            "symlinks": self.symlinks,
            "hold": bool(self.hold and self.init),
            "hostname": self.hostname,
            "domainname": self.domainname,
            "root": self.root,
            "init": self.init,
            "newnet": self.netns is None,
            "env": env,
            "binds": self.binds,
            "tmpfs": self.tmpfs,
            "binsh": BIN if self.binsh else None,
        }
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        cmd = []
        if self.netns:
            cmd += ["ip", "netns", "exec", self.netns]
        # --kill-child and the parent-death signals: a test run that dies
        # takes its sandboxes with it.
        cmd += ["unshare", "--fork", "--kill-child", "--pid", "--mount", "--ipc", "--uts",
                "--propagation", "private"]
        if self.userns:
            # Root's mapping is written from here (below): a mapping the
            # namespace writes itself would forbid setgroups inside, and
            # login needs it.
            if self.strace:
                raise ValueError("userns and strace do not go together")
            cmd += ["--user"]
        if self.netns is None:
            cmd += ["--net"]
        if self.boottime is not None:
            cmd += ["--time", "--boottime", str(int(self.boottime))]
        cmd += [PYTHON, os.path.join(KIT, "sbinit.py"), self.dir]
        if self.strace:
            self.strace_file = os.path.join(self.dir, "strace")
            strace = ["strace", "-f", "-qq", "-s", "512", "--seccomp-bpf",
                      "-e", "trace=" + ",".join(self.strace), "-e", "signal=none",
                      "-o", self.strace_file]
            for spec in self.inject:
                strace += ["-e", "inject=" + spec]
            # strace dies with the test, what it starts dies with strace.
            cmd = strace + _exec_helper(shutil.which(cmd[0]), cmd, with_parent=True)
        self.out = open(os.path.join(self.dir, "sandbox.out"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=sanitizer_env(dict(os.environ)),
                                     preexec_fn=_die_with_parent)
        if self.userns:
            self._map_root()
        ready = os.path.join(self.dir, "ready")
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sandbox did not start: %s" % self.log_text())
            time.sleep(0.01)
        with open(os.path.join(self.dir, "pid")) as f:
            self.pid = int(f.read())
        # Signals go through a descriptor of process 1 itself: its number
        # may be another process's once it has ended.
        self._pidfd = os.pidfd_open(self.pid)

    def _map_root(self):
        """Map root inside to root outside, once unshare is in the new user
        namespace (sbinit waits for it)."""
        mine = os.readlink("/proc/self/ns/user")
        pid = self.proc.pid
        deadline = time.monotonic() + 20
        while True:
            with contextlib.suppress(OSError):
                if os.readlink("/proc/%d/ns/user" % pid) != mine:
                    break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sandbox did not start: %s" % self.log_text())
            time.sleep(0.002)
        for m in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (pid, m), "w") as f:
                f.write("0 0 1\n")

    def __exit__(self, *exc):
        if self._timer:
            self._timer.cancel()
        self.kill()
        self._cleanup()
        return False

    def release(self):
        """Start the held init (see hold)."""
        open(os.path.join(self.dir, "go"), "w").close()

    def signal(self, sig):
        """Send a signal to process 1 (nothing once it has ended)."""
        if self._pidfd is not None:
            with contextlib.suppress(ProcessLookupError, OSError):
                signal.pidfd_send_signal(self._pidfd, sig)

    def kill(self):
        """Kill process 1, and with it everything in the sandbox."""
        self.signal(signal.SIGKILL)
        if self.proc:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(10)

    def running(self):
        """Whether process 1 still runs."""
        return self.proc is not None and self.proc.poll() is None

    def _cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None
        for t in [self.console] + list(self.ttys.values()):
            if t:
                t.close()
        for s in self._sinks:
            s.stop()
        with contextlib.suppress(Exception):
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        """What the sandbox's set-up wrote (its errors)."""
        with contextlib.suppress(OSError):
            with open(os.path.join(self.dir, "sandbox.out"), "rb") as f:
                return f.read().decode(errors="replace")
        return ""

    def wait(self, timeout=30):
        """Wait for process 1 to end (init tests). Returns a Result whose
        status/signal are those of process 1 (as unshare passes them on)."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        return Result(None, None, None, rc, rc is None)

    def children(self):
        """[(pid, name, state)] of process 1's children, as the machine's
        /proc shows them (machine pids; state "Z" for one not reaped yet)."""
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    st = f.read()
            except OSError:
                continue
            name = st[st.index("(") + 1:st.rindex(")")]
            state, ppid = st[st.rindex(")") + 2:].split()[:2]
            if int(ppid) == self.pid:
                out.append((int(d), name, state))
        return out

    # -- the strace of the sandbox ----------------------------------------------
    def strace_text(self):
        with contextlib.suppress(FileNotFoundError):
            with open(self.strace_file) as f:
                return f.read()
        return ""

    def exec_calls(self):
        """[(path, argv)] of the execve calls in the sandbox (trace must
        name execve). Under qemu-user the started program does not always
        see the argv[0] it was given; the trace still shows it."""
        lit = r'"(?:[^"\\]|\\.)*"'
        out = []
        for line in self.strace_text().splitlines():
            m = re.search(r'execve\((%s), \[' % lit, line)
            if not m:
                continue
            argv, rest = [], line[m.end():]
            while True:
                a = re.match(r'(%s)(, )?' % lit, rest)
                if not a:
                    break
                argv.append(ast.literal_eval(a.group(1)))
                rest = rest[a.end():]
            out.append((ast.literal_eval(m.group(1)), argv))
        return out

    # -- running inside ----------------------------------------------------
    def enter_prefix(self):
        p = ["nsenter", "-t", str(self.pid), "-m", "-u", "-i", "-n", "-p"]
        if self.userns:
            p += ["-U", "--preserve-credentials"]
        if self.boottime is not None:
            p.append("-T")
        if self.root:
            p += ["-r", "-w"]
        return p

    def run(self, args, **kw):
        """qvkit.run inside the sandbox's namespaces (cwd is a folder
        inside)."""
        return run(args, prefix=self.enter_prefix(), **kw)

    def spawn(self, args, env=None, argv0=None, stdin=None, uid=None, gid=None, cwd=None):
        """Start a program inside and return a Spawned handle (cwd is a
        folder inside)."""
        path, argv, env = _command(args, argv0, env, self.enter_prefix())
        tag = unique("sp")
        out_path = os.path.join(self.dir, tag + ".out")
        err_path = os.path.join(self.dir, tag + ".err")
        full = self.enter_prefix() + _exec_helper(path, argv, uid=uid, gid=gid, cwd=cwd)
        with open(out_path, "wb") as o, open(err_path, "wb") as e:
            p = subprocess.Popen(full, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                 stdout=o, stderr=e, env=env)
        return Spawned(p, out_path, err_path)

    def pty(self, rows=24, cols=80):
        """A new pty: of the sandbox's own devpts when it has one (programs
        inside find it under its name), else of the machine's."""
        return Pty(rows, cols, devpts=self.host_path("/dev/pts") if self.dev else None)

    def session(self, args, pty=None, rows=24, cols=80, **kw):
        """A Session of a program inside (see Session), on sb.pty()."""
        return Session(args, pty=pty or self.pty(rows, cols), prefix=self.enter_prefix(), **kw)

    def plant(self, path, uid=4242, lock=False):
        """Another local user's file: made (when missing) by a process of
        that uid, which keeps it open, and holds a write lock on it with
        lock=True, until the sandbox ends. Returns that process (Spawned)."""
        h = self.spawn([PYTHON, "-c", _PLANT, path, "lock" if lock else "open"], uid=uid, gid=uid)
        wait_until(lambda: b"ready" in h.stdout or h.p.poll() is not None, 10, what="planted " + path)
        assert b"ready" in h.stdout, h.stderr
        return h

    # -- looking inside ----------------------------------------------------
    def host_path(self, path):
        """The path, from outside, of a file in the sandbox's mounts."""
        return "/proc/%d/root/%s" % (self.pid, path.lstrip("/"))

    def read(self, path):
        with open(self.host_path(path), "rb") as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def write(self, path, data, mode=0o644):
        if isinstance(data, str):
            data = data.encode()
        hp = self.host_path(path)
        with open(hp, "wb") as f:
            f.write(data)
        os.chmod(hp, mode)

    def exits(self):
        """[(pid, comm, status)] of every process that ended in the sandbox
        and was reaped by its process 1; status is the exit code, or minus
        the signal number."""
        out = []
        with contextlib.suppress(FileNotFoundError):
            with open(os.path.join(self.dir, "exits")) as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ", 2)
                    # A line still being written is left for the next look.
                    if len(parts) == 3 and line.endswith("\n"):
                        out.append((int(parts[0]), parts[2], int(parts[1])))
        return out

    def wait_exit(self, comm, timeout=10):
        """Wait until a process whose command name is comm has ended in the
        sandbox; return its status."""
        deadline = time.monotonic() + timeout
        while True:
            for pid, c, st in self.exits():
                if c == comm:
                    return st
            if time.monotonic() > deadline:
                raise AssertionError("%s did not end; exits so far: %r" % (comm, self.exits()))
            time.sleep(0.05)

    def pids(self, comm):
        """Host pids of the processes in the sandbox whose command name is
        comm (first 15 characters, as the kernel keeps it)."""
        found = []
        for pid in self.all_pids():
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().rstrip("\n") == comm[:15]:
                        found.append(pid)
            except OSError:
                pass
        return found

    def all_pids(self):
        """Host pids of every process in the sandbox."""
        todo = [self.pid]
        seen = []
        while todo:
            p = todo.pop()
            seen.append(p)
            todo.extend(_children(p))
        # Processes started through nsenter are children of nsenter outside;
        # find them by their pid namespace.
        try:
            myns = os.readlink("/proc/%d/ns/pid" % self.pid)
        except OSError:
            return seen
        for d in os.listdir("/proc"):
            if d.isdigit() and int(d) not in seen:
                try:
                    if os.readlink("/proc/%s/ns/pid" % d) == myns:
                        seen.append(int(d))
                except OSError:
                    pass
        return seen

    def wait_pid(self, comm, timeout=10):
        """Wait until a process named comm runs in the sandbox; return its
        host pid."""
        deadline = time.monotonic() + timeout
        while True:
            ps = self.pids(comm)
            if ps:
                return ps[0]
            if time.monotonic() > deadline:
                raise AssertionError("%s is not running" % comm)
            time.sleep(0.05)

    def screen(self, args, **kw):
        """A Screen of a program inside (see Screen)."""
        return Screen(args, prefix=self.enter_prefix(), **kw)

    def log_sink(self, path="/var/log", reader=True):
        """A LogSink bound at path inside (on a mount of the sandbox's own),
        from now on; Sandbox(log=path) binds one before anything starts."""
        if not self._private(path):
            raise ValueError("%s is not on a mount of the sandbox's own" % path)
        hp = self.host_path(path)
        with contextlib.suppress(FileNotFoundError):
            if stat.S_ISSOCK(os.lstat(hp).st_mode):
                os.unlink(hp)
        sink = LogSink(hp, reader=reader)
        self._sinks.append(sink)
        return sink

    @property
    def dash(self):
        """With binsh: the path inside of the program "/bin/sh" was."""
        return os.path.join(self.dir, "dash")

    def run_many(self, specs):
        """Runs many programs inside, one after another, for the price of
        one entry into the sandbox; returns a Result for each spec. A spec
        is a dict with "args" (a path and its arguments) and optionally
        "stdin" (bytes), "env", "cwd", "argv0", "timeout" (s, default 20)."""
        tag = unique("many")
        todo = os.path.join(self.dir, tag + ".in")
        done = os.path.join(self.dir, tag + ".out")
        plain = []
        for sp in specs:
            env = sp.get("env")
            if env is None:
                env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
            # Arguments may be bytes: JSON carries them as surrogate escapes.
            args = [os.fsdecode(a) for a in sp["args"]]
            plain.append({"args": [_resolve(args[0])] + args[1:],
                          "argv0": os.fsdecode(sp.get("argv0", args[0])),
                          "stdin": (sp.get("stdin") or b"").hex(),
                          "env": sanitizer_env(dict(env)), "cwd": sp.get("cwd"),
                          "timeout": sp.get("timeout", 20)})
        with open(todo, "w") as f:
            json.dump(plain, f)
        r = self.run([PYTHON, os.path.join(KIT, "runmany.py"), todo, done],
                     timeout=sum(p["timeout"] for p in plain) + 30)
        if r.status != 0:
            raise RuntimeError("run_many failed: %r" % r)
        with open(done) as f:
            got = json.load(f)
        os.unlink(todo)
        os.unlink(done)
        return [Result(bytes.fromhex(g["stdout"]), bytes.fromhex(g["stderr"]), None,
                       g["returncode"], g["timed_out"]) for g in got]

    def mount(self, source, target, fstype=None, options=None):
        """mount(8) inside the sandbox's own mount namespace (the machine
        never sees it): a tmpfs, a bind, or an image file with "loop" among
        the options. The target folder is made when missing. Everything is
        unmounted (and loop devices let go) when the sandbox ends."""
        os.makedirs(self.host_path(target), exist_ok=True)
        cmd = ["/bin/mount"]  # util-linux, not the applet under test
        if fstype:
            cmd += ["-t", fstype]
        if options:
            cmd += ["-o", options]
        r = self.run(cmd + [source, target])
        if r.status != 0:
            raise RuntimeError("mount %s on %s: %s" % (source, target, r.stderr.decode()))

    def fake_proc(self, files, owners=None):
        """A fixture /proc for what runs in the sandbox from now on: a tmpfs
        over /proc holding files ({path under /proc: bytes}), folders owned
        as owners says ({path: uid}); "self" and "thread-self" lead into
        the real one (mounted beside it), so the sanitizers and qemu still
        find their own process files. Call it last: mount(8) and the
        reaper's exit records (comm "?" from now on) read /proc too."""
        real = os.path.join(self.dir, "realproc")
        self.mount("proc", real, "proc")
        self.mount("tmpfs", "/proc", "tmpfs", "mode=555")
        top = self.host_path("/proc")
        for rel, data in files.items():
            p = os.path.join(top, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        for rel, uid in (owners or {}).items():
            os.chown(os.path.join(top, rel), uid, -1)
        for link in ("self", "thread-self"):
            os.symlink(os.path.join(real, link), os.path.join(top, link))


    def trace(self, args, calls, **kw):
        """Run args inside under ptrace (systrace.py) and return (Result,
        records). calls: {syscall name: {argument index: bytes to dump}},
        e.g. {"mount": {4: 424}}. Each record has "call", "args", "ret",
        "mem" ({index: hex}), "fds" ({fd: link}) and "sockets" ({fd:
        ["tcp" or "udp", local address, local port]}) as they were at the
        call."""
        out = os.path.join(self.dir, unique("trace") + ".json")
        specs = ["%s:%s" % (name, ",".join("%d=%d" % kv for kv in sizes.items()))
                 for name, sizes in calls.items()]
        argv0 = kw.pop("argv0", None)
        argv = [argv0 if argv0 is not None else args[0]] + list(args[1:])
        r = self.run([PYTHON, os.path.join(KIT, "systrace.py"), out] + specs +
                     ["--", _resolve(args[0])] + argv, **kw)
        try:
            with open(out) as f:
                records = json.load(f)
        except FileNotFoundError:
            records = []
        return r, records


def ns_pid(host_pid):
    """The pid a process has inside its own (innermost) PID namespace."""
    with open("/proc/%d/status" % host_pid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    raise RuntimeError("no NSpid for %d" % host_pid)


def ext2_image(path, size_kib, files=None, block_size=1024):
    """An ext2 file-system image of size_kib KiB at path, made with mke2fs
    (no device involved), for loop mounts and for the disks of virtual
    machines. files: {path in the image: bytes}, a value of None makes a
    folder and "fifo" a named pipe. Mount it with Sandbox.mount(path, dir,
    "ext2", "loop") or attach it with loop_device(path)."""
    src = tempfile.mkdtemp(prefix="qvimg-")
    try:
        for rel, data in (files or {}).items():
            p = os.path.join(src, rel.lstrip("/"))
            if data is None:
                os.makedirs(p, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if data == "fifo":
                os.mkfifo(p)
                continue
            with open(p, "wb") as f:
                f.write(data)
        r = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(block_size), "-d", src,
                            path, "%dk" % size_kib], capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("mke2fs: %s" % r.stderr.decode())
    finally:
        shutil.rmtree(src, ignore_errors=True)
    return path


@contextlib.contextmanager
def loop_device(image, readonly=False):
    """A loop device (/dev/loopN) for an image file, for a test that
    mounts it itself inside a sandbox. Loop devices are the machine's: the
    device is let go at the end (or, while a sandbox still has it mounted,
    as soon as that mount goes)."""
    require_root()
    cmd = ["losetup", "--find", "--show"] + (["--read-only"] if readonly else []) + [image]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("losetup: %s" % r.stderr.strip())
    dev = r.stdout.strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "--detach", dev], capture_output=True)


def ip(*args, check=True):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
    return r


class Capture:
    """tcpdump on the bridge of a Topology, written to a pcap file."""

    def __init__(self, topo, filt=None):
        self.file = os.path.join(topo.dir, unique("cap") + ".pcap")
        # Immediate mode: each frame reaches the file as it passes, not with
        # the next buffer (frames of the last second would be lost at stop).
        cmd = ["ip", "netns", "exec", topo.switch, "tcpdump", "-i", "br0", "-U", "--immediate-mode",
               "-n", "-s", "0", "-w", self.file]
        if filt:
            cmd += filt.split()
        self.p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on" once the capture runs.
        deadline = time.monotonic() + 10
        buf = b""
        while b"listening on" not in buf and time.monotonic() < deadline:
            r, _, _ = select.select([self.p.stderr], [], [], 0.2)
            if r:
                buf += os.read(self.p.stderr.fileno(), 4096)

    def stop(self):
        time.sleep(0.2)
        self.p.send_signal(signal.SIGINT)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.p.wait(5)

    def frames(self):
        """Ethernet frames captured so far, as bytes."""
        return [f for _, f in self.records()]

    def records(self):
        """(time stamp, frame) of each frame captured so far; the time in
        seconds, as time.time() counts."""
        out = []
        with contextlib.suppress(FileNotFoundError):
            with open(self.file, "rb") as f:
                data = f.read()
            if len(data) < 24:
                return out
            magic = data[:4]
            endian = "<" if magic == b"\xd4\xc3\xb2\xa1" else ">"
            i = 24
            while i + 16 <= len(data):
                sec, usec, incl, _ = struct.unpack(endian + "IIII", data[i:i + 16])
                if i + 16 + incl > len(data):
                    break
                out.append((sec + usec / 1e6, data[i + 16:i + 16 + incl]))
                i += 16 + incl
        return out


TEST_NET = ipaddress.ip_network("198.18.0.0/15")


def check_address(addr_cidr):
    """Refuse an address, or a network it lies in, outside 198.18.0.0/15
    (the addresses set aside for tests)."""
    try:
        iface = ipaddress.ip_interface(addr_cidr)
    except ValueError:
        raise ValueError("not an address: %r" % addr_cidr)
    if iface.version != 4 or not iface.network.subnet_of(TEST_NET):
        raise ValueError("test addresses come from 198.18.0.0/15 only: %s" % addr_cidr)
    return iface


class Topology:
    """A switch namespace with a bridge, and hosts joined to it by veth
    pairs. Addresses only from 198.18.0.0/15."""

    def __init__(self):
        self.id = unique("t")
        self.switch = self.id + "sw"
        self.hosts = []
        self.n = 0

    def __enter__(self):
        require_root()
        self.dir = tempfile.mkdtemp(prefix="qvtopo-")
        try:
            self._switch()
        except BaseException:
            # Also an interrupt half-way: nothing made so far stays.
            self.__exit__(None, None, None)
            raise
        return self

    def _switch(self):
        ip("netns", "add", self.switch)
        ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        # No STP delays: ports forward at once.
        ip("-n", self.switch, "link", "set", "br0", "type", "bridge", "forward_delay", "0", "stp_state", "0")
        ip("-n", self.switch, "link", "set", "br0", "up")
        # Where the bridge netfilter module is loaded, the bridge would drop
        # frames with a damaged IPv4 header before they reach a host, which
        # a real switch never does. The setting is the switch namespace's
        # own; without the module there is nothing to turn off.
        ip("netns", "exec", self.switch, "sh", "-c",
           "f=/proc/sys/net/bridge/bridge-nf-call-iptables; [ ! -e $f ] || echo 0 > $f")

    def host(self, name, addr_cidr=None, ifname="lan0", mac=None, gateway=None):
        """A new host namespace joined to the bridge; returns its name.
        gateway: its default route goes there (a router's address)."""
        if len(ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        if addr_cidr:
            check_address(addr_cidr)
        if gateway:
            check_address(gateway)
        ns = "%s%s" % (self.id, name)
        self.hosts.append(ns)  # first: an interrupted add is removed too
        ip("netns", "add", ns)
        self.n += 1
        peer = "p%d" % self.n
        ip("link", "add", "name", ifname, "netns", ns, "type", "veth", "peer", "name", peer,
           "netns", self.switch)
        ip("-n", self.switch, "link", "set", peer, "master", "br0", "up")
        if mac:
            ip("-n", ns, "link", "set", ifname, "address", mac)
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "link", "set", ifname, "up")
        if addr_cidr:
            ip("-n", ns, "addr", "add", addr_cidr, "dev", ifname)
        if gateway:
            ip("-n", ns, "route", "add", "default", "via", gateway)
        return ns

    def router(self, name, addr_cidr, other, other_cidr, ifname="lan0", other_ifname="lan1"):
        """A host of this switch that is joined to the switch of `other`
        (another Topology) too, by its interface other_ifname, and forwards
        IPv4 between the two; returns its name. Hosts of either switch that
        have it as gateway reach each other through it."""
        if len(other_ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        check_address(other_cidr)
        ns = self.host(name, addr_cidr, ifname)
        other.n += 1
        peer = "p%d" % other.n
        # The pair goes with the router's namespace, whichever ends first.
        ip("link", "add", "name", other_ifname, "netns", ns, "type", "veth", "peer", "name", peer,
           "netns", other.switch)
        ip("-n", other.switch, "link", "set", peer, "master", "br0", "up")
        ip("-n", ns, "link", "set", other_ifname, "up")
        ip("-n", ns, "addr", "add", other_cidr, "dev", other_ifname)
        ip("netns", "exec", ns, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")
        return ns

    def attach(self, pid, ifname, mac=None):
        """Join the network namespace of process pid (a sandbox's own:
        Sandbox(hold=True) gives the time to do it before its init runs)
        to the bridge by a veth pair; ifname is its end there, left down."""
        if len(ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        self.n += 1
        peer = "p%d" % self.n
        ip("link", "add", "name", ifname, *(["address", mac] if mac else []), "netns", str(pid),
           "type", "veth", "peer", "name", peer, "netns", self.switch)
        ip("-n", self.switch, "link", "set", peer, "master", "br0", "up")

    def capture(self, filt=None):
        return Capture(self, filt)

    def exec(self, ns, args, **kw):
        """Run a peer program in a host (only its network is the host's:
        none of the GUARDED applets)."""
        guard(list(args), False, _resolve(args[0]))
        return subprocess.run(["ip", "netns", "exec", ns] + list(args), capture_output=True, **kw)

    def __exit__(self, *exc):
        for ns in self.hosts + [self.switch]:
            # Kill what is left in the namespace before removing it.
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in r.stdout.split():
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)
            ip("netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def in_netns(ns, fn, *args):
    """Run fn(*args) in a thread that has entered the named network
    namespace (a Topology's host); sockets it makes stay in that namespace.
    Returns what fn returns, or raises what it raised."""
    box = {}

    def body():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _clib().setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), "setns " + ns)
            finally:
                os.close(fd)
            box["v"] = fn(*args)
        except BaseException as e:  # handed to the caller
            box["e"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "e" in box:
        raise box["e"]
    return box["v"]


def memory_kib(pids):
    """(resident, proportional) memory in KiB, summed over the processes:
    for a daemon of several processes the resident sizes count shared
    pages once per process, the proportional ones split them."""
    rss = pss = 0
    for pid in pids:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
    return rss, pss


def reading(pid, fd=0):
    """Is the process blocked in read(2) (number 0 on this x86_64 host) of
    descriptor fd? Under qemu-user the emulator's process makes the call for
    the program."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return fields[:2] == ["0", hex(fd)]


def wait_until(pred, timeout=10, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)


class Fifo(_Closing):
    """A named pipe through which a program says it is ready, so a test
    acts (sends a signal, say) only then: Fifo(folder).path for the
    program to write to; .expect(text) waits for that text. The test's end
    is open for reading and writing, so a writer's open never blocks and
    writers may come and go."""

    def __init__(self, folder, name=None):
        self.path = os.path.join(folder, name or unique("fifo"))
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self.buf = b""

    def expect(self, text, timeout=WAIT):
        """Everything up to and including text; the rest stays."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r in %s; got %r"
                                     % (text, self.path, self.buf))
            if poll.poll(min(left, 0.2) * 1000):
                with contextlib.suppress(BlockingIOError):
                    self.buf += os.read(self.fd, 65536)
        i = self.buf.index(text) + len(text)
        got, self.buf = self.buf[:i], self.buf[i:]
        return got

    def close(self):
        with contextlib.suppress(OSError):
            os.close(self.fd)
        with contextlib.suppress(OSError):
            os.unlink(self.path)


def stays(cond, seconds, then, what="the condition", interval=0.05):
    """An absence check: cond() holds (is true) all through `seconds`;
    then the positive control then() shows the daemon still alive and
    working (a hung one would pass the first half alone). Returns what
    then() returns."""
    deadline = time.monotonic() + seconds
    while True:
        if not cond():
            raise AssertionError("%s did not hold for %g s" % (what, seconds))
        if time.monotonic() >= deadline:
            break
        time.sleep(min(interval, max(0, deadline - time.monotonic())))
    return then()


def parallel(fn, cases):
    """Run fn(case) for every case of a table at once (the cases spend most
    of their time waiting on programs and timers); return the results in
    order, or fail naming every case that failed."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(cases))) as ex:
        futs = [ex.submit(fn, c) for c in cases]
        concurrent.futures.wait(futs)
    errors = []
    for c, f in zip(cases, futs):
        e = f.exception()
        if e is not None:
            errors.append("case %r:\n  %s: %s" % (c, type(e).__name__, e))
    if errors:
        raise AssertionError("%d of %d cases failed:\n%s" % (len(errors), len(cases),
                                                            "\n".join(errors)))
    return [f.result() for f in futs]
