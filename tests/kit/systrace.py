"""Run a program under ptrace and record chosen system calls with the
memory their pointer arguments point at (strace stops a buffer at its
first NUL, which binary records such as NFS mount data contain).

  systrace.py OUT.json SYSCALL[:ARG=LEN,...]... -- PATH ARGV0 [ARG...]

Records, for each entry into a listed call: its arguments, LEN bytes at
each listed argument (hex), the descriptors open at that moment (and, for
sockets, their type and local address), and the call's return value. The
program's exit status becomes this one's (128 + N for signal N). Host system calls are traced, so
a program run through qemu-user shows the calls qemu makes for it. Only
the first thread is followed.
"""
import ctypes
import json
import os
import socket
import struct
import sys

# x86-64 numbers of the calls a test may ask for.
NUMBERS = {"mount": 165, "umount2": 166, "socket": 41, "bind": 49, "connect": 42}

PTRACE_TRACEME = 0
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_GET_SYSCALL_INFO = 0x420E
PTRACE_O_TRACESYSGOOD = 1
PTRACE_O_EXITKILL = 0x100000
OP_ENTRY, OP_EXIT = 1, 2

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def syscall_info(pid):
    buf = ctypes.create_string_buffer(128)
    n = libc.ptrace(PTRACE_GET_SYSCALL_INFO, pid, ctypes.c_void_p(128), buf)
    if n < 0:
        raise OSError(ctypes.get_errno(), "PTRACE_GET_SYSCALL_INFO")
    raw = buf.raw
    op = raw[0]
    if op == OP_ENTRY:
        nr = struct.unpack_from("<Q", raw, 24)[0]
        args = list(struct.unpack_from("<6Q", raw, 32))
        return op, nr, args
    if op == OP_EXIT:
        return op, struct.unpack_from("<q", raw, 24)[0], None
    return op, None, None


def read_mem(pid, addr, n):
    try:
        with open("/proc/%d/mem" % pid, "rb", buffering=0) as f:
            f.seek(addr)
            return f.read(n)
    except OSError:
        return b""


def sockets(pid, fds):
    """{fd: [type, local address, local port]} of the process's sockets,
    read through a copy of each descriptor (pidfd_getfd)."""
    out = {}
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return out
    try:
        for fd, link in fds.items():
            if not link.startswith("socket:"):
                continue
            mine = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
            if mine < 0:
                continue
            s = socket.socket(fileno=mine)
            try:
                kind = {socket.SOCK_STREAM: "tcp", socket.SOCK_DGRAM: "udp"}.get(s.type, str(s.type))
                name = s.getsockname() if s.family == socket.AF_INET else ("", 0)
                out[fd] = [kind, name[0], name[1]]
            finally:
                s.close()
    finally:
        os.close(pidfd)
    return out


def snapshot(pid):
    fds = {}
    with os.scandir("/proc/%d/fd" % pid) as it:
        for e in it:
            try:
                fds[e.name] = os.readlink(e.path)
            except OSError:
                pass
    return fds, sockets(pid, fds)


def main():
    out = sys.argv[1]
    i = sys.argv.index("--")
    wanted = {}
    for spec in sys.argv[2:i]:
        name, _, dumps = spec.partition(":")
        sizes = {}
        for d in filter(None, dumps.split(",")):
            a, n = d.split("=")
            sizes[int(a)] = int(n)
        wanted[NUMBERS[name]] = (name, sizes)
    path, argv = sys.argv[i + 1], sys.argv[i + 2:]

    pid = os.fork()
    if pid == 0:
        libc.ptrace(PTRACE_TRACEME, 0, None, None)
        os.execv(path, argv)
    _, status = os.waitpid(pid, 0)  # stopped at the exec
    libc.ptrace(PTRACE_SETOPTIONS, pid, None,
                ctypes.c_void_p(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))
    calls = []
    current = None
    sig = 0
    while True:
        libc.ptrace(PTRACE_SYSCALL, pid, None, ctypes.c_void_p(sig))
        sig = 0
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        stop = os.WSTOPSIG(status)
        if stop != (0x80 | 5):
            if stop != 5:
                sig = stop  # pass real signals on
            continue
        op, nr, args = syscall_info(pid)
        if op == OP_ENTRY and nr in wanted:
            name, sizes = wanted[nr]
            fds, socks = snapshot(pid)
            current = {"call": name, "args": args, "fds": fds, "sockets": socks,
                       "mem": {str(a): read_mem(pid, args[a], n).hex() for a, n in sizes.items()
                               if args[a]}}
        elif op == OP_EXIT and current is not None:
            current["ret"] = nr
            calls.append(current)
            current = None
    with open(out, "w") as f:
        json.dump(calls, f)
    sys.exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
