"""Test kit: run the built executable under its applet names, in sandboxes
of fresh namespaces and on small network topologies.

Everything here runs real programs: the executable under test is the one
the build made (QV_BIN, its links in QV_LINKS), native or MIPS (the MIPS
static build runs through binfmt_misc and qemu, so nothing here changes).

Nothing a test does may reach the machine's own /etc, /var, /dev/console,
kernel log, clock, swap, processes or network: daemons run only inside a
Sandbox, and network daemons only inside a network namespace the test made.
"""

import contextlib
import errno
import fcntl
import itertools
import json
import os
import pty as _pty
import select
import shutil
import signal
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

# Applets that open network daemons' sockets; never started in the
# machine's own network namespace.
NET_DAEMONS = {"dazere", "vavuve"}
# Applets that change the mount table (umount -a unmounts everything it
# sees); never started in the machine's own mount namespace.
MOUNT_TOOLS = {"mount", "umount"}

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
    """Path of a test program built from tests/<sub>/tool_<name>.cpp."""
    return os.path.join(TOOLS, name)


def _resolve(arg0):
    if "/" in arg0:
        return arg0
    if LINKS and os.path.lexists(os.path.join(LINKS, arg0)):
        return os.path.join(LINKS, arg0)
    found = shutil.which(arg0)
    return found or arg0


def _sanitizer_env(env):
    # Detached daemons and exec chains keep running under the sanitizers;
    # make their reports land on stderr and end the process.
    if SANITIZE:
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=99")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=98")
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


def _guard(args, prefix):
    name = os.path.basename(args[0])
    if prefix is None and name in NET_DAEMONS:
        raise RuntimeError("refusing to start %s outside a test network namespace" % name)
    if prefix is None and name in MOUNT_TOOLS:
        raise RuntimeError("refusing to start %s outside a sandbox" % name)


def run(args, stdin=b"", env=None, argv0=None, cwd=None, pty=False, pty_size=(24, 80),
        uid=None, gid=None, timeout=20, merge=False, prefix=None, pass_fds=()):
    """Run a program to its end and return a Result.

    args[0] is an applet name (run through its link), a path, or a program
    on PATH; argv0 replaces the argv[0] text. env=None gives a small clean
    environment (PATH, and the sanitizer options). merge=True sends stderr
    into stdout so .output keeps their order (then .stdout/.stderr are
    None). pty=True runs the program on a new pty as its controlling
    terminal, with the given (rows, cols), writes stdin to it and returns
    the transcript in .output. prefix is put before the command (the
    Sandbox uses it to enter its namespaces)."""
    _guard(args, prefix)
    path = _resolve(args[0])
    argv = [argv0 if argv0 is not None else args[0]] + list(args[1:])
    if env is None:
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
    env = _sanitizer_env(dict(env))
    if prefix:
        # The entering program (nsenter) runs the target with execvp; an
        # argv[0] of our choice needs exec -a, which env(1) lacks, so go
        # through a tiny exec helper.
        # The user changes inside, after nsenter has entered as root.
        ids = []
        if gid is not None:
            ids += ["--gid", str(gid)]
        if uid is not None:
            ids += ["--uid", str(uid)]
        uid = gid = None
        full = list(prefix) + [PYTHON, os.path.join(KIT, "execas.py")] + ids + [path] + argv
        exe = None
        argv_run = full
    else:
        exe = path
        argv_run = argv
    if not pty:
        p = subprocess.Popen(argv_run, executable=exe, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if merge else subprocess.PIPE,
                             env=env, cwd=cwd, preexec_fn=_preexec(uid, gid, False, None),
                             pass_fds=pass_fds)
        timed_out = False
        try:
            out, err = p.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            p.kill()
            out, err = p.communicate()
        if merge:
            return Result(None, None, out, p.returncode, timed_out)
        return Result(out, err, None, p.returncode, timed_out)

    master, slave = _pty.openpty()
    set_winsize(slave, pty_size[0], pty_size[1])
    p = subprocess.Popen(argv_run, executable=exe, stdin=slave, stdout=slave, stderr=slave,
                         env=env, cwd=cwd, preexec_fn=_preexec(uid, gid, True, 0),
                         pass_fds=pass_fds)
    os.close(slave)
    data = bytearray()
    if stdin:
        os.write(master, stdin)
    deadline = time.monotonic() + timeout
    timed_out = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            p.kill()
            break
        r, _, _ = select.select([master], [], [], min(left, 0.2))
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError as e:
                if e.errno == errno.EIO:
                    break
                raise
            if not chunk:
                break
            data += chunk
        elif p.poll() is not None:
            # Drain what is left once the program has gone.
            with contextlib.suppress(OSError):
                while select.select([master], [], [], 0.05)[0]:
                    chunk = os.read(master, 65536)
                    if not chunk:
                        break
                    data += chunk
            break
    p.wait()
    os.close(master)
    return Result(None, None, bytes(data), p.returncode, timed_out)


class Pty:
    """The test's end of a pty: write, read with a deadline, wait for text."""

    def __init__(self):
        self.master, self.slave = _pty.openpty()
        self.slave_path = os.ttyname(self.slave)
        self.buf = bytearray()

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def read_some(self, timeout=0.2):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return b""
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return b""
        self.buf += chunk
        return chunk

    def expect(self, text, timeout=10):
        """Wait until text (bytes or str) has appeared; return everything
        read up to and including it, and drop that from the buffer."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r; got %r" % (text, bytes(self.buf)))
            self.read_some(min(left, 0.2))
        i = self.buf.index(text) + len(text)
        got = bytes(self.buf[:i])
        del self.buf[:i]
        return got

    def drain(self, quiet=0.3):
        """Everything that arrives until the line is quiet for `quiet` s."""
        while self.read_some(quiet):
            pass
        got = bytes(self.buf)
        self.buf.clear()
        return got

    def close(self):
        for fd in (self.master, self.slave):
            with contextlib.suppress(OSError):
                os.close(fd)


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


def _die_with_parent():
    global _libc
    import ctypes
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    _libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


class LogSink:
    """Datagram receiver bound inside a sandbox; keeps each datagram's
    bytes exactly."""

    def __init__(self, sb, path):
        self.sb = sb
        self.path = path
        self.file = os.path.join(sb.dir, unique("sink") + ".bin")
        ready = self.file + ".ready"
        self.proc = sb.spawn([PYTHON, os.path.join(KIT, "logsink.py"), path, self.file, ready])
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.proc.p.poll() is not None:
                raise RuntimeError("log sink did not start: %r" % self.proc.stderr)
            time.sleep(0.02)

    def datagrams(self):
        out = []
        try:
            with open(self.file, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return out
        i = 0
        while i + 4 <= len(data):
            (n,) = struct.unpack("!I", data[i:i + 4])
            if i + 4 + n > len(data):
                break
            out.append(data[i + 4:i + 4 + n])
            i += 4 + n
        return out

    def wait_for(self, pred, timeout=10):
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
        self.proc.kill()


class Sandbox:
    """Fresh PID, mount, IPC and UTS namespaces (and a network namespace:
    the named one, else a new empty one with only loopback up).

    etc: {path under /etc: bytes} written over an overlay of the machine's
         /etc (the machine's files are never changed).
    var: a private tmpfs on /var (with /var/run; /var/log is left free for
         the log socket).
    dev: a minimal /dev (null, zero, full, random, urandom, tty) with its
         own devpts instance (/dev/pts, /dev/ptmx).
    console: a pty as /dev/console (implies dev); the test's end is
         sb.console (a Pty).
    root: a folder to chroot into; the mounts above are made inside it,
         and /proc of the new PID namespace is mounted in it.
    boottime: seconds to add to the boot-time clock (time namespace), so
         uptime() inside reads about the given offset more.
    init: argv of the program that becomes process 1 after set-up (for
         init tests); without it process 1 is a reaper that records the
         exit status of every process that ends in the sandbox.
    binds: with root, host folders bound read-only at the same paths
         inside (default: /usr, /lib, /lib64 and the source and build
         trees, so dynamic programs, the kit and the links still work).
    env: the environment of the init program (default HOME=/, TERM=linux).
    timeout: deadline for the whole sandbox; at it everything is killed.
    tmpfs: paths that get a private tmpfs each (for example "/run").
    userns: a user namespace as well (root inside is root outside, but
         without power over anything the machine owns): file systems of
         the machine cannot be remounted from inside (EPERM) and its
         mounts cannot be unmounted (EINVAL), so programs that unmount
         or remount everything they see can be run safely. Mounts made
         inside (tmpfs, binds) behave as usual.
    """

    def __init__(self, netns=None, etc=None, var=True, dev=False, console=False,
                 hostname="qvhost", domainname=None, root=None, boottime=None, init=None,
                 timeout=120, env=None, binds=None, tmpfs=(), userns=False):
        self.netns = netns
        self.etc = etc or {}
        self.var = var
        self.dev = dev or console
        self.console_wanted = console
        self.hostname = hostname
        self.domainname = domainname
        self.root = root
        self.boottime = boottime
        self.init = init
        self.timeout = timeout
        self.env = env
        if binds is None:
            binds = ["/usr", "/lib", "/lib64", SRC]
            if BUILD and not os.path.realpath(BUILD).startswith(os.path.realpath(SRC) + "/"):
                binds.append(BUILD)
        self.binds = binds
        self.tmpfs = list(tmpfs)
        self.userns = userns
        self.console = None
        self.proc = None
        self.pid = None

    # -- life cycle ------------------------------------------------------
    def __enter__(self):
        require_root()
        self.dir = tempfile.mkdtemp(prefix="qvsb-")
        os.chmod(self.dir, 0o755)
        if self.console_wanted:
            self.console = Pty()
        cfg = {
            "etc": {k: v.hex() for k, v in self.etc.items()},
            "var": self.var,
            "dev": self.dev,
            "console": self.console.slave_path if self.console else None,
            "hostname": self.hostname,
            "domainname": self.domainname,
            "root": self.root,
            "init": self.init,
            "newnet": self.netns is None,
            "env": self.env,
            "binds": self.binds,
            "tmpfs": self.tmpfs,
        }
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        cmd = []
        if self.netns:
            cmd += ["ip", "netns", "exec", self.netns]
        # --kill-child and the parent-death signal: a test run that dies
        # takes its sandboxes with it.
        cmd += ["unshare", "--fork", "--kill-child", "--pid", "--mount", "--ipc", "--uts",
                "--propagation", "private"]
        if self.userns:
            cmd += ["--user", "--map-root-user"]
        if self.netns is None:
            cmd += ["--net"]
        if self.boottime is not None:
            cmd += ["--time", "--boottime", str(int(self.boottime))]
        cmd += [PYTHON, os.path.join(KIT, "sbinit.py"), self.dir]
        self.out = open(os.path.join(self.dir, "sandbox.out"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=_sanitizer_env(dict(os.environ)),
                                     preexec_fn=_die_with_parent)
        ready = os.path.join(self.dir, "ready")
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self._cleanup()
                raise RuntimeError("sandbox did not start: %s" % self.log())
            time.sleep(0.01)
        kids = _children(self.proc.pid)
        if not kids:
            self._cleanup()
            raise RuntimeError("sandbox lost its first process: %s" % self.log())
        self.pid = kids[0]
        self._timer = threading.Timer(self.timeout, self.kill)
        self._timer.daemon = True
        self._timer.start()
        return self

    def __exit__(self, *exc):
        self._timer.cancel()
        self.kill()
        self._cleanup()
        return False

    def kill(self):
        """Kill process 1, and with it everything in the sandbox."""
        if self.pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
        if self.proc:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(10)

    def _cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.console:
            self.console.close()
        with contextlib.suppress(Exception):
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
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
        """qvkit.run inside the sandbox's namespaces."""
        return run(args, prefix=self.enter_prefix(), **kw)

    def spawn(self, args, env=None, argv0=None, stdin=None, uid=None, gid=None, cwd=None):
        """Start a program inside and return a Spawned handle."""
        path = _resolve(args[0])
        argv = [argv0 if argv0 is not None else args[0]] + list(args[1:])
        if env is None:
            env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
        env = _sanitizer_env(dict(env))
        tag = unique("sp")
        out_path = os.path.join(self.dir, tag + ".out")
        err_path = os.path.join(self.dir, tag + ".err")
        ids = []
        if gid is not None:
            ids += ["--gid", str(gid)]
        if uid is not None:
            ids += ["--uid", str(uid)]
        full = self.enter_prefix() + [PYTHON, os.path.join(KIT, "execas.py")] + ids + [path] + argv
        with open(out_path, "wb") as o, open(err_path, "wb") as e:
            p = subprocess.Popen(full, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                 stdout=o, stderr=e, env=env, cwd=cwd)
        return Spawned(p, out_path, err_path)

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
                    if len(parts) == 3:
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
        for pid in self._all_pids():
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().rstrip("\n") == comm[:15]:
                        found.append(pid)
            except OSError:
                pass
        return found

    def _all_pids(self):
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

    def log_sink(self, path="/var/log"):
        return LogSink(self, path)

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
    (no device involved). files: {relative path: bytes} written into it,
    a value of None makes a folder. Mount it with Sandbox.mount(path, dir,
    "ext2", "loop")."""
    src = tempfile.mkdtemp(prefix="qvimg-")
    try:
        for rel, data in (files or {}).items():
            p = os.path.join(src, rel)
            if data is None:
                os.makedirs(p, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(p), exist_ok=True)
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
        cmd = ["ip", "netns", "exec", topo.switch, "tcpdump", "-i", "br0", "-U", "-n", "-s", "0",
               "-w", self.file]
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
                _, _, incl, _ = struct.unpack(endian + "IIII", data[i:i + 16])
                if i + 16 + incl > len(data):
                    break
                out.append(data[i + 16:i + 16 + incl])
                i += 16 + incl
        return out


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
        return self

    def host(self, name, addr_cidr=None, ifname="lan0", mac=None):
        """A new host namespace joined to the bridge; returns its name."""
        if len(ifname) > 13:
            raise ValueError("interface names stay at 13 characters or fewer")
        if addr_cidr and not (addr_cidr.startswith("198.18.") or addr_cidr.startswith("198.19.")):
            raise ValueError("test addresses come from 198.18.0.0/15 only")
        ns = "%s%s" % (self.id, name)
        ip("netns", "add", ns)
        self.hosts.append(ns)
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
        return ns

    def capture(self, filt=None):
        return Capture(self, filt)

    def exec(self, ns, args, **kw):
        """Run a program (not one of our network daemons) in a host."""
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


def wait_until(pred, timeout=10, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)
