"""mount and umount on real file systems (tmpfs, binds, loop-mounted ext2
images), always inside the private mount namespace of a sandbox: options,
listings, "/etc/fstab" with one operand and with -a, type probing,
write-protected media, busy targets, forced unmounts, umount -a -r."""
import contextlib
import errno
import os
import re
import signal
import stat

import pytest

import qvkit

MS_RDONLY, MS_REMOUNT, MS_MGC_VAL = 0x1, 0x20, 0xC0ED0000
MNT_FORCE = 1


def mounts(sb):
    """(device, mount point, type, options) of each line of the
    sandbox's table, with the table's octal escapes decoded."""
    out = []
    with open("/proc/%d/mounts" % sb.pid) as f:
        table = f.read()
    for line in table.splitlines():
        f = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), x) for x in line.split()]
        out.append(tuple(f[:4]))
    return out


def entry(sb, mountpoint):
    """The last table line for mountpoint (the one on top), or None."""
    found = [m for m in mounts(sb) if m[1] == mountpoint]
    return found[-1] if found else None


def hold(sb, path):
    """A process whose working folder is path (keeps a mount busy)."""
    return sb.spawn(["/bin/sh", "-c", "cd %s && exec sleep 60" % path])


def let_go(holder):
    holder.signal(signal.SIGKILL)
    holder.kill()


def dirs(sb, *paths):
    for p in paths:
        os.makedirs(sb.host_path(p), exist_ok=True)


def ok(r, stdout=b"", stderr=b""):
    assert (r.status, r.stdout, r.stderr) == (0, stdout, stderr), r


def kernel_mount_errno(sb, dev, target, fstype, flags=0):
    """What the kernel itself answers for a mount call (0 or errno)."""
    code = ("import ctypes,sys; l=ctypes.CDLL(None,use_errno=True); "
            "r=l.mount(sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3].encode(), "
            "ctypes.c_ulong(int(sys.argv[4])), None); print(0 if r == 0 else ctypes.get_errno())")
    r = sb.run([qvkit.PYTHON, "-c", code, dev, target, fstype, str(flags)])
    return int(r.stdout)


@pytest.fixture
def image(tmp_path):
    """An ext2 image with one file."""
    qvkit.require_root()
    return qvkit.ext2_image(str(tmp_path / "fs.img"), 2048, {"hello": b"from the image\n"})


# ---- mounting from the command line -----------------------------------------

def test_tmpfs_options_listing_remount_and_umount():
    with qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/a")
        ok(sb.run(["mount", "-t", "tmpfs", "-o", "size=1m,nosuid,NOEXEC,mode=700", "qvtmp",
                   "/var/m/a"]))
        dev, mp, fstype, opts = entry(sb, "/var/m/a")
        assert (dev, fstype) == ("qvtmp", "tmpfs")
        assert {"rw", "nosuid", "noexec", "size=1024k", "mode=700"} <= set(opts.split(","))

        # The listing is the kernel's table, line by line (looked at again
        # when the table changed while mount read it).
        for _ in range(5):
            before = mounts(sb)
            r = sb.run(["mount"])
            table = mounts(sb)
            if table == before:
                break
        want = "".join("%s on %s type %s (%s)\n" % m for m in table if m[0] != "rootfs")
        ok(r, want.encode())
        assert b"qvtmp on /var/m/a type tmpfs (" in r.stdout
        for t in ("tmpfs", "proc"):
            r = sb.run(["mount", "-t", t])
            want = "".join("%s on %s type %s (%s)\n" % m for m in table if m[2] == t)
            ok(r, want.encode())

        # -r and -w, remount: the flags change on the mounted file system.
        ok(sb.run(["mount", "-w", "-o", "remount,ro", "qvtmp", "/var/m/a"]))
        assert "ro" in entry(sb, "/var/m/a")[3].split(",")
        ok(sb.run(["mount", "-r", "-w", "-o", "remount", "qvtmp", "/var/m/a"]))
        assert "rw" in entry(sb, "/var/m/a")[3].split(",")

        # -f does everything but the mount call; -n and -v change nothing.
        dirs(sb, "/var/m/fake")
        ok(sb.run(["mount", "-f", "-n", "-v", "-t", "tmpfs", "none", "/var/m/fake"]))
        assert entry(sb, "/var/m/fake") is None

        ok(sb.run(["umount", "/var/m/a"]))
        assert entry(sb, "/var/m/a") is None


def test_bind_and_move_with_the_type_left_to_probe():
    with qvkit.Sandbox() as sb:
        dirs(sb, "/var/src", "/var/m/b", "/var/m/c")
        sb.write("/var/src/f", b"bound\n")
        # No type: every attempt is a bind, which ignores the type.
        ok(sb.run(["mount", "-o", "bind", "/var/src", "/var/m/b"]))
        assert sb.read("/var/m/b/f") == b"bound\n"
        ok(sb.run(["mount", "-o", "move", "/var/m/b", "/var/m/c"]))
        assert entry(sb, "/var/m/b") is None and entry(sb, "/var/m/c") is not None
        assert sb.read("/var/m/c/f") == b"bound\n"


def test_failures_and_their_messages():
    with qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/a")
        r = sb.run(["mount", "-t", "tmpfs", "none", "/var/m/missing"])
        assert (r.status, r.stdout) == (1, b"")
        assert r.stderr == b"mount: Mounting none on /var/m/missing failed: No such file or directory\n"
        r = sb.run(["mount", "-t", "qvnofs", "none", "/var/m/a"])
        assert r.stderr == b"mount: Mounting none on /var/m/a failed: No such device\n" and r.status == 1
        # Not root: the kernel refuses, and mount says why.
        r = sb.run(["mount", "-t", "tmpfs", "none", "/var/m/a"], uid=65534, gid=65534)
        assert (r.status, r.stderr) == (1, b"mount: permission denied. (are you root?)\n"), r
        # An unknown letter draws getopt's complaint and is otherwise ignored.
        r = sb.run(["mount", "-z", "-t", "proc"])
        assert r.status == 0 and r.stderr == b"mount: invalid option -- 'z'\n"
        assert r.stdout.startswith(b"proc on /proc type proc (")


def test_listing_hides_rootfs_and_names_the_root_device():
    with qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/r", "/var/m/s")
        ok(sb.run(["mount", "-t", "tmpfs", "rootfs", "/var/m/r"]))
        ok(sb.run(["mount", "-t", "tmpfs", "/dev/root", "/var/m/s"]))
        st = os.stat("/")
        real = "/dev/root"
        for name in os.listdir("/dev"):
            p = os.path.join("/dev", name)
            with contextlib.suppress(OSError):
                s = os.stat(p)
                if stat.S_ISBLK(s.st_mode) and s.st_rdev == st.st_dev:
                    real = p
                    break
        out = sb.run(["mount", "-t", "tmpfs"]).stdout.decode()
        assert " on /var/m/r " not in out
        assert "%s on /var/m/s type tmpfs (" % real in out
        # umount never takes a "rootfs" entry for a device: a busy mount
        # whose only entry names rootfs is remounted by its mount point.
        holder = hold(sb, "/var/m/r")
        try:
            qvkit.wait_until(lambda: sb.pids("sleep"), what="holder")
            r = sb.run(["umount", "-r", "/var/m/r"])
        finally:
            let_go(holder)
        assert (r.status, r.stderr) == (0, b"umount: /var/m/r busy - remounted read-only\n"), r
        assert "ro" in entry(sb, "/var/m/r")[3].split(",")


# ---- ext2 images on loop devices ---------------------------------------------

def test_ext2_read_write_then_read_only(image):
    with qvkit.loop_device(image) as dev, qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/e")
        ok(sb.run(["mount", "-t", "ext2", dev, "/var/m/e"]))
        assert entry(sb, "/var/m/e")[:3] == (dev, "/var/m/e", "ext2")
        sb.write("/var/m/e/new", b"written\n")
        # By device: the table gives the mount point.
        ok(sb.run(["umount", dev]))
        assert entry(sb, "/var/m/e") is None
        for ro in (["-r"], ["-o", "ro"]):
            ok(sb.run(["mount", "-t", "ext2"] + ro + [dev, "/var/m/e"]))
            assert "ro" in entry(sb, "/var/m/e")[3].split(",")
            assert sb.read("/var/m/e/new") == b"written\n"
            r = sb.run(["/bin/sh", "-c", "echo x > /var/m/e/more"])
            assert r.status != 0 and b"Read-only file system" in r.stderr
            ok(sb.run(["umount", "/var/m/e"]))


def test_type_probing_from_etc_filesystems_and_proc(image):
    cases = [
        # /etc/filesystems: comments skipped, lines cut at blanks.
        ({"filesystems": b"# local types\nvfat\next2 first match\n"}, "ext2"),
        # A "*" line sends the search on to /proc/filesystems.
        ({"filesystems": b"vfat\n*\n"}, "ext2"),
        # Without /etc/filesystems: the device-backed types of the kernel.
        ({}, "ext2"),
    ]
    with qvkit.loop_device(image) as dev:
        for etc, want in cases:
            with qvkit.Sandbox(etc=etc) as sb:
                dirs(sb, "/var/m/p")
                ok(sb.run(["mount", dev, "/var/m/p"]))
                assert entry(sb, "/var/m/p")[2] == want, etc
                assert sb.read("/var/m/p/hello") == b"from the image\n"


def test_write_protected_medium_is_mounted_read_only(image):
    with qvkit.loop_device(image, readonly=True) as dev, qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/w")
        # What Linux says for a read-write mount of a read-only device.
        assert kernel_mount_errno(sb, dev, "/var/m/w", "ext2") == errno.EACCES
        r = sb.run(["mount", "-t", "ext2", dev, "/var/m/w"])
        ok(r, stderr=b"mount: %s is write-protected, mounting read-only\n" % dev.encode())
        assert "ro" in entry(sb, "/var/m/w")[3].split(",")
        assert sb.read("/var/m/w/hello") == b"from the image\n"
        # Asked for read-only from the start: no message.
        ok(sb.run(["umount", "/var/m/w"]))
        ok(sb.run(["mount", "-r", "-t", "ext2", dev, "/var/m/w"]))
        ok(sb.run(["umount", "/var/m/w"]))


@pytest.mark.parametrize("filesystems", [b"ext3\next2\n", b"vfat\next3\n*\n"])
def test_write_protected_medium_with_type_probing_is_told_once(image, filesystems):
    # Every type tried meets the write protection; the message comes once.
    with qvkit.loop_device(image, readonly=True) as dev, \
            qvkit.Sandbox(etc={"filesystems": filesystems}) as sb:
        dirs(sb, "/var/m/w")
        assert kernel_mount_errno(sb, dev, "/var/m/w", "ext3", MS_RDONLY) == errno.EINVAL
        r, calls = sb.trace(["mount", dev, "/var/m/w"], {"mount": {2: 16}})
        ok(r, stderr=b"mount: %s is write-protected, mounting read-only\n" % dev.encode())
        assert entry(sb, "/var/m/w")[2] == "ext2"
        assert "ro" in entry(sb, "/var/m/w")[3].split(",")
        tried = [bytes.fromhex(c["mem"]["2"]).split(b"\0")[0] for c in calls if c["call"] == "mount"]
        assert tried.index(b"ext3") < tried.index(b"ext2") == len(tried) - 2, tried


# ---- /etc/fstab -----------------------------------------------------------------

FSTAB = b"""# test table
qvone /var/m/one tmpfs size=1m,nosuid 0 0
qvtwo /var/m/two tmpfs noauto,size=2m 0 0
/dev/qvswap none swap sw 0 0
qvthree /var/m/three tmpfs ro,size=3m 0 0
"""


def test_fstab_with_one_operand():
    with qvkit.Sandbox(etc={"fstab": FSTAB}) as sb:
        dirs(sb, "/var/m/one", "/var/m/two", "/var/m/three")
        # noauto counts only under -a.
        ok(sb.run(["mount", "/var/m/two"]))
        assert "size=2048k" in entry(sb, "/var/m/two")[3]
        # By device, with a data-only -o: the entry's options replace it.
        ok(sb.run(["mount", "-o", "mode=700", "qvone"]))
        opts = entry(sb, "/var/m/one")[3].split(",")
        assert "size=1024k" in opts and "nosuid" in opts and "mode=700" not in opts
        # A flag on the command line: the entry's options are ignored.
        ok(sb.run(["mount", "-r", "/var/m/three"]))
        opts = entry(sb, "/var/m/three")[3].split(",")
        assert "ro" in opts and "size=3072k" not in opts
        r = sb.run(["mount", "/var/m/nowhere"])
        assert (r.status, r.stdout, r.stderr) == (1, b"", b"Can't find /var/m/nowhere in /etc/fstab\n")


def test_fstab_all(image):
    with qvkit.loop_device(image) as dev:
        fstab = FSTAB + b"%s /var/m/img ext2 defaults 0 0\n" % dev.encode()
        with qvkit.Sandbox(etc={"fstab": fstab}) as sb:
            dirs(sb, "/var/m/one", "/var/m/two", "/var/m/three", "/var/m/img")
            # Command-line options never count under -a.
            ok(sb.run(["mount", "-a", "-r", "-o", "mode=700"]))
            assert entry(sb, "/var/m/two") is None
            assert "ro" not in entry(sb, "/var/m/one")[3].split(",")
            assert "ro" in entry(sb, "/var/m/three")[3].split(",")
            assert entry(sb, "/var/m/img")[:3] == (dev, "/var/m/img", "ext2")
            # Again: the image is busy (already mounted there), which is no
            # error under -a; tmpfs simply mounts once more.
            ok(sb.run(["mount", "-a"]))
            assert [m[1] for m in mounts(sb)].count("/var/m/img") == 1

    # One failed entry fails the run, even when later ones mount.
    bad = b"qvbad /var/m/missing tmpfs defaults 0 0\nqvgood /var/m/good tmpfs defaults 0 0\n"
    with qvkit.Sandbox(etc={"fstab": bad}) as sb:
        dirs(sb, "/var/m/good")
        r = sb.run(["mount", "-a"])
        assert (r.status, r.stdout) == (1, b"")
        assert r.stderr == b"mount: Mounting qvbad on /var/m/missing failed: No such file or directory\n"
        assert entry(sb, "/var/m/good") is not None
    # Nothing to mount at all.
    with qvkit.Sandbox(etc={"fstab": b"qvtwo /var/m/two tmpfs noauto 0 0\n# none\n"}) as sb:
        r = sb.run(["mount", "-a"])
        assert (r.status, r.stdout, r.stderr) == (1, b"", b"")


# ---- umount --------------------------------------------------------------------

def test_umount_busy_remount_and_force(image):
    with qvkit.loop_device(image) as dev, qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/busy", "/var/m/img")
        ok(sb.run(["mount", "-t", "tmpfs", "qvbusy", "/var/m/busy"]))
        ok(sb.run(["mount", "-t", "ext2", dev, "/var/m/img"]))
        holders = [hold(sb, p) for p in ("/var/m/busy", "/var/m/img")]
        try:
            qvkit.wait_until(lambda: len(sb.pids("sleep")) == 2, what="holders")
            r = sb.run(["umount", "/var/m/busy"])
            assert (r.status, r.stderr) == (1, b"umount: /var/m/busy: Device or resource busy\n")

            # -f forces with the mount point (a device is not mounted on).
            r, calls = sb.trace(["umount", "-f", dev, "/var/m/busy"], {"umount2": {0: 64}})
            assert (r.status, r.stderr) == (1, b"umount: forced umount of /var/m/img failed!\n"), r
            forced = [c for c in calls if c["args"][1] == MNT_FORCE]
            assert len(forced) == 1
            assert bytes.fromhex(forced[0]["mem"]["0"]).split(b"\0")[0] == b"/var/m/img"
            # The program ended at the failed force: the next name was not tried.
            assert entry(sb, "/var/m/busy") is not None and len(calls) == 2

            r = sb.run(["umount", "-r", "/var/m/busy"])
            assert (r.status, r.stderr) == (0, b"umount: qvbusy busy - remounted read-only\n"), r
            assert "ro" in entry(sb, "/var/m/busy")[3].split(",")
        finally:
            for h in holders:
                let_go(h)
        qvkit.wait_until(lambda: not sb.pids("sleep"), what="holders gone")
        ok(sb.run(["umount", "/var/m/busy", "/var/m/img"]))


def test_umount_names_options_and_exit_status():
    with qvkit.Sandbox() as sb:
        dirs(sb, "/var/m/a", "/var/m/plain")
        r = sb.run(["umount"])
        assert r.status == 1 and b"Usage: umount [flags] FILESYSTEM|DIRECTORY" in r.stderr + r.stdout
        r = sb.run(["umount", "-x", "/var/m/a"])
        assert r.status == 1 and b"Usage: umount" in r.stderr + r.stdout
        # Options and no name: one empty name, which cannot be resolved.
        r = sb.run(["umount", "-v"])
        assert (r.status, r.stderr) == (1, b"umount: : No such file or directory\n")
        r = sb.run(["umount", "/var/m/plain"])
        assert (r.status, r.stderr) == (1, b"umount: /var/m/plain: Invalid argument\n")
        # The status counts failures, and never wraps round to success.
        for n in (3, 256, 300):
            r = sb.run(["umount"] + ["/var/m/nothing%d" % i for i in range(n)])
            assert r.status == min(n, 255), (n, r.status)
            assert r.stderr.count(b"No such file or directory") == n
        # A link resolves to the mount point.
        ok(sb.run(["mount", "-t", "tmpfs", "qva", "/var/m/a"]))
        os.symlink("/var/m/a", sb.host_path("/var/m/link"))
        ok(sb.run(["umount", "/var/m/link"]))
        assert entry(sb, "/var/m/a") is None


def test_umount_all_read_only_fallback_as_at_shutdown():
    # A user namespace: everything the machine owns is out of reach
    # (its mounts cannot be unmounted, its file systems not remounted),
    # while the test's own tmpfs mounts behave as usual.
    with qvkit.Sandbox(userns=True) as sb:
        dirs(sb, "/var/m/a", "/var/m/myproc", "/var/m/busy")
        for src, mp in (("qva", "/var/m/a"), ("qvab", "/var/m/a/b"), ("qvproc", "/var/m/myproc"),
                        ("qvbusy", "/var/m/busy")):
            dirs(sb, mp)
            ok(sb.run(["mount", "-t", "tmpfs", src, mp]))
        holder = hold(sb, "/var/m/busy")
        try:
            qvkit.wait_until(lambda: sb.pids("sleep"), what="holder")
            r, calls = sb.trace(["umount", "-a", "-r"], {"umount2": {0: 64}, "mount": {1: 64}})
        finally:
            let_go(holder)
        name = lambda c, i: bytes.fromhex(c["mem"][str(i)]).split(b"\0")[0].decode()  # noqa: E731
        tried = [name(c, 0) for c in calls if c["call"] == "umount2"]
        # Reverse order of mounting; nothing whose path holds "proc".
        assert tried.index("/var/m/a/b") < tried.index("/var/m/a")
        assert not [t for t in tried if "proc" in t]
        # Busy ones (ours, and the sandbox's /var that holds it) are
        # remounted read-only; nothing of the machine's was ever busy here.
        # (Under qemu the 32-bit flags reach the host sign-extended.)
        remounts = {name(c, 1): (c["args"][3] & 0xFFFFFFFF, c["ret"])
                    for c in calls if c["call"] == "mount"}
        assert remounts["/var/m/busy"] == (MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, 0)
        assert set(remounts) <= {"/var/m/busy", "/var"}, remounts
        assert b"umount: qvbusy busy - remounted read-only\n" in r.stderr
        # The machine's own mounts could not be unmounted: reported, status 1.
        assert r.status == 1
        assert b"Couldn't umount " in r.stdout
        for c in calls:
            if c["call"] == "umount2" and name(c, 0) in ("/var/m/a", "/var/m/a/b"):
                assert c["ret"] == 0, c
