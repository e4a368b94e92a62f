"""Test kit, terminals: a pty read all the time into a transcript (Pty), a
program on one with keys in and text out (Session), and a program in a
tmux window, the screen as a user sees it (Screen)."""

import contextlib
import errno
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time

from qvrun import KIT, PYTHON, _children, _Closing, _command, _exec_helper, _resolve, unique
from qvwait import WAIT, wait_until

TIOCGPTN = 0x80045430
TIOCSPTLCK = 0x40045431


def set_winsize(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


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
