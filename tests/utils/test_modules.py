"""insmod, lsmod and rmmod. No module is ever loaded or removed: the
module calls are stopped by strace before they reach the kernel (each
answers the error the case needs), or made by an unprivileged user on a
kernel that refuses them anyway. Under qemu the emulator answers the
module calls itself (it does not pass them on)."""
import errno
import os
import re
import shutil
import tempfile

import pytest

import qvkit

NOBODY = ["/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
MIPS = qvkit.ARCH == "mips"


def strerror(code):
    return os.strerror(code).encode()


def traced(args, inject, tmp_path):
    """The applet as nobody under strace, with init_module and
    delete_module failing with errno name inject before the kernel."""
    log = str(tmp_path / "trace")
    r = qvkit.run(["/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=init_module,delete_module",
                   "-e", "inject=init_module,delete_module:error=" + inject] + NOBODY + args)
    with open(log) as f:
        calls = [l.split(None, 1)[1] for l in f.read().splitlines() if "_module(" in l]
    return r, calls


@pytest.fixture
def module():
    # Readable for nobody, who runs the module tools here.
    d = tempfile.mkdtemp(prefix="qvmod-")
    os.chmod(d, 0o755)
    p = os.path.join(d, "mod.ko")
    with open(p, "wb") as f:
        f.write(b"\x7fELF not really a module")
    os.chmod(p, 0o644)
    yield p
    shutil.rmtree(d)


@pytest.mark.parametrize("inject,reason", [
    ("ENOEXEC", "Invalid module format"),
    ("ENOENT", "Unknown symbol in module"),
    ("ESRCH", "Module has wrong symbol version"),
    ("EINVAL", "Invalid parameters"),
    ("EEXIST", os.strerror(errno.EEXIST)),
])
def test_insmod_reasons(tmp_path, module, inject, reason):
    r, calls = traced([qvkit.applet("insmod"), module, "x=1", "s=a b"], inject, tmp_path)
    code = getattr(errno, inject)
    if MIPS:
        code, reason = errno.ENOSYS, os.strerror(errno.ENOSYS)
    else:
        # The whole image and the parameter text reach the call.
        assert len(calls) == 1
        assert re.match(r'init_module\(0x[0-9a-f]+, 24, "x=1 \\"s=a b\\" "\)', calls[0]), calls
    assert r.stderr == b"insmod: cannot insert `%s': %s (-1): %s\n" % (
        module.encode(), reason.encode(), strerror(code))
    assert (r.stdout, r.status) == (b"", 1)


def test_insmod_file_errors(tmp_path):
    empty = tmp_path / "empty.ko"
    empty.write_bytes(b"")
    cases = [
        (["/nonexistent.ko"], b"insmod: cannot open module `/nonexistent.ko': " + strerror(errno.ENOENT)),
        # The letters of the usage text are not options: "-f" is a file name.
        (["-f", "x.ko"], b"insmod: cannot open module `-f': " + strerror(errno.ENOENT)),
        ([str(empty)], b"insmod: cannot mmap `%s': %s" % (str(empty).encode(), strerror(errno.EINVAL))),
    ]
    for args, err in cases:
        r = qvkit.run(["insmod"] + args)
        assert (r.stdout, r.stderr, r.status) == (b"", err + b"\n", 1), args
    r = qvkit.run(["insmod"])
    assert r.status == 1 and r.stderr.startswith(qvkit.usage("insmod") + b"[OPTION]... MODULE [symbol=value]...")


def test_kernel_refuses(module):
    # This kernel loads no modules (and nobody may not): its own answer.
    want = errno.ENOSYS if MIPS or not os.path.exists("/proc/modules") else errno.EPERM
    r = qvkit.run(NOBODY + [qvkit.applet("insmod"), module])
    assert r.stderr == b"insmod: cannot insert `%s': %s (-1): %s\n" % (
        module.encode(), strerror(want), strerror(want))
    r = qvkit.run(NOBODY + [qvkit.applet("rmmod"), "ext2", "snd-pcm"])
    assert r.stderr == b"rmmod: ext2: %s\nrmmod: snd-pcm: %s\n" % (strerror(want), strerror(want))
    assert r.status == 1


@pytest.mark.skipif(MIPS, reason="qemu-user answers the module calls itself")
def test_rmmod_names_and_flags(tmp_path):
    r, calls = traced([qvkit.applet("rmmod"), "ext2.ko", "ext2", "/lib/modules/ext2.o", "snd-pcm",
                       "/lib/modules/usb-storage.ko"], "EBUSY", tmp_path)
    flags = "O_NONBLOCK|O_EXCL" if "O_EXCL" in calls[0] else "O_NONBLOCK|0x80"
    assert calls == ['delete_module("%s", %s) = -1 EBUSY (Device or resource busy) (INJECTED)' % (n, flags)
                     for n in ("ext2", "ext2", "ext2", "snd_pcm", "usb_storage")]
    busy = strerror(errno.EBUSY)
    assert r.stderr == b"".join(b"rmmod: %s: %s\n" % (n, busy) for n in (
        b"ext2.ko", b"ext2", b"/lib/modules/ext2.o", b"snd-pcm", b"/lib/modules/usb-storage.ko"))
    assert r.status == 1


@pytest.mark.skipif(MIPS, reason="qemu-user answers the module calls itself")
@pytest.mark.parametrize("inject,status,err", [
    ("EFAULT", 0, b""),
    ("EPERM", 1, b"rmmod: rmmod: " + strerror(errno.EPERM) + b"\n"),
])
def test_rmmod_all(tmp_path, inject, status, err):
    r, calls = traced([qvkit.applet("rmmod"), "-a"], inject, tmp_path)
    assert len(calls) == 1 and calls[0].startswith("delete_module(NULL, O_NONBLOCK|"), calls
    assert (r.stdout, r.stderr, r.status) == (b"", err, status)


def test_rmmod_usage():
    for args in ([], ["-x", "ext2"]):
        r = qvkit.run(["rmmod"] + args)
        assert r.status == 1 and qvkit.usage("rmmod") + b"[OPTION]... [MODULE]..." in r.stderr, args


HEADER = b"Module                  Size  Used by\n"


def test_lsmod():
    listing = b"ext2 69632 1 - Live 0x0000000000000000\nmbcache 16384 1 ext2, Live 0x0000000000000000\n"
    with qvkit.Sandbox() as sb:
        sb.fake_proc({"modules": listing})
        r = sb.run(["lsmod", "ignored"])
        assert (r.stdout, r.stderr, r.status) == (HEADER + listing, b"", 0)
    with qvkit.Sandbox() as sb:
        sb.fake_proc({})
        r = sb.run(["lsmod"])
        assert (r.stdout, r.status) == (HEADER, 1)
        assert r.stderr == b"lsmod: /proc/modules: " + strerror(errno.ENOENT) + b"\n"
