"""init on a serial console that the kernel's command line names alone,
started without TERM: it gives its children TERM=vt102. What the
utilities change in a real kernel: modules loaded, listed and
removed (with parameters, and the errors of a missing, a wrong and an
unresolved file), the clock (past 2038 too), and file systems on real block devices: a
virtio disk, a write-protected flash partition and a write-protected disk
(the read-only retry), and `umount -a -r` at power-off leaving a busy file
system clean.

One guest for the file; the checks run in order, the last powers it off."""
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import qvkit
import qvvm

MODULES = ["8021q", "bridge", "dummy", "block2mtd", "mtdblock_ro"]
HEADER = b"Module                  Size  Used by\n"


@pytest.fixture(scope="module")
def disks():
    d = tempfile.mkdtemp(prefix="qvdisk-")
    main = qvkit.ext2_image(os.path.join(d, "main.img"), 8 * 1024, {
        "hello": b"hello from the disk\n", "sub": None, "fifo": "fifo"})
    flash = qvkit.ext2_image(os.path.join(d, "flash.img"), 1024, {"config": b"flash contents\n"})
    sealed = qvkit.ext2_image(os.path.join(d, "sealed.img"), 1024, {"label": b"write-protected\n"})
    yield main, flash, sealed
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def guest(disks):
    qvkit.require_root()
    main, flash, sealed = disks
    img = qvvm.Image(modules=MODULES, inittab_extra=b"::once:%s/guest_agent report /tmp/console\n"
                     % qvvm.GUEST_TOOLS.encode())
    # The third disk is write-protected (the device is read-only: /dev/vdc).
    # The kernel's console is the serial line alone, and init gets no TERM.
    with qvvm.Guest(img, disks=[main, flash, (sealed, "ro")], plain=True) as g:
        g.ready()
        yield g


def test_init_sets_term_for_the_serial_console_when_unset(guest):
    a = guest.agent
    # The "once" entry runs beside the agent: its report comes when it comes.
    got = qvkit.wait_until(lambda: a.read("/tmp/console") if a.run(["cat", "/tmp/console"]).stdout
                           else b"", timeout=60, what="/tmp/console").decode().splitlines()
    assert got[0] == "tty=/dev/ttyS0"
    assert sorted(got[1:]) == ["env HOME=/", "env PATH=/usr/bin:/bin:/usr/sbin:/sbin", "env SHELL=/bin/sh",
                               "env TERM=vt102", "env USER=root"]


def modules_loaded(a):
    return [line.split()[0] for line in a.read("/proc/modules").decode().splitlines()]


def test_insmod_lsmod_rmmod_with_real_modules(guest):
    a = guest.agent
    k = guest.image.kernel
    before = modules_loaded(a)
    bridge_deps = [m for m in k.load_order(["bridge"]) if m != "bridge"]
    assert bridge_deps, "bridge needs stp and llc"

    # A module whose dependencies are not loaded yet, a file that is no
    # module, and one that does not exist.
    r = a.run(["insmod", k.module_path("bridge")])
    assert r.status == 1 and r.stdout == b""
    assert r.stderr == ("insmod: cannot insert `%s': Unknown symbol in module (-1): "
                        "No such file or directory\n" % k.module_path("bridge")).encode()
    r = a.run(["insmod", "/etc/inittab"])
    assert (r.status, r.stderr) == (1, b"insmod: cannot insert `/etc/inittab': Invalid module "
                                       b"format (-1): Exec format error\n"), r
    r = a.run(["insmod", "/lib/modules/none.ko"])
    assert (r.status, r.stderr) == (1, b"insmod: cannot open module `/lib/modules/none.ko': "
                                       b"No such file or directory\n"), r

    for m in k.load_order(["8021q", "bridge"]):
        if m not in before:
            r = a.run(["insmod", k.module_path(m)])
            assert (r.status, r.stdout, r.stderr) == (0, b"", b""), (m, r)
    # A parameter reaches the module: three dummy interfaces.
    r = a.run(["insmod", k.module_path("dummy"), "numdummies=3"])
    assert r.status == 0, r
    dev = a.read("/proc/net/dev").decode()
    assert [n for n in ("dummy0", "dummy1", "dummy2", "dummy3") if n + ":" in dev] == [
        "dummy0", "dummy1", "dummy2"]
    r = a.run(["insmod", k.module_path("dummy")])
    assert (r.status, r.stderr) == (1, ("insmod: cannot insert `%s': File exists (-1): "
                                        "File exists\n" % k.module_path("dummy")).encode()), r

    r = a.run(["lsmod"])
    assert r.status == 0 and r.stdout == HEADER + a.read("/proc/modules"), r
    assert {"8021q", "bridge", "dummy", "stp", "llc"} <= set(modules_loaded(a))

    # In use by bridge; then removed by path, by name and as typed.
    r = a.run(["rmmod", "stp"])
    assert (r.status, r.stderr) == (1, b"rmmod: stp: Resource temporarily unavailable\n"), r
    r = a.run(["rmmod", "/lib/modules/x/dummy.ko", "bridge", "no-such-module"])
    assert (r.status, r.stderr) == (1, b"rmmod: no-such-module: No such file or directory\n"), r
    assert not {"dummy", "bridge"} & set(modules_loaded(a))
    assert "dummy0:" not in a.read("/proc/net/dev").decode()
    # -a (a name-less call) succeeds whatever the kernel makes of it.
    r = a.run(["rmmod", "-a"])
    assert r.status == 0, r
    left = [m for m in reversed(k.load_order(["8021q", "bridge"])) if m in modules_loaded(a)]
    r = a.run(["rmmod"] + left)
    assert r.status == 0, r
    assert modules_loaded(a) == before
    assert a.ok(["lsmod"]) == HEADER + a.read("/proc/modules")


def test_date_sets_the_clock(guest):
    a = guest.agent
    r = a.run(["date", "-u", "-s", "2031.07.14-10:20:30"])
    assert r.status == 0 and r.stdout == b"Mon Jul 14 10:20:30 UTC 2031\n", r
    got = a.ok(["date", "-u", "+%Y.%m.%d-%H:%M"]).decode().strip()
    assert got in ("2031.07.14-10:20", "2031.07.14-10:21"), got
    # A plain operand sets the clock too; -d only shows.
    r = a.run(["date", "-u", "010203042005"])
    assert r.status == 0 and r.stdout == b"Sun Jan  2 03:04:00 UTC 2005\n", r
    r = a.run(["date", "-u", "-d", "12:00"])
    assert r.status == 0 and r.stdout == b"Sun Jan  2 12:00:00 UTC 2005\n", r
    assert a.ok(["date", "-u", "+%Y.%m.%d"]) == b"2005.01.02\n"


def test_clock_and_file_dates_past_2038(guest):
    """On the 32-bit target too: the clock set to the last seconds a 32-bit
    time_t holds runs past them, and a file written in 2040 is listed and
    shown with its date."""
    a = guest.agent
    r = a.run(["date", "-u", "-s", "2038.01.19-03:14:06"])
    assert (r.status, r.stdout, r.stderr) == (0, b"Tue Jan 19 03:14:06 UTC 2038\n", b""), r
    later = qvkit.wait_until(lambda: int(a.ok(["date", "+%s"])) >= 2147483649 and
                             a.ok(["date", "-u"]), timeout=30, what="the clock past 2^31 s")
    assert re.fullmatch(rb"Tue Jan 19 03:14:\d\d UTC 2038\n", later), later
    r = a.run(["date", "-u", "-s", "022912002040"])
    assert (r.status, r.stdout) == (0, b"Wed Feb 29 12:00:00 UTC 2040\n"), r
    a.put("/tmp/y2040", b"written in 2040\n")
    r = a.run(["date", "-u", "-d", "2106.02.07-06:28:16", "+%s %F"])
    assert (r.status, r.stdout) == (0, b"4294967296 2106-02-07\n"), r
    # Back to today: the file now lies in the future, so ls shows its year.
    r = a.run(["date", "-u", "-s", time.strftime("%Y.%m.%d-%H:%M:%S", time.gmtime())])
    assert r.status == 0, r
    r = a.run(["date", "-u", "-r", "/tmp/y2040"])
    assert r.status == 0 and re.fullmatch(rb"Wed Feb 29 12:00:0\d UTC 2040\n", r.stdout), r
    r = a.run(["ls", "-l", "/tmp/y2040"])
    assert (r.status, r.stderr) == (0, b""), r
    assert re.fullmatch(rb"-rw-r--r-- +1 0 +0 +16 Feb 29  2040 /tmp/y2040\n", r.stdout), r


def hold(a):
    """Start a program that keeps /mnt busy: cat shows a file there, then
    waits in the open of a FIFO there; its pid, once it waits."""
    a.put("/tmp/holder.out", b"")
    pid = a.spawn(["cat", "/mnt/hello", "/mnt/fifo"], "/tmp/holder.out")
    qvkit.wait_until(lambda: a.read("/tmp/holder.out") == b"hello from the disk\n" and
                     a.read("/proc/%d/stat" % pid).split(b") ")[1][:1] == b"S",
                     timeout=30, what="cat waiting in the FIFO's open")
    return pid


def mounts(a):
    return [line.split() for line in a.read("/proc/mounts").decode().splitlines()]


def test_mount_and_umount_block_devices(guest):
    a = guest.agent
    k = guest.image.kernel
    assert a.read("/sys/block/vda/dev") == b"%d:0\n" % qvvm.VIRTIO_BLOCK_MAJOR
    # No type: the ones of /proc/filesystems are tried in turn.
    r = a.run(["mount", "/dev/vda", "/mnt"])
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r
    assert mounts(a)[-1][:3] == ["/dev/vda", "/mnt", "ext2"]
    assert mounts(a)[-1][3].startswith("rw")
    assert a.read("/mnt/hello") == b"hello from the disk\n"
    a.put("/mnt/written", b"written in the guest\n")

    # A flash partition through the read-only MTD block driver: the kernel
    # answers a read-write mount with EROFS, mount retries read-only.
    flash = "/dev/mtdblock0"
    for m in k.load_order(["block2mtd", "mtdblock_ro"]):
        if m not in modules_loaded(a):
            extra = ["block2mtd=/dev/vdb"] if m == "block2mtd" else []
            a.ok(["insmod", k.module_path(m)] + extra)
    r = a.run(["mount", "-t", "ext2", flash, "/mnt/sub"])
    assert (r.status, r.stderr) == (0, b"mount: /dev/mtdblock0 is write-protected, "
                                       b"mounting read-only\n"), r
    assert mounts(a)[-1][:3] == [flash, "/mnt/sub", "ext2"]
    assert mounts(a)[-1][3].startswith("ro")
    assert a.read("/mnt/sub/config") == b"flash contents\n"

    listing = a.ok(["mount", "-t", "ext2"]).decode()
    assert re.fullmatch(r"/dev/vda on /mnt type ext2 \(rw[^)]*\)\n"
                        r"%s on /mnt/sub type ext2 \(ro[^)]*\)\n" % flash, listing), listing
    # By device name; a second time there is nothing mounted there.
    r = a.run(["umount", flash])
    assert (r.status, r.stderr) == (0, b""), r
    r = a.run(["umount", "/mnt/sub"])
    assert (r.status, r.stderr) == (1, b"umount: /mnt/sub: Invalid argument\n"), r
    # A program inside keeps a file system busy.
    holder = hold(a)
    r = a.run(["umount", "/mnt"])
    assert (r.status, r.stderr) == (1, b"umount: /mnt: Device or resource busy\n"), r
    a.kill("KILL", holder)
    a.ok(["mount", "-t", "ext2", "-r", flash, "/mnt/sub"])


def test_write_protected_disk_is_mounted_read_only(guest, disks):
    a = guest.agent
    assert a.read("/sys/block/vdc/ro") == b"1\n"
    # The kernel refuses a read-write mount of a read-only block device
    # with EACCES: mount says so and mounts it read-only.
    r = a.run(["mount", "-t", "ext2", "/dev/vdc", "/root"])
    assert (r.status, r.stdout, r.stderr) == (
        0, b"", b"mount: /dev/vdc is write-protected, mounting read-only\n"), r
    assert mounts(a)[-1][:3] == ["/dev/vdc", "/root", "ext2"]
    assert mounts(a)[-1][3].startswith("ro")
    assert a.read("/root/label") == b"write-protected\n"
    # Asked for read-only, it asks no more.
    a.ok(["umount", "/root"])
    r = a.run(["mount", "-t", "ext2", "-r", "/dev/vdc", "/root"])
    assert (r.status, r.stderr) == (0, b""), r
    a.ok(["umount", "/root"])
    state = subprocess.run(["dumpe2fs", "-h", disks[2]], capture_output=True, text=True).stdout
    assert re.search(r"^Filesystem state: +clean$", state, re.M), state


def test_power_off_leaves_busy_file_systems_clean(guest, disks):
    g = guest
    a = g.agent
    # A program holds /mnt; the shutdown entry "/bin/umount -a -r" takes
    # /mnt/sub off first (reverse order of mounting) and remounts /mnt
    # read-only, which writes the file system back as clean (while
    # mounted read-write its state on the disk is "not clean").
    hold(a)
    g.console.drain()
    a.kill("USR2", 1)
    assert g.wait_end(120) == 0
    out = bytes(g.console.all)
    assert b"umount: /dev/vda busy - remounted read-only" in out, out[-2000:]
    state = subprocess.run(["dumpe2fs", "-h", disks[0]], capture_output=True, text=True).stdout
    assert re.search(r"^Filesystem state: +clean$", state, re.M), state
    got = subprocess.run(["debugfs", "-R", "cat /written", disks[0]], capture_output=True).stdout
    assert got == b"written in the guest\n"
