"""Exec a program with an argv[0] of the caller's choice, as a terminal's
first program or as another user:

    execas.py [--with-parent] [--ctty] [--nohup] [--ruid N] [--gid N] [--uid N] PATH ARGV0 [ARG...]

--ctty: become a session leader with descriptor 0 as the controlling
        terminal (as the first program on a terminal finds itself)
--nohup: SIGHUP ignored (a hang-up then reaches the program as end of
        input, not as a signal)
--ruid N: real user id N, effective and saved id kept (a set-user-id
        program started by that user)
--gid N, --uid N: all group ids, then all user ids, changed to N
--with-parent: killed when the parent ends
"""
import fcntl
import os
import signal
import sys
import termios

args = sys.argv[1:]
opts = {}
while args and args[0].startswith("--"):
    if args[0] in ("--ctty", "--nohup", "--with-parent"):
        opts[args[0]] = True
        args = args[1:]
    else:
        opts[args[0]] = int(args[1])
        args = args[2:]
if opts.get("--with-parent"):
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:
        sys.exit(1)
if opts.get("--ctty"):
    if os.getsid(0) != os.getpid():
        os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
if "--gid" in opts:
    os.setgroups([])
    os.setgid(opts["--gid"])
if "--uid" in opts:
    os.setuid(opts["--uid"])
if "--ruid" in opts:
    os.setresuid(opts["--ruid"], os.geteuid(), os.geteuid())
# Python ignores these two; the program gets them as any program would.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
if opts.get("--nohup"):
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
os.execv(args[0], args[1:])
