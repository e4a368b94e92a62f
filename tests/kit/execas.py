"""Exec a program with an argv[0] of the caller's choice, as a terminal's
first program or as another user:

    execas.py [--with-parent] [--status-file FILE] [--ctty | --ctty-steal] [--nohup]
              [--ruid N] [--gid N] [--uid N] [--cwd DIR] PATH ARGV0 [ARG...]

--ctty: become a session leader with descriptor 0 as the controlling
        terminal (as the first program on a terminal finds itself)
--ctty-steal: the same where the terminal is another session's (root only)
--status-file FILE: run the program in a child and write how it ended to
        FILE ("exit N" or "signal N")
--nohup: SIGHUP ignored (a hang-up then reaches the program as end of
        input, not as a signal)
--ruid N: real user id N, effective and saved id kept (a set-user-id
        program started by that user)
--gid N, --uid N: all group ids, then all user ids, changed to N
--with-parent: killed when the parent ends
--cwd DIR: the working folder (a path where the program runs, a sandbox's
        own mounts included)
"""
import fcntl
import os
import signal
import sys
import termios

args = sys.argv[1:]
opts = {}
while args and args[0].startswith("--"):
    if args[0] in ("--ctty", "--ctty-steal", "--nohup", "--with-parent"):
        opts[args[0]] = True
        args = args[1:]
    elif args[0] in ("--status-file", "--cwd"):
        opts[args[0]] = args[1]
        args = args[2:]
    else:
        opts[args[0]] = int(args[1])
        args = args[2:]
if "--cwd" in opts:
    os.chdir(opts["--cwd"])
if "--status-file" in opts:
    child = os.fork()
    if child:
        # Out of the program's way: its terminal signals are not ours.
        for s in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTOU,
                  signal.SIGTTIN):
            signal.signal(s, signal.SIG_IGN)
        _, st = os.waitpid(child, 0)
        how = ("signal %d" % os.WTERMSIG(st)) if os.WIFSIGNALED(st) else ("exit %d" % os.WEXITSTATUS(st))
        with open(opts["--status-file"] + ".tmp", "w") as f:
            f.write(how)
        os.rename(opts["--status-file"] + ".tmp", opts["--status-file"])
        sys.exit(0)
if opts.get("--with-parent"):
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:
        sys.exit(1)
if opts.get("--ctty") or opts.get("--ctty-steal"):
    if os.getsid(0) != os.getpid():
        os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 1 if opts.get("--ctty-steal") else 0)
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
