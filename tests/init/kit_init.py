"""Fixture roots for running init as process 1 of a kit sandbox.

InitRoot is a qvkit.Sandbox whose root is a throw-away folder: the
executable under test with its links /sbin/init, /linuxrc and
/sbin/reboot; the recording stub (tool init_stub) as /etc/init.d/rcS,
/bin/umount, /sbin/swapoff, /bin/sh and whatever else a test names. The
sandbox gives it a /dev of its own with a pty as /dev/console (and more
ptys as named terminals) and a log receiver at /dev/log bound before init
starts (the C library's syslog client writes there); with trace=True
strace records the reboot and execve calls, so halt, power-off and
restart can be told apart.

Nothing here reaches the machine: the shutdown sequence's kill(-1) and
the reboot call act on the namespace only (the kernel ends a namespace's
init with SIGHUP for a restart and SIGINT for halt or power-off), and the
mounts live in the namespace's private mount table.
"""
import contextlib
import json
import os
import re
import shutil
import signal
import tempfile

import qvkit

# Programs the stub stands in for unless a test says otherwise.
DEFAULT_STUBS = ("/etc/init.d/rcS", "/bin/umount", "/sbin/swapoff", "/bin/sh")


class InitRoot(qvkit.Sandbox):
    """A fixture root and init running in it as process 1.

    inittab: bytes for /etc/inittab (None: no file, the built-in entries).
    stubs: {name: control text} for /stub/NAME (what the stub named NAME
        does; see tool_init_stub.cpp).
    programs: extra paths in the root that run the stub.
    ttys: names under /dev that get a pty each (sb.ttys[name]).
    argv: process 1's command line (argv[0] is also the path executed).
    env: process 1's environment (default: none at all).
    trace: record reboot and execve calls with strace.
    inject: strace fault injections (implies trace), e.g.
        "clone:error=EAGAIN:when=2" fails each process's second fork.
    files: {path: bytes} written into the root (and its /dev) before init
        starts.
    log_reader: read the /dev/log receiver (False: a log daemon that has
        stopped reading; its queue fills up).
    """

    def __init__(self, inittab=None, stubs=None, programs=(), ttys=(), argv=("/sbin/init",),
                 env=None, trace=False, files=None, console=True, timeout=90, inject=(),
                 log_reader=True):
        self.stubs = dict(stubs or {})
        self.programs = tuple(DEFAULT_STUBS) + tuple(programs)
        files = dict(files or {})
        if inittab is not None:
            files["/etc/inittab"] = inittab
        super().__init__(init=list(argv), env=dict(env or {}), dev=True, console=console,
                         ttys=ttys, var=False, hostname="qvinit", log="/dev/log",
                         log_reader=log_reader, strace=("reboot", "execve") if trace else (),
                         inject=inject, timeout=timeout, files=files)

    def _build(self):
        r = self.root
        for d in ("bin", "sbin", "etc/init.d", "tmp", "rec", "stub"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        os.chmod(os.path.join(r, "tmp"), 0o1777)
        # The build tree is bound at its own path inside.
        os.symlink(os.path.realpath(qvkit.BIN), os.path.join(r, "bin/qorvane"))
        os.symlink("../bin/qorvane", os.path.join(r, "sbin/init"))
        os.symlink("../bin/qorvane", os.path.join(r, "sbin/reboot"))
        os.symlink("bin/qorvane", os.path.join(r, "linuxrc"))
        os.symlink(os.path.realpath(qvkit.tool("init_stub")), os.path.join(r, "bin/stub"))
        for p in self.programs:
            dst = os.path.join(r, p.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if not os.path.lexists(dst):
                os.symlink("/bin/stub", dst)
        for name, text in self.stubs.items():
            with open(os.path.join(r, "stub", name), "w") as f:
                f.write(text)

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="qvinit-")
        os.chmod(self.root, 0o755)
        try:
            self._build()
            return super().__enter__()
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise

    def __exit__(self, *exc):
        try:
            return super().__exit__(*exc)
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- what the stub recorded -------------------------------------------------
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

    def starts(self, key):
        return [c for c in self.calls(key) if "argv" in c]

    def wait_calls(self, key, n=1, timeout=qvkit.WAIT):
        """The first n starts of the stub named key, once there are n."""
        return qvkit.wait_until(lambda: len(self.starts(key)) >= n and self.starts(key), timeout,
                                what="%d start(s) of %s (calls: %r)" % (n, key, self.calls()))

    # -- positive controls after an absence check --------------------------------
    def responds(self):
        """init acts on a request: init -q re-reads /etc/inittab and logs it."""
        def reloads():
            return len([d for d in self.log.datagrams() if b"Reloading /etc/inittab" in d])
        n = reloads()
        r = self.run(["/sbin/init", "-q"])
        assert r.status == 0, r
        qvkit.wait_until(lambda: reloads() > n, what="init's answer to init -q")

    def respawns(self, key):
        """init starts the respawn entry KEY again once it is ended."""
        n = len(self.starts(key))
        for pid in self.pids(key):
            os.kill(pid, signal.SIGTERM)
        self.wait_calls(key, n + 1)

    def reboot_commands(self):
        """The reboot calls' commands as strace names them, in order."""
        return re.findall(r"reboot\([^)]*?(LINUX_REBOOT_CMD_\w+|0x[0-9a-f]+)", self.strace_text())
