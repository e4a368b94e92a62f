"""Test kit, virtual machines: the install tree booted as an initramfs on a
real kernel under qemu (software emulation only: /dev/kvm hangs guests on
these machines), with qorvane's init as the kernel's process 1.

- `kernel(arch)`: the cached kernel for the build's architecture ("native"
  boots Debian's amd64 kernel under qemu-system-x86_64, "mips" our Malta
  big-endian kernel under qemu-system-mips); scripts/setup puts both under
  /var/cache/qorvane/kernel.
- `Image(build)`: the root tree: `cmake --install` of the build, the router
  image's files (router/image), test programs, the shared libraries
  a dynamic build needs, kernel modules with their dependencies, device
  nodes; written as a gzip'd newc cpio archive.
- `Guest(image)`: one virtual machine: the serial console ttyS0 (`.console`,
  a `Line` with expect/write), a command runner on ttyS1 (`.agent`, see
  tests/system/tool_guest_agent.cpp), the monitor (`.monitor(cmd)`, keys
  and power), taps joined to Topology bridges (`nics=`), disks (`disks=`).

qemu runs in a network namespace of its own; a tap it creates there is
moved to the switch namespace of a Topology before the guest starts, so
nothing reaches the machine's own network.
"""

import contextlib
import gzip
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time

import qvkit

CACHE = os.environ.get("QV_KERNEL_CACHE", "/var/cache/qorvane/kernel")
IMAGE_DIR = os.path.join(qvkit.SRC, "router", "image")
GUEST_TOOLS = "/usr/libexec/qvtest"

# Per architecture: where setup caches the kernel, the emulator and its
# board, the network and disk devices, the kernel command line's console.
ARCHES = {
    "native": {
        "cache": "amd64",
        "qemu": ["qemu-system-x86_64", "-machine", "pc,accel=tcg", "-vga", "std"],
        "nic": "virtio-net-pci",
        "disk": "virtio-blk-pci",
        # The Debian kernel has these as modules; the image loads them at
        # start-up (rcS runs /etc/init.d/modules).
        "boot_modules": ["virtio_pci", "virtio_net", "virtio_blk", "crc32c_generic", "ext4", "nfsv3"],
    },
    "mips": {
        "cache": "malta",
        "qemu": ["qemu-system-mips", "-M", "malta"],
        "nic": "pcnet",
        "disk": "virtio-blk-pci",
        "boot_modules": [],
    },
}


class Kernel:
    def __init__(self, arch):
        self.arch = arch
        self.conf = ARCHES[arch]
        base = os.path.join(CACHE, self.conf["cache"])
        if arch == "mips":
            # This tree's own configuration (others may differ).
            key = subprocess.run(["bash", os.path.join(qvkit.SRC, "scripts", "kernel",
                                                       "build-malta"), "--key"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        else:
            with open(os.path.join(base, "current")) as f:
                key = f.read().strip()
        self.dir = os.path.join(base, key)
        if not os.path.exists(os.path.join(self.dir, "kernel")):
            raise RuntimeError("no cached kernel %s: run scripts/setup" % self.dir)
        os.utime(self.dir)
        self.image = os.path.join(self.dir, "kernel")
        mods = os.path.join(self.dir, "modules")
        vers = os.listdir(mods)
        if len(vers) != 1:
            raise RuntimeError("expected one module tree in %s, found %r" % (mods, vers))
        self.version = vers[0]
        self.modules = os.path.join(mods, self.version)
        self._index = None

    def module_index(self):
        """{module name: path relative to the module tree}."""
        if self._index is None:
            self._index = {}
            for d, _, files in os.walk(self.modules):
                for f in files:
                    if f.endswith(".ko"):
                        name = f[:-3].replace("-", "_")
                        self._index[name] = os.path.relpath(os.path.join(d, f), self.modules)
        return self._index

    def depends(self, name):
        """The modules a module needs loaded first, from its own .modinfo."""
        with open(os.path.join(self.modules, self.module_index()[name]), "rb") as f:
            data = f.read()
        m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
        if not m or not m.group(1):
            return []
        return [d.decode().replace("-", "_") for d in m.group(1).split(b",")]

    def load_order(self, names):
        """The modules and everything they depend on, dependencies first."""
        order = []

        def visit(n):
            if n in order:
                return
            for d in self.depends(n):
                visit(d)
            order.append(n)

        for n in names:
            visit(n)
        return order

    def module_path(self, name):
        """Where a module lies inside the guest."""
        return "/lib/modules/%s/%s" % (self.version, self.module_index()[name])


def kernel(arch=None):
    return Kernel(arch or qvkit.ARCH)


def applet_built(name, args=()):
    """Whether the build under test has the applet: a placeholder answers
    "applet not built" whatever its arguments (but --help, which the
    dispatcher answers); args should be harmless to the real applet."""
    if name in qvkit.GUARDED:
        # The kit starts these only inside a sandbox.
        with qvkit.Sandbox() as sb:
            r = sb.run([name] + list(args), timeout=20)
    else:
        r = qvkit.run([name] + list(args), timeout=20)
    return b"applet not built" not in r.stderr


# -- the initramfs -----------------------------------------------------------

class Cpio:
    """A newc ("070701") archive, as the kernel unpacks an initramfs. A
    name added again replaces the earlier entry (in its place)."""

    def __init__(self):
        self.entries = {}

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.strip("/") or "."
        if stat.S_ISDIR(mode) and stat.S_ISDIR(self.entries.get(name, (0,))[0]) \
                and stat.S_IMODE(mode) == 0o755:
            return  # a parent made on the way keeps the mode it was given
        self.entries[name] = (mode, data, rdev)

    def dir(self, name, mode=0o755):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts)):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | 0o755)
        self._entry(name, stat.S_IFDIR | mode)

    def file(self, name, data, mode=0o644):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def node(self, name, kind, major, minor, mode=0o600):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, kind | mode, rdev=(major, minor))

    def tree(self, host_dir, prefix="/"):
        """Add a host folder's contents under prefix (links kept as links)."""
        for d, dirs, files in os.walk(host_dir):
            dirs.sort()
            rel = os.path.relpath(d, host_dir)
            base = prefix.rstrip("/") + ("" if rel == "." else "/" + rel)
            if base:
                self.dir(base, stat.S_IMODE(os.lstat(d).st_mode))
            for f in sorted(files + [x for x in dirs if os.path.islink(os.path.join(d, x))]):
                p = os.path.join(d, f)
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    self.symlink(base + "/" + f, os.readlink(p))
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as fh:
                        self.file(base + "/" + f, fh.read(), stat.S_IMODE(st.st_mode))

    def unpack(self, top):
        """Write the tree into the folder top (device nodes left out: a
        sandbox brings its own /dev)."""
        for name, (mode, data, _) in self.entries.items():
            p = os.path.join(top, name)
            if stat.S_ISDIR(mode):
                os.makedirs(p, exist_ok=True)
                os.chmod(p, stat.S_IMODE(mode))
                continue
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if stat.S_ISLNK(mode):
                os.symlink(data.decode(), p)
            elif stat.S_ISREG(mode):
                with open(p, "wb") as f:
                    f.write(data)
                os.chmod(p, stat.S_IMODE(mode))

    def write(self, path):
        with gzip.open(path, "wb", compresslevel=1) as f:
            items = list(self.entries.items()) + [("TRAILER!!!", (0, b"", (0, 0)))]
            for ino, (name, (mode, data, rdev)) in enumerate(items, 1):
                nb = name.encode() + b"\0"
                fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(nb), 0)
                hdr = b"070701" + b"".join(b"%08X" % v for v in fields)
                f.write(hdr + nb + b"\0" * ((4 - (len(hdr) + len(nb)) % 4) % 4))
                f.write(data + b"\0" * ((4 - len(data) % 4) % 4))


# Device nodes of the image (no devtmpfs: "/dev/log" is part of the tree).
# virtio disks take the first dynamic block major, 254.
DEVICES = [
    ("console", stat.S_IFCHR, 5, 1), ("tty", stat.S_IFCHR, 5, 0), ("ptmx", stat.S_IFCHR, 5, 2),
    ("null", stat.S_IFCHR, 1, 3), ("zero", stat.S_IFCHR, 1, 5), ("kmsg", stat.S_IFCHR, 1, 11),
    ("random", stat.S_IFCHR, 1, 8), ("urandom", stat.S_IFCHR, 1, 9),
    ("tty0", stat.S_IFCHR, 4, 0), ("tty1", stat.S_IFCHR, 4, 1), ("tty2", stat.S_IFCHR, 4, 2),
    ("tty3", stat.S_IFCHR, 4, 3), ("tty4", stat.S_IFCHR, 4, 4),
    ("ttyS0", stat.S_IFCHR, 4, 64), ("ttyS1", stat.S_IFCHR, 4, 65),
    ("ttyS2", stat.S_IFCHR, 4, 66), ("ttyS3", stat.S_IFCHR, 4, 67),
    ("vcs1", stat.S_IFCHR, 7, 1), ("mtdblock0", stat.S_IFBLK, 31, 0),
    ("vda", stat.S_IFBLK, 254, 0), ("vdb", stat.S_IFBLK, 254, 16), ("vdc", stat.S_IFBLK, 254, 32),
]
VIRTIO_BLOCK_MAJOR = 254


# Where the cross tool chain keeps the target's C library.
CROSS_LIBS = "/usr/mips-linux-gnu/lib"


def _elf_needs(path, build):
    """Shared libraries (and the loader) a dynamic executable needs:
    [(path in the image, host path)]. This machine's own programs keep
    their paths; a program of the target (the mips-shared build) gets its
    loader at the path it names and its libraries in /lib, from the cross
    tool chain and the libcrypt the build linked."""
    r = subprocess.run(["ldd", path], capture_output=True, text=True)
    if r.returncode == 0:
        out = []
        for line in r.stdout.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                out.append((m.group(1), m.group(1)))
        return out
    head = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True).stdout
    m = re.search(r"program interpreter: (\S+)\]", head)
    if not m:
        return []  # static
    dirs = [CROSS_LIBS]
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        c = re.search(r"^QV_CRYPT_(?:SO|ARCHIVE):FILEPATH=(\S+)$", f.read(), re.M)
    if c:
        dirs.insert(0, os.path.dirname(c.group(1)))
    out = [(m.group(1), os.path.join(CROSS_LIBS, os.path.basename(m.group(1))))]
    todo, seen = [path], {os.path.basename(m.group(1))}
    while todo:
        dyn = subprocess.run(["readelf", "-dW", todo.pop()], capture_output=True, text=True).stdout
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn):
            if name in seen:
                continue
            seen.add(name)
            host = next((os.path.join(d, name) for d in dirs
                         if os.path.exists(os.path.join(d, name))), None)
            if host is None:
                raise RuntimeError("%s needs %s, found in none of %s" % (path, name, dirs))
            out.append(("/lib/" + name, host))
            todo.append(host)
    return out


def install_tree(build, dest):
    """`cmake --install` of a build into dest, an empty folder: always
    through DESTDIR with the prefix "/", and refused for "/" itself (an
    install into the machine's root would replace its programs)."""
    dest = os.path.realpath(dest)
    if dest == "/" or not os.path.isdir(dest) or os.listdir(dest):
        raise RuntimeError("install_tree: %r is not an empty folder of its own" % dest)
    env = dict(os.environ, DESTDIR=dest)
    r = subprocess.run(["cmake", "--install", build, "--prefix", "/"], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0 or not os.path.isfile(os.path.join(dest, "bin", "qorvane")):
        raise RuntimeError("cmake --install failed: %s%s" % (r.stdout, r.stderr))
    return dest


# The router's networks start from this script of the image; only images
# that ask for them get it.
NETWORK_SCRIPT = "etc/init.d/network"


def router_tree(build, tools=("system/guest_agent", "init/report_shell"), network=False):
    """The router image's root tree, for any kernel, as a Cpio: the install
    tree of the build, the image's files (router/image; the network
    start-up only with network=True), the test programs named in tools
    (tools/SUB/NAME of the build, as GUEST_TOOLS/NAME), the shared
    libraries a dynamic build needs, static device nodes and "/dev/log"
    leading to "/var/log"."""
    c = Cpio()
    stage = tempfile.mkdtemp(prefix="qvimg-")
    try:
        c.tree(install_tree(build, stage))
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    c.tree(IMAGE_DIR)
    if not network:
        del c.entries[NETWORK_SCRIPT]
    for d in ("proc", "sys", "var", "tmp", "mnt", "dev/pts", "root"):
        c.dir(d)
    c.dir("tmp", 0o1777)
    for name, kind, major, minor in DEVICES:
        c.node("dev/" + name, kind, major, minor, 0o666 if name in (
            "null", "zero", "tty", "ptmx", "random", "urandom") else 0o600)
    c.symlink("dev/log", "/var/log")
    elves = [os.path.join(build, "qorvane")]
    for t in tools:
        src = os.path.join(build, "tools", t)
        with open(src, "rb") as f:
            c.file("%s/%s" % (GUEST_TOOLS, os.path.basename(t)), f.read(), 0o755)
        elves.append(src)
    # A dynamic build takes its C library along (and, built for the
    # target, libcrypt.so.1 beside it).
    for e in elves:
        for lib, host in _elf_needs(e, build):
            with open(os.path.realpath(host), "rb") as f:
                c.file(lib, f.read(), 0o755)
    return c


class Image:
    """The root tree of a guest. files: {guest path: bytes, or (bytes,
    mode)} added or replacing image files; inittab: the text of
    /etc/inittab (default: the image's own, with the command runner on
    ttyS1 added), inittab_extra lines appended to it; modules: kernel
    modules copied in (with their dependencies) for tests to load;
    network: the router's networks start (LAN bridge on eth0 with the DHCP
    server, DHCP client on eth1: the guest needs both cards)."""

    def __init__(self, files=None, inittab=None, inittab_extra=b"", modules=(), arch=None,
                 build=None, network=False):
        self.arch = arch or qvkit.ARCH
        self.build = build or qvkit.BUILD
        self.kernel = kernel(self.arch)
        self.files = dict(files or {})
        self.inittab = inittab
        self.inittab_extra = inittab_extra
        self.modules = list(modules)
        self.network = network

    @staticmethod
    def base_inittab():
        with open(os.path.join(IMAGE_DIR, "etc", "inittab"), "rb") as f:
            return f.read()

    @staticmethod
    def agent_line():
        return b"ttyS1::respawn:%s/guest_agent\n" % GUEST_TOOLS.encode()

    @classmethod
    def standin_line(cls):
        """A first start-up entry that mounts /proc, /sys and /dev/pts for
        as long as the image's own rcS cannot (no shell or mount yet)."""
        if applet_built("sh", ["-c", "true"]) and applet_built("mount"):
            return b""
        return b"::sysinit:%s/guest_agent prepare\n" % GUEST_TOOLS.encode()

    def default_inittab(self):
        return self.standin_line() + self.base_inittab() + self.agent_line()

    def write(self, path):
        tools = ["system/guest_agent", "init/report_shell"] + (
            ["dhcp/webd_shm", "dhcp/webd_queue"] if self.network else [])
        c = router_tree(self.build, tools, self.network)
        k = self.kernel
        # The router's networks need the bridge before the start-up script
        # makes br0.
        boot = k.load_order(ARCHES[self.arch]["boot_modules"] + (["bridge"] if self.network else []))
        extra = k.load_order(self.modules)
        for m in boot + [x for x in extra if x not in boot]:
            with open(os.path.join(k.modules, k.module_index()[m]), "rb") as f:
                c.file(k.module_path(m), f.read())
        # The start-up script runs this one when it is there.
        c.file("etc/init.d/modules", "".join("insmod %s\n" % k.module_path(m) for m in boot).encode(),
               0o755)
        tab = self.inittab if self.inittab is not None else self.default_inittab()
        c.file("etc/inittab", tab + self.inittab_extra)
        for p, data in self.files.items():
            mode = 0o755 if p.startswith(("/bin", "/sbin", "/usr", "/etc/init.d")) else 0o644
            if isinstance(data, tuple):
                data, mode = data
            if isinstance(data, str):
                data = data.encode()
            c.file(p, data, mode)
        c.write(path)
        return path


# -- a serial line, the command runner and the monitor -----------------------

class Line:
    """One end of a qemu character device (a unix socket qemu connects to):
    everything received is kept (and logged to a file); expect() waits for
    a text as the kit's Pty does."""

    def __init__(self, path, log_path):
        self.path = path
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        self.srv.listen(1)
        self.conn = None
        self.buf = bytearray()
        self.all = bytearray()
        self.cond = threading.Condition()
        self.log = open(log_path, "wb")
        self.closed = False
        self.thread = None

    def accept(self, timeout):
        self.srv.settimeout(timeout)
        self.conn, _ = self.srv.accept()
        self.thread = threading.Thread(target=self._reader, daemon=True)
        self.thread.start()

    def _reader(self):
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buf += chunk
                self.all += chunk
                self.log.write(chunk)
                self.log.flush()
                self.cond.notify_all()

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.conn.sendall(data)

    def expect(self, text, timeout=30):
        """Wait until text (bytes, str, or a compiled bytes regex) has
        arrived; return what came up to its end and drop that."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if isinstance(text, bytes):
                    i = self.buf.find(text)
                    end = i + len(text) if i >= 0 else -1
                else:
                    m = text.search(self.buf)
                    end = m.end() if m else -1
                if end >= 0:
                    got = bytes(self.buf[:end])
                    del self.buf[:end]
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("timed out waiting for %r on %s; got %r" % (
                        text, os.path.basename(self.path), bytes(self.buf[-3000:])))
                self.cond.wait(min(left, 0.5))

    def drain(self):
        with self.cond:
            got = bytes(self.buf)
            self.buf.clear()
            return got

    def close(self):
        for s in (self.conn, self.srv):
            with contextlib.suppress(Exception):
                if s:
                    s.shutdown(socket.SHUT_RDWR)
            with contextlib.suppress(Exception):
                if s:
                    s.close()
        with contextlib.suppress(Exception):
            self.log.close()


class AgentError(Exception):
    pass


class Agent:
    """Requests to the command runner on the guest's ttyS1."""

    def __init__(self, line):
        self.line = line
        self.n = 0

    def _id(self):
        self.n += 1
        return str(self.n)

    def _send(self, words):
        self.line.write(" ".join(words) + "\n")

    def _reply(self, rid, timeout):
        """Next answer line for request rid: (op, rest words)."""
        pat = re.compile(rb"(?:^|[\r\n])([A-Z]+) %s(?: ([^\r\n]*))?\n" % rid.encode())
        got = self.line.expect(pat, timeout)
        m = list(pat.finditer(got))[-1]
        return m.group(1).decode(), (m.group(2) or b"").decode().split()

    def wait_ready(self, timeout=120, console=None):
        """Ping until the runner answers (it starts with the guest's init);
        a kernel panic on the console ends the wait at once."""
        deadline = time.monotonic() + timeout
        while True:
            if console is not None and b"Kernel panic" in console.all:
                raise AssertionError("the guest's kernel panicked: %r" %
                                     bytes(console.all[-3000:]))
            rid = self._id()
            self._send(["PING", rid])
            try:
                self._reply(rid, 1.0)
                return
            except AssertionError:
                if time.monotonic() > deadline or self.line.closed:
                    raise AssertionError("the guest's command runner did not answer: %r" %
                                         bytes(self.line.all[-2000:]))

    @staticmethod
    def _hex(b):
        if isinstance(b, str):
            b = b.encode()
        return b.hex() or "-"

    def run(self, args, stdin=b"", timeout=30):
        """Run a program in the guest; a Result as qvkit.run gives."""
        rid = self._id()
        argv = b"\0".join(a.encode() if isinstance(a, str) else a for a in args)
        self._send(["RUN", rid, self._hex(argv), self._hex(stdin), str(timeout)])
        out, err = bytearray(), bytearray()
        while True:
            op, rest = self._reply(rid, timeout + 30)
            if op == "OUT":
                out += bytes.fromhex(rest[0])
            elif op == "ERR":
                err += bytes.fromhex(rest[0])
            elif op == "EXIT":
                return qvkit.Result(bytes(out), bytes(err), None, int(rest[0]))
            elif op == "SIG":
                return qvkit.Result(bytes(out), bytes(err), None, -int(rest[0]))
            elif op == "TIMEOUT":
                return qvkit.Result(bytes(out), bytes(err), None, None, True)
            else:
                raise AgentError("%s %r" % (op, rest))

    def ok(self, args, stdin=b"", timeout=30):
        """run() that must exit 0; returns stdout."""
        r = self.run(args, stdin, timeout)
        assert r.status == 0, "%r in the guest: %r" % (args, r)
        return r.stdout

    def spawn(self, args, out_path=""):
        """Start a program in the background (its own session); its pid."""
        rid = self._id()
        argv = b"\0".join(a.encode() for a in args)
        self._send(["SPAWN", rid, self._hex(argv), self._hex(out_path)])
        op, rest = self._reply(rid, 30)
        if op != "PID":
            raise AgentError("%s %r" % (op, rest))
        return int(rest[0])

    def put(self, path, data, mode=0o644, append=False):
        """Write a file in the guest (one write call)."""
        rid = self._id()
        self._send(["PUT", rid, self._hex(path), self._hex(data), "%o" % mode,
                    "1" if append else "0"])
        op, rest = self._reply(rid, 30)
        if op != "OK":
            raise AgentError("put %s: %s %r" % (path, op, rest))

    def kill(self, name, pid):
        """Send a signal by name ("TERM", "USR1"...: the guest's numbers
        are not the host's)."""
        rid = self._id()
        self._send(["KILL", rid, name, str(pid)])
        op, rest = self._reply(rid, 30)
        if op != "OK":
            raise AgentError("kill %s %s: %s %r" % (name, pid, op, rest))

    def read(self, path):
        return self.ok(["cat", path])


class Guest:
    """One virtual machine booting an Image.

    console: "serial" (the kernel's console is ttyS0) or "vt" (a virtual
         terminal: ttyS0 still gets the kernel's messages, /dev/console is
         tty0).
    nics: [(topology, mac)]: a network card joined to the topology's
         bridge (the guest sees them as eth0, eth1... in this order).
    disks: [path of a raw image, or (path, "ro")]: virtio disks (vda,
         vdb...), write-protected with "ro".
    append: more kernel command line.
    plain: (serial only) the command line names no console but ttyS0,
         and init starts without TERM: the kernel always passes
         TERM=linux, so a starter in the image (guest_agent init) clears
         the environment and executes /sbin/init as process 1.
    """

    def __init__(self, image, console="serial", nics=(), disks=(), append="", memory=256,
                 timeout=600, plain=False):
        if plain and console != "serial":
            raise ValueError("plain is a serial console's boot")
        self.image = image
        self.arch = image.arch
        self.conf = ARCHES[self.arch]
        self.console_kind = console
        self.plain = plain
        self.nics = list(nics)
        self.disks = list(disks)
        self.append = append
        self.memory = memory
        self.timeout = timeout
        self.proc = None

    def __enter__(self):
        qvkit.require_root()
        self.dir = tempfile.mkdtemp(prefix="qvvm-")
        initrd = self.image.write(os.path.join(self.dir, "initrd.gz"))
        self.console = Line(os.path.join(self.dir, "ttyS0"), os.path.join(self.dir, "ttyS0.log"))
        self.agent_line = Line(os.path.join(self.dir, "ttyS1"), os.path.join(self.dir, "ttyS1.log"))
        self.mon = Line(os.path.join(self.dir, "monitor"), os.path.join(self.dir, "monitor.log"))
        self.agent = Agent(self.agent_line)
        if self.plain:
            cmdline = "console=ttyS0 rdinit=%s/guest_agent" % GUEST_TOOLS
        else:
            cmdline = "console=tty0 console=ttyS0" if self.console_kind == "serial" else \
                "console=ttyS0 console=tty0"
            # The kernel starts the image's /sbin/init as process 1.
            cmdline += " rdinit=/sbin/init"
        cmdline += " quiet panic=0 " + self.append
        if self.plain:
            # The words after "--" are the starter's arguments.
            cmdline += " -- init /sbin/init"
        argv = list(self.conf["qemu"]) + [
            "-m", str(self.memory), "-smp", "1", "-nodefaults", "-no-user-config",
            "-display", "none", "-S",
            "-kernel", self.image.kernel.image, "-initrd", initrd, "-append", cmdline.strip(),
            "-chardev", "socket,id=s0,path=%s" % self.console.path, "-serial", "chardev:s0",
            "-chardev", "socket,id=s1,path=%s" % self.agent_line.path, "-serial", "chardev:s1",
            "-chardev", "socket,id=mon,path=%s" % self.mon.path, "-mon", "chardev=mon,mode=readline",
        ]
        self.taps = []
        for i, (topo, mac) in enumerate(self.nics):
            tap = qvkit.unique("qvtap")[:15]
            self.taps.append((tap, topo))
            argv += ["-netdev", "tap,id=n%d,ifname=%s,script=no,downscript=no" % (i, tap),
                     "-device", "%s,netdev=n%d,mac=%s" % (self.conf["nic"], i, mac)]
        for i, d in enumerate(self.disks):
            d, ro = (d, "") if isinstance(d, str) else (d[0], ",readonly=on")
            argv += ["-drive", "file=%s,format=raw,if=none,id=d%d%s" % (d, i, ro),
                     "-device", "%s,drive=d%d" % (self.conf["disk"], i)]
        self.argv = argv
        self.err = open(os.path.join(self.dir, "qemu.err"), "wb")
        # A network namespace of its own: taps are made there, then moved.
        self.proc = subprocess.Popen(["unshare", "--net", "--"] + argv, stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=subprocess.STDOUT,
                                     preexec_fn=qvkit._die_with_parent)
        try:
            for ln in (self.console, self.agent_line, self.mon):
                ln.accept(30)
            self.mon.expect("(qemu) ", 30)
            for tap, topo in self.taps:
                subprocess.run(["nsenter", "-t", str(self.proc.pid), "-n", "ip", "link", "set",
                                tap, "netns", topo.switch], check=True)
                qvkit.ip("-n", topo.switch, "link", "set", tap, "master", "br0", "up")
            self.monitor("cont")
        except Exception:
            self._stop()
            raise
        self._timer = threading.Timer(self.timeout, self._stop)
        self._timer.daemon = True
        self._timer.start()
        return self

    def __exit__(self, *exc):
        self._timer.cancel()
        if exc[0] is not None:
            # Keep the end of what the guest said next to the failure.
            print("---- guest console (end) ----")
            print(bytes(self.console.all[-6000:]).decode(errors="replace"))
            print("---- qemu ----")
            print(self.qemu_output())
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def _stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(10)
        for ln in (self.console, self.agent_line, self.mon):
            ln.close()
        with contextlib.suppress(Exception):
            self.err.close()

    def qemu_output(self):
        with contextlib.suppress(OSError):
            with open(os.path.join(self.dir, "qemu.err"), "rb") as f:
                return f.read().decode(errors="replace")
        return ""

    def monitor(self, cmd, timeout=30):
        """One monitor command; its answer text."""
        self.mon.drain()
        self.mon.write(cmd + "\n")
        got = self.mon.expect("(qemu) ", timeout)
        return got.decode(errors="replace")

    def wait_end(self, timeout=60):
        """Wait for qemu to end (power-off); its exit status, None if it
        still runs at the deadline."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def ready(self, timeout=120):
        """Wait until the guest's command runner answers."""
        self.agent.wait_ready(timeout, self.console)

    def running(self):
        return self.proc.poll() is None
