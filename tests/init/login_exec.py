"""Start a program on the terminal that is already its descriptor 0:
login_exec.py MODE RUID PATH ARGV0 [ARG...]

MODE "ctty": become a session leader with descriptor 0 as the
controlling terminal (as a terminal's first program finds itself);
"plain": leave the session alone (the program opens its line itself);
"nohup": as plain, with SIGHUP ignored (as a program started that way
meets a hang-up: as end of input, not as a signal).
RUID >= 0: set the real user id to it while keeping effective id 0."""
import fcntl
import os
import signal
import sys
import termios

mode, ruid = sys.argv[1], int(sys.argv[2])
if mode == "ctty":
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
if mode == "nohup":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
if ruid >= 0:
    os.setresuid(ruid, 0, 0)
os.execv(sys.argv[3], sys.argv[4:])
