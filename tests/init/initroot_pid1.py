"""Process 1 of an init test's PID namespace: makes the fixture root's
mounts, chroots into it and executes the program under test there, with
the console pty on descriptors 0-2 (as the kernel starts init).

Run only by initroot.InitRoot through unshare(1) (new PID, mount, IPC,
UTS and network namespaces); it refuses to run as any other process.
"""
import json
import os
import signal
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kit"))
from mounts import (MS_BIND, MS_NODEV, MS_NOEXEC, MS_NOSUID, MS_PRIVATE, MS_RDONLY,  # noqa: E402
                    MS_REC, MS_REMOUNT, libc, mount)


def main():
    if os.getpid() != 1:
        sys.exit("initroot_pid1: not process 1 of a new PID namespace; refusing")
    # End with the namespace's creator (kept across the exec of init).
    libc.prctl(1, signal.SIGKILL)
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    # The machine's /proc is still mounted here: it names our pid outside.
    with open(os.path.join(cfg["dir"], "hostpid.tmp"), "w") as f:
        f.write(os.readlink("/proc/self"))
    os.rename(os.path.join(cfg["dir"], "hostpid.tmp"), os.path.join(cfg["dir"], "hostpid"))

    R = cfg["root"]
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    mount("proc", R + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    for src, dst, ro in cfg["binds"]:
        tgt = R + dst
        mount(src, tgt, None, MS_BIND | MS_REC)
        if ro:
            mount(None, tgt, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC)
    mount("devpts", R + "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620")
    socket.sethostname("qvinit")

    os.chroot(R)
    os.chdir("/")
    if cfg["console"]:
        fd = os.open("/dev/console", os.O_RDWR | os.O_NOCTTY)
    else:
        fd = os.open("/dev/null", os.O_RDWR)
    for i in range(3):
        os.dup2(fd, i)
    if fd > 2:
        os.close(fd)
    # Python ignores these; the kernel starts init with default actions.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    os.execve(cfg["argv"][0], cfg["argv"], cfg["env"])


if __name__ == "__main__":
    main()
