"""Fixture roots for running init as process 1 of its own PID namespace.

InitRoot builds a throw-away root folder: the executable under test with
its links /sbin/init, /linuxrc and /sbin/reboot; the recording stub (tool
init_stub) as /etc/init.d/rcS, /bin/umount, /sbin/swapoff, /bin/sh and
whatever else a test names; a /dev with /dev/null, a pty as /dev/console
(and more ptys as named terminals), its own devpts, and a datagram
receiver bound at /dev/log before init starts (the C library's syslog
client writes there). It then starts init through unshare(1) in new PID,
mount, IPC, UTS and network namespaces, chrooted into the root; with
trace=True strace records the reboot system calls, so halt, power-off and
restart can be told apart.

Nothing here reaches the machine: the shutdown sequence's kill(-1) and
the reboot call act on the namespace only (the kernel ends a namespace's
init with SIGHUP for a restart and SIGINT for halt or power-off), and the
mounts live in the namespace's private mount table.
"""
import ast
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import qvkit

HERE = os.path.dirname(os.path.abspath(__file__))

# Programs the stub stands in for unless a test says otherwise.
DEFAULT_STUBS = ("/etc/init.d/rcS", "/bin/umount", "/sbin/swapoff", "/bin/sh")

VERSION = b"Qorvane v1.01 (2012.11.01-11:18+0000) multi-call binary"


def _san_env(env):
    # Sanitizer reports of init and its children end the process visibly;
    # leak checks stay off (they cannot run under strace, and init's
    # children end through _exit).
    if qvkit.SANITIZE:
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:exitcode=99")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=98")
    return env


PR_SET_PDEATHSIG = 1
_WITH_PARENT = ("import ctypes, os, sys; ctypes.CDLL(None).prctl(%d, %d); "
                "os.execvp(sys.argv[1], sys.argv[1:])" % (PR_SET_PDEATHSIG, signal.SIGKILL))


def _die_with_parent():
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _place(src, dst):
    """Hard-link (same file system) or copy src to dst."""
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


class _Drain(threading.Thread):
    def __init__(self, read):
        super().__init__(daemon=True)
        self.read = read
        self.data = bytearray()
        self.lock = threading.Lock()
        self.stopped = False

    def run(self):
        while not self.stopped:
            try:
                chunk = self.read()
            except OSError:
                break
            if chunk is None:
                continue
            if not chunk:
                break
            with self.lock:
                self.data += chunk

    def snapshot(self):
        with self.lock:
            return bytes(self.data)


class InitRoot:
    """A fixture root and init running in it as process 1.

    inittab: bytes for /etc/inittab (None: no file, the built-in entries).
    stubs: {name: control text} for /stub/NAME (what the stub named NAME
        does; see tool_init_stub.cpp).
    programs: extra paths in the root that run the stub.
    ttys: names under /dev that get a pty each (self.ttys[name] is the
        test's end: a qvkit.Pty-like object with expect/write).
    argv: process 1's command line (argv[0] is also the path executed).
    env: process 1's environment (default: none at all).
    trace: record reboot system calls with strace.
    inject: strace fault injections (implies trace), e.g.
        "clone:error=EAGAIN:when=2" fails each process's second fork.
    files: {path: bytes} written into the root.
    log_reader: read the /dev/log receiver (False: a log daemon that has
        stopped reading; its queue fills up).
    """

    def __init__(self, inittab=None, stubs=None, programs=(), ttys=(), argv=("/sbin/init",),
                 env=None, trace=False, files=None, console=True, timeout=90, inject=(),
                 log_reader=True):
        self.inittab = inittab
        self.stubs = dict(stubs or {})
        self.programs = tuple(DEFAULT_STUBS) + tuple(programs)
        self.tty_names = tuple(ttys)
        self.argv = list(argv)
        self.env = dict(env or {})
        self.inject = tuple(inject)
        self.trace = trace or bool(self.inject)
        self.files = dict(files or {})
        self.console_wanted = console
        self.timeout = timeout
        self.log_reader = log_reader
        self.ttys = {}
        self.proc = None
        self.hostpid = None
        self._threads = []

    # -- building --------------------------------------------------------
    def _build(self):
        r = self.root
        for d in ("bin", "sbin", "etc/init.d", "dev/pts", "proc", "tmp", "rec", "stub", "usr/lib"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        os.chmod(os.path.join(r, "tmp"), 0o1777)
        os.symlink("usr/lib", os.path.join(r, "lib"))
        binds = [["/usr/lib", "/usr/lib", True]]
        if os.path.isdir("/usr/lib64"):
            os.makedirs(os.path.join(r, "usr/lib64"))
            os.symlink("usr/lib64", os.path.join(r, "lib64"))
            binds.append(["/usr/lib64", "/usr/lib64", True])

        _place(os.path.realpath(qvkit.BIN), os.path.join(r, "bin/qorvane"))
        os.symlink("../bin/qorvane", os.path.join(r, "sbin/init"))
        os.symlink("../bin/qorvane", os.path.join(r, "sbin/reboot"))
        os.symlink("bin/qorvane", os.path.join(r, "linuxrc"))
        _place(qvkit.tool("init_stub"), os.path.join(r, "bin/stub"))
        for p in self.programs:
            dst = os.path.join(r, p.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if not os.path.lexists(dst):
                os.symlink("/bin/stub", dst)
        for name, text in self.stubs.items():
            with open(os.path.join(r, "stub", name), "w") as f:
                f.write(text)
        if self.inittab is not None:
            with open(os.path.join(r, "etc/inittab"), "wb") as f:
                f.write(self.inittab)
        for p, data in self.files.items():
            dst = os.path.join(r, p.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "wb") as f:
                f.write(data)

        dev = os.path.join(r, "dev")
        for n in ("null", "zero", "tty"):
            open(os.path.join(dev, n), "w").close()
            binds.append(["/dev/" + n, "/dev/" + n, False])
        os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
        if self.console_wanted:
            self.console = qvkit.Pty()
            open(os.path.join(dev, "console"), "w").close()
            binds.append([self.console.slave_path, "/dev/console", False])
            self._drain_pty(self.console)
        for name in self.tty_names:
            t = qvkit.Pty()
            self.ttys[name] = t
            open(os.path.join(dev, name), "w").close()
            binds.append([t.slave_path, "/dev/" + name, False])
            self._drain_pty(t)

        # The receiver for the C library's syslog client.
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(os.path.join(dev, "log"))
        os.chmod(os.path.join(dev, "log"), 0o666)
        self.log.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.log.settimeout(0.2)
        self._records = []
        self._rec_lock = threading.Lock()
        if self.log_reader:
            t = threading.Thread(target=self._receive, daemon=True)
            t.start()
        return binds

    def _drain_pty(self, p):
        # Read the pty all the time, so a child writing to its terminal
        # never blocks on a full buffer; Pty.expect reads from p.buf.
        def read():
            import select
            r, _, _ = select.select([p.master], [], [], 0.2)
            if not r:
                return None
            try:
                return os.read(p.master, 65536)
            except OSError:
                return b""
        d = _Drain(read)
        p.drain_thread = d
        d.start()
        self._threads.append(d)

    def _receive(self):
        while True:
            try:
                d = self.log.recv(1 << 17)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._rec_lock:
                self._records.append(d)

    # -- life cycle ------------------------------------------------------
    def __enter__(self):
        qvkit.require_root()
        self.dir = tempfile.mkdtemp(prefix="qvinit-")
        os.chmod(self.dir, 0o755)
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        try:
            binds = self._build()
            env = _san_env(dict(self.env))
            self.init_env = env
            cfg = {"dir": self.dir, "root": self.root, "binds": binds, "argv": self.argv,
                   "env": env, "console": self.console_wanted}
            cfgpath = os.path.join(self.dir, "config.json")
            with open(cfgpath, "w") as f:
                json.dump(cfg, f)
            cmd = []
            if self.trace:
                self.trace_file = os.path.join(self.dir, "trace")
                # execve too: under qemu-user the started program does not
                # get the argv[0] it was given, the trace still shows it.
                # An injected call must be traced too (the seccomp filter
                # stops only on traced calls).
                calls = ["reboot", "execve"] + [i.split(":")[0] for i in self.inject]
                cmd += ["strace", "-f", "-qq", "-s", "512", "--seccomp-bpf",
                        "-e", "trace=" + ",".join(calls), "-e", "signal=none", "-o", self.trace_file]
                for spec in self.inject:
                    cmd += ["-e", "inject=" + spec]
            # Each link of the chain dies with its parent, so a test run that
            # is killed leaves no init behind.
            cmd += [qvkit.PYTHON, "-c", _WITH_PARENT]
            cmd += ["unshare", "--fork", "--kill-child", "--pid", "--mount", "--ipc", "--uts",
                    "--net", "--propagation", "private",
                    qvkit.PYTHON, os.path.join(HERE, "initroot_pid1.py"), cfgpath]
            self.out = open(os.path.join(self.dir, "setup.out"), "wb")
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                         stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
            hp = os.path.join(self.dir, "hostpid")
            deadline = time.monotonic() + 20
            while not os.path.exists(hp):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("init sandbox did not start: %s" % self.setup_log())
                time.sleep(0.01)
            with open(hp) as f:
                self.hostpid = int(f.read())
            self._timer = threading.Timer(self.timeout, self.kill)
            self._timer.daemon = True
            self._timer.start()
        except BaseException:
            self._cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self._timer.cancel()
        self.kill()
        self._cleanup()
        return False

    def kill(self):
        """End process 1, and with it the whole namespace."""
        if self.hostpid and self.proc and self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.hostpid, signal.SIGKILL)
        if self.proc:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(10)

    def _cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.stopped = True
        with contextlib.suppress(Exception):
            self.log.close()
        if getattr(self, "console", None):
            self.console.close()
        for t in self.ttys.values():
            t.close()
        with contextlib.suppress(Exception):
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def setup_log(self):
        with contextlib.suppress(OSError):
            with open(os.path.join(self.dir, "setup.out"), "rb") as f:
                return f.read().decode(errors="replace")
        return ""

    # -- acting ------------------------------------------------------------
    def signal(self, sig):
        os.kill(self.hostpid, sig)

    def run(self, args, timeout=20, uid=None):
        """Run a program inside the namespaces and the root (args[0] is a
        path in the root), as root or as the given user and group id;
        returns a qvkit.Result."""
        prefix = ["nsenter", "-t", str(self.hostpid), "-m", "-u", "-i", "-n", "-p", "-r", "-w"]
        if uid is not None:
            prefix += ["-S", str(uid), "-G", str(uid)]
        env = _san_env({"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
        p = subprocess.run(prefix + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                           env=env, timeout=timeout)
        return qvkit.Result(p.stdout, p.stderr, None, p.returncode)

    def spawn(self, args):
        prefix = ["nsenter", "-t", str(self.hostpid), "-m", "-u", "-i", "-n", "-p", "-r", "-w"]
        env = _san_env({"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
        return subprocess.Popen(prefix + list(args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def wait(self, timeout=30):
        """Wait for process 1 to end; a Result with its status or signal."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        return qvkit.Result(None, None, None, rc, rc is None)

    # -- looking -------------------------------------------------------------
    def console_text(self):
        return self.console.drain_thread.snapshot()

    def expect_console(self, text, timeout=15, start=0):
        """Wait until text appears on the console after offset start;
        return the offset just after it."""
        return _expect(self.console.drain_thread, text, timeout, start)

    def tty_expect(self, name, text, timeout=15, start=0):
        return _expect(self.ttys[name].drain_thread, text, timeout, start)

    def logs(self):
        with self._rec_lock:
            return list(self._records)

    def log_texts(self):
        """Each syslog record's message text (after "IDENT: ")."""
        out = []
        for d in self.logs():
            m = re.match(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^:]*): (.*)\Z", d, re.S)
            out.append((int(m.group(1)), m.group(2), m.group(3)) if m else (None, None, d))
        return out

    def wait_log(self, needle, timeout=15):
        if isinstance(needle, str):
            needle = needle.encode()
        return qvkit.wait_until(lambda: [d for d in self.logs() if needle in d], timeout,
                                what="log record %r (got %r)" % (needle, self.logs()))

    def calls(self, key=None):
        """The stub's records, oldest first (optionally of one name)."""
        out = []
        with contextlib.suppress(FileNotFoundError):
            with open(os.path.join(self.root, "rec/calls")) as f:
                for line in f:
                    with contextlib.suppress(ValueError):
                        out.append(json.loads(line))
        if key is not None:
            out = [c for c in out if c.get("key") == key]
        return out

    def wait_calls(self, key, n=1, timeout=15):
        return qvkit.wait_until(lambda: len([c for c in self.calls(key) if "argv" in c]) >= n and
                                [c for c in self.calls(key) if "argv" in c], timeout,
                                what="%d start(s) of %s (calls: %r)" % (n, key, self.calls()))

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
            if int(ppid) == self.hostpid:
                out.append((int(d), name, state))
        return out

    def touch(self, path):
        open(os.path.join(self.root, path.lstrip("/")), "w").close()

    def write(self, path, data):
        with open(os.path.join(self.root, path.lstrip("/")), "wb") as f:
            f.write(data)

    def exec_calls(self):
        """[(path, argv)] of the execve calls in the namespace (trace=True)."""
        lit = r'"(?:[^"\\]|\\.)*"'
        out = []
        with contextlib.suppress(FileNotFoundError):
            with open(self.trace_file) as f:
                for line in f:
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

    def reboot_commands(self):
        """The reboot calls' commands as strace names them, in order."""
        with contextlib.suppress(FileNotFoundError):
            with open(self.trace_file) as f:
                return re.findall(r"reboot\([^)]*?(LINUX_REBOOT_CMD_\w+|0x[0-9a-f]+)", f.read())
        return []


def _expect(drain, text, timeout, start):
    if isinstance(text, str):
        text = text.encode()
    deadline = time.monotonic() + timeout
    while True:
        data = drain.snapshot()
        i = data.find(text, start)
        if i >= 0:
            return i + len(text)
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %r on the terminal; got %r" % (text, data))
        time.sleep(0.05)
