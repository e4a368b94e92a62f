"""Test kit, sandboxes: fresh PID, mount, IPC, UTS (and network, user,
time) namespaces with fixture files over /etc, a private /var and /dev,
ptys as terminals, log sinks, a chroot into a fixture root, init as
process 1 (Sandbox); programs run and looked at inside; file-system
images and loop devices; the memory of processes."""

import ast
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

from qvrun import (BIN, BUILD, KIT, PYTHON, SRC, Result, _children, _command,
                   _die_with_parent, _exec_helper, _resolve, require_root, run, sanitizer_env,
                   unique)
from qvterm import Pty, Screen, Session
from qvwait import WAIT, wait_until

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
