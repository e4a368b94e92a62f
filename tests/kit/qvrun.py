"""Test kit, runs and guards: the build under test, the executable's own
texts, the guards, and run() (a program to its end, on pipes or on a pty).

The build comes from the environment ctest sets (QV_BIN, QV_LINKS,
QV_TOOLS, QV_BUILD, QV_SRC, QV_ARCH, QV_SANITIZE). The guards keep the
applets that change the machine, and Debian's DHCP peers, inside a
Sandbox (qvsandbox): run, the terminals and Topology.exec refuse them
outside.
"""

import contextlib
import ctypes
import fcntl
import functools
import glob
import itertools
import os
import re
import shutil
import signal
import subprocess
import termios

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

    # The terminals build on this chapter: imported when first needed.
    from qvterm import Pty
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


# Shared by the other chapters: with blocks that close, the C library, the
# children of a process.


class _Closing:
    """A with block ends with close()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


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
