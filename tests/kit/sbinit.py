"""Process 1 of a test sandbox: sets up its mounts, host name and network,
then either execs the program under test as process 1 or stays as a
reaper that records how every process that ends in the sandbox ended.

Run by qvkit.Sandbox as: unshare --fork --pid --mount ... sbinit.py DIR
It forks nothing before the program under test starts, so fault
injections that count a process's forks count the program's alone.
"""
import fcntl
import json
import os
import signal
import socket
import struct
import sys
import time

from mounts import (MS_BIND, MS_MOVE, MS_NODEV, MS_NOEXEC, MS_NOSUID, MS_PRIVATE, MS_RDONLY,
                    MS_REC, MS_REMOUNT, libc, mount)


def touch(path):
    if not os.path.lexists(path):
        open(path, "w").close()


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def bind_file(src, tgt):
    os.makedirs(os.path.dirname(tgt), exist_ok=True)
    touch(tgt)
    mount(src, tgt, None, MS_BIND)


def capable():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16) != 0
    return False


def main():
    d = sys.argv[1]
    # In a user namespace of its own root is mapped from outside: nothing
    # here may touch a file before that, and the capabilities come with an
    # execve made as root.
    if not capable():
        deadline = time.monotonic() + 20
        while os.getuid() != 0 and time.monotonic() < deadline:
            time.sleep(0.002)
        os.execv(sys.executable, [sys.executable] + sys.argv)
    if os.getpid() != 1:
        sys.exit("sbinit: not process 1 of a new PID namespace; refusing")
    with open(os.path.join(d, "config.json")) as f:
        cfg = json.load(f)
    # End with the sandbox's creator (kept across the exec of the program
    # under test).
    libc.prctl(1, signal.SIGKILL)
    # The machine's /proc is still mounted here: it names our pid outside.
    with open(os.path.join(d, "pid.tmp"), "w") as f:
        f.write(os.readlink("/proc/self"))
    os.rename(os.path.join(d, "pid.tmp"), os.path.join(d, "pid"))
    root = cfg["root"] or ""
    R = root.rstrip("/")

    mount(None, "/", None, MS_REC | MS_PRIVATE)

    # /proc of the new PID namespace.
    os.makedirs(R + "/proc", exist_ok=True)
    mount("proc", R + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    if cfg["newnet"] and not root and os.path.isdir("/sys"):
        mount("sysfs", R + "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)

    if root:
        # The program under test, the kit and this sandbox's folder stay
        # reachable at the same paths inside the fixture root.
        binds = cfg.get("binds") or []
        for p in binds + [d]:
            if not os.path.exists(p):
                continue
            real = os.path.realpath(p)
            tgt = R + p
            if os.path.isdir(real):
                os.makedirs(tgt, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(tgt), exist_ok=True)
                touch(tgt)
            mount(real, tgt, None, MS_BIND | MS_REC)
            if p != d:
                mount(None, tgt, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC)

    etc = {k: bytes.fromhex(v) for k, v in cfg["etc"].items()}
    if root:
        for k, v in etc.items():
            p = R + "/etc/" + k.lstrip("/")
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(v)
    elif etc:
        ov = os.path.join(d, "etcov")
        os.makedirs(ov, exist_ok=True)
        mount("tmpfs", ov, "tmpfs", 0, "mode=755")
        os.makedirs(ov + "/upper")
        os.makedirs(ov + "/work")
        mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=%s/upper,workdir=%s/work" % (ov, ov))
        for k, v in etc.items():
            p = "/etc/" + k.lstrip("/")
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if os.path.lexists(p):
                os.unlink(p)
            with open(p, "wb") as f:
                f.write(v)

    if cfg["var"]:
        if os.path.islink(R + "/var"):
            os.unlink(R + "/var")
        os.makedirs(R + "/var", exist_ok=True)
        mount("tmpfs", R + "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
        os.makedirs(R + "/var/run")
        os.makedirs(R + "/var/tmp")
        os.chmod(R + "/var/tmp", 0o1777)

    for p in cfg.get("tmpfs") or []:
        os.makedirs(R + p, exist_ok=True)
        mount("tmpfs", R + p, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")

    if cfg.get("binsh"):
        # Our executable at the file /bin/sh leads to; what was there stays
        # reachable in this sandbox's folder.
        target = os.path.realpath(R + "/bin/sh")
        bind_file(target, os.path.join(d, "dash"))
        mount(cfg["binsh"], target, None, MS_BIND)

    if cfg["dev"]:
        nd = os.path.join(d, "newdev")
        os.makedirs(nd, exist_ok=True)
        mount("tmpfs", nd, "tmpfs", MS_NOSUID, "mode=755")
        for n in ("null", "zero", "full", "random", "urandom", "tty"):
            bind_file("/dev/" + n, nd + "/" + n)
        os.makedirs(nd + "/pts")
        mount("devpts", nd + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620")
        os.symlink("pts/ptmx", nd + "/ptmx")
        os.makedirs(nd + "/shm")
        os.symlink("/proc/self/fd", nd + "/fd")
        if cfg["console"]:
            bind_file(cfg["console"], nd + "/console")
        for name, path in cfg["ttys"].items():
            bind_file(path, nd + "/" + name)
        os.makedirs(R + "/dev", exist_ok=True)
        mount(nd, R + "/dev", None, MS_MOVE)

    if cfg["hostname"]:
        socket.sethostname(cfg["hostname"])
    if cfg.get("domainname"):
        dn = cfg["domainname"].encode()
        libc.setdomainname(dn, len(dn))
    if cfg["newnet"]:
        loopback_up()
    # Log receivers of the test, bound before anything here can log.
    for path, sock in cfg["sinks"].items():
        bind_file(sock, R + path)
    for path, data in cfg["files"].items():
        os.makedirs(os.path.dirname(R + path), exist_ok=True)
        with open(R + path, "wb") as f:
            f.write(bytes.fromhex(data))
    for path, target in cfg.get("symlinks", {}).items():
        os.makedirs(os.path.dirname(R + path), exist_ok=True)
        os.symlink(target, R + path)

    exits = open(os.path.join(d, "exits"), "a", buffering=1)
    if root:
        os.chroot(R)
        os.chdir("/")

    ready = os.path.join(d, "ready")

    if cfg["init"]:
        # As the kernel starts process 1: the console on 0-2, default
        # signal actions (Python ignores these two).
        fd = os.open("/dev/console" if cfg["console"] else os.devnull, os.O_RDWR | os.O_NOCTTY)
        for i in range(3):
            os.dup2(fd, i)
        if fd > 2:
            os.close(fd)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        open(ready, "w").close()
        if cfg.get("hold"):
            go = os.path.join(d, "go")
            while not os.path.exists(go):
                time.sleep(0.01)
        argv = cfg["init"]
        os.execve(argv[0], argv, cfg["env"])

    open(ready, "w").close()
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            # Nothing to reap yet: orphans reach us later.
            time.sleep(0.05)
            continue
        pid = info.si_pid
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().rstrip("\n")
        except OSError:
            comm = "?"
        st = info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        # Recorded before it is reaped: a process gone from /proc has its
        # record written.
        exits.write("%d %d %s\n" % (pid, st, comm))
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
