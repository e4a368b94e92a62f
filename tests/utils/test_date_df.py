"""date (printing, and which texts reach the clock call, which is never
let through) and df on file systems of known size in a private mount
namespace, against coreutils where the two agree."""
import calendar
import contextlib
import errno
import os
import re
import stat
import time

import pytest

import qvkit

UTC = {"PATH": "/usr/bin:/bin", "TZ": "UTC0"}


def strerror(code):
    return os.strerror(code).encode()


def date(args, env=UTC, **kw):
    return qvkit.run(["date"] + args, env=env, **kw)


def today_at(h, m, s):
    t = time.gmtime()
    return calendar.timegm((t.tm_year, t.tm_mon, t.tm_mday, h, m, s))


@pytest.fixture
def stamped(tmp_path):
    p = tmp_path / "f"
    p.write_bytes(b"")
    os.utime(p, (1351768680, 1351768680))  # 2012-11-01 11:18:00 UTC
    return str(p)


@pytest.mark.parametrize("args,out", [
    (["-r", "{f}"], "Thu Nov  1 11:18:00 UTC 2012\n"),
    (["-r", "{f}", "-R"], "Thu, 01 Nov 2012 11:18:00 +0000\n"),
    (["-r", "{f}", "-R", "-u"], "Thu, 01 Nov 2012 11:18:00 GMT\n"),
    (["-r", "{f}", "+%f"], "2012.11.01-11:18:00\n"),
    (["-r", "{f}", "+%fignored"], "2012.11.01-11:18:00\n"),
    (["-r", "{f}", "+%Y %j %%"], "2012 306 %\n"),
    (["-r", "{f}", "+"], "\n"),
    (["-r", "{f}", "+%p"], "AM\n"),
    (["-r", "{f}", "-d", "1.5-3:04:05", "+%F %T"], "2012-01-05 03:04:05\n"),
    (["-r", "{f}", "-d", "10:20", "+%F %T"], "2012-11-01 10:20:00\n"),
    (["-r", "{f}", "-d", "10:20:30", "+%F %T"], "2012-11-01 10:20:30\n"),
    (["-r", "{f}", "-d", "2011.02.03-04:05", "+%F %T"], "2011-02-03 04:05:00\n"),
    (["-r", "{f}", "-d", "0102153099", "+%F %T"], "1999-01-02 15:30:00\n"),
    (["-r", "{f}", "-d", "010215302012.45", "+%F %T"], "2012-01-02 15:30:45\n"),
    (["-r", "{f}", "-d", "01021530", "+%F %T"], "2012-01-02 15:30:00\n"),
])
def test_printing(stamped, args, out):
    r = date([a.replace("{f}", stamped) for a in args])
    assert (r.stdout.decode(), r.stderr, r.status) == (out, b"", 0)


# Past 03:14:07 UTC on 19 January 2038, the last second a 32-bit time_t
# holds, and past the 32 bits of an unsigned count too (2106).
Y2038 = 2147483648
Y2040 = calendar.timegm((2040, 2, 29, 12, 0, 0))
Y2106 = 4294967296


@pytest.mark.parametrize("args,out", [
    (["-r", "{2038}"], "Tue Jan 19 03:14:08 UTC 2038\n"),
    (["-r", "{2040}"], "Wed Feb 29 12:00:00 UTC 2040\n"),
    (["-r", "{2040}", "-R", "-u"], "Wed, 29 Feb 2040 12:00:00 GMT\n"),
    (["-r", "{2040}", "+%s"], "%d\n" % Y2040),
    (["-r", "{2040}", "+%%s=%s%n"], "%%s=%d\n\n" % Y2040),
    (["-r", "{2106}", "+%s %F"], "%d 2106-02-07\n" % Y2106),
    (["-d", "2038.01.19-03:14:08", "+%s"], "%d\n" % Y2038),
    (["-d", "2040.02.29-12:00", "+%s"], "%d\n" % Y2040),
    (["-d", "022912002040", "+%F %T"], "2040-02-29 12:00:00\n"),
    (["-d", "2106.02.07-06:28:16", "+%s"], "%d\n" % Y2106),
    (["-r", "{2040}", "-d", "10:20:30", "+%F %T"], "2040-02-29 10:20:30\n"),
])
def test_dates_past_2038(tmp_path, args, out):
    files = {}
    for name, t in (("{2038}", Y2038), ("{2040}", Y2040), ("{2106}", Y2106)):
        p = tmp_path / name.strip("{}")
        p.write_bytes(b"")
        os.utime(p, (t, t))
        files[name] = str(p)
    r = date([files.get(a, a) for a in args])
    assert (r.stdout.decode(), r.stderr, r.status) == (out, b"", 0)


def test_matches_coreutils(stamped):
    for args in (["-r", stamped], ["-r", stamped, "-R"], ["-u", "-r", stamped]):
        for tz in ("UTC0", "XYZ-3", "EST5EDT,M3.2.0,M11.1.0"):
            env = {"PATH": "/usr/bin:/bin", "TZ": tz, "LC_ALL": "C"}
            ours, ref = date(args, env=env), qvkit.run(["/bin/date"] + args, env=env)
            assert ours.stdout == ref.stdout, (args, tz)


def test_now_and_local_zone():
    before = int(time.time())
    r = date(["+%s"])
    assert before <= int(r.stdout) <= before + 5
    r = date(["-d", "10:20", "+%s"], env={"PATH": "/bin", "TZ": "XYZ-3"})
    assert int(r.stdout) == today_at(10, 20, 0) - 3 * 3600 or \
        int(r.stdout) == today_at(10, 20, 0) - 3 * 3600 + 86400 or \
        int(r.stdout) == today_at(10, 20, 0) - 3 * 3600 - 86400


def test_long_format_grows_the_buffer(stamped):
    r = date(["-r", stamped, "+" + "%Y-%m-%d " * 100])
    assert r.stdout == b"2012-11-01 " * 100 + b"\n"
    r = date(["-r", stamped, "+" + "x" * 5000])
    assert r.stdout == b"x" * 5000 + b"\n"


USAGE = qvkit.usage("date") + b"[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]"


@pytest.mark.parametrize("args,err", [
    (["-d", "123"], b"date: invalid date `123'\n"),
    (["-d", "x:y"], b"date: invalid date `x:y'\n"),
    (["-d", "0102153012"], b"date: invalid date `0102153012'\n"),  # 1912: mktime refuses
    (["-d", "01021530."], b"date: invalid date `01021530.'\n"),
    (["-r", "/missing"], b"date: File '/missing' not found.\n: " + strerror(errno.ENOENT) + b"\n"),
    (["-d", "1:2", "-s", "1:2"], USAGE),
    (["-d", "1:2", "-d", "1:3"], USAGE),
    (["-Z"], USAGE),
])
def test_errors(args, err):
    r = date(args)
    assert (r.stdout, r.status) == (b"", 1)
    assert err in r.stderr


CLOCK_CALLS = "clock_settime,settimeofday"


def traced_date(args, tmp_path):
    """date run by strace as nobody, with every clock-setting call stopped
    before it reaches the kernel (it fails with EPERM whatever happens);
    returns the run and the calls it tried."""
    log = str(tmp_path / "trace")
    r = qvkit.run(["/usr/bin/strace", "-f", "-qq", "-u", "nobody", "-o", log,
                   "-e", "trace=" + CLOCK_CALLS, "-e", "inject=%s:error=EPERM" % CLOCK_CALLS,
                   qvkit.applet("date")] + args, env=UTC)
    with open(log) as f:
        calls = [l for l in f.read().splitlines() if re.search(r"clock_settime|settimeofday", l)]
    return r, calls


@pytest.mark.parametrize("args,sets", [
    (["-s", "2012.11.01-11:18", "+%s"], 1351768680),
    (["0102153099", "+%s"], calendar.timegm((1999, 1, 2, 15, 30, 0))),  # a plain operand too
    (["-s", "2040.02.29-12:00", "+%s"], Y2040),
    (["022912002040", "+%s"], Y2040),
    (["-d", "2012.11.01-11:18", "+%s"], 0),
    (["+%s"], 0),
    ([], 0),
])
def test_which_texts_set_the_clock(tmp_path, args, sets):
    r, calls = traced_date(args, tmp_path)
    if sets == 0:
        assert calls == [] and r.stderr == b"" and r.status == 0, (calls, r)
        return
    assert len(calls) == 1 and "clock_settime(CLOCK_REALTIME" in calls[0], calls
    when = int(re.search(r"tv_sec=(\d+)", calls[0]).group(1))
    assert when == sets
    # The failure is reported and the date still printed.
    assert r.stderr == b"date: cannot set date: " + strerror(errno.EPERM) + b"\n"
    assert int(r.stdout) == when and r.status == 0


# ---- df -----------------------------------------------------------------------

HEADER = b"Filesystem           1k-blocks      Used Available Use% Mounted on\n"


@pytest.fixture(scope="module")
def fs(tmp_path_factory):
    img = qvkit.ext2_image(str(tmp_path_factory.mktemp("img") / "fs.img"), 2048,
                           {"data": b"x" * 300000}, block_size=1024)
    with qvkit.Sandbox(timeout=300) as sb:
        sb.tmp = os.path.join(sb.dir, "tmpfs")
        sb.mount("tmpfs", sb.tmp, "tmpfs", "size=4000k")
        sb.write(sb.tmp + "/f", b"y" * (1 << 20))
        sb.ext2 = os.path.join(sb.dir, "ext2")
        sb.mount(img, sb.ext2, "ext2", "loop,ro")
        sb.named = os.path.join(sb.dir, "rootfs")
        sb.mount("rootfs", sb.named, "tmpfs", "size=64k")
        sb.root = os.path.join(sb.dir, "root")
        sb.mount("/dev/root", sb.root, "tmpfs", "size=64k")
        yield sb


def df_line(sb, path):
    s = os.statvfs(sb.host_path(path))
    total = s.f_blocks * s.f_frsize // 1024
    used = (s.f_blocks - s.f_bfree) * s.f_frsize // 1024
    avail = s.f_bavail * s.f_frsize // 1024
    u, b = s.f_blocks - s.f_bfree, s.f_blocks - s.f_bfree + s.f_bavail
    pct = (u * 100 + b // 2) // b if b else 0
    return total, used, avail, pct


def test_named_paths(fs):
    r = fs.run(["df", fs.tmp, fs.ext2 + "/data"])
    assert (r.stderr, r.status) == (b"", 0)
    lines = r.stdout.splitlines(True)
    assert lines[0] == HEADER
    t, u, a, p = df_line(fs, fs.tmp)
    assert (t, u) == (4000, 1024)
    assert lines[1] == b"%-21s%9d %9d %9d %3d%% %s\n" % (b"tmpfs", t, u, a, p, fs.tmp.encode())
    t, u, a, p = df_line(fs, fs.ext2)
    assert 1900 < t < 2048 and u > 293  # the data and the file system's own blocks
    img = re.compile(rb"^/dev/loop\d+ +%d +%d +%d +%d%% %s\n$" % (t, u, a, p, fs.ext2.encode()))
    assert img.match(lines[2]), lines[2]


def test_figures_match_coreutils(fs):
    for path in (fs.tmp, fs.ext2):
        ours = fs.run(["df", path]).stdout.splitlines()[1].split()
        ref = fs.run(["/bin/df", "-k", path], env={"LC_ALL": "C", "PATH": "/bin"}).stdout.splitlines()[1].split()
        # Device, sizes and mount point agree; coreutils rounds the use up.
        assert ours[:4] + ours[5:] == ref[:4] + ref[5:]


def test_whole_table(fs):
    r = fs.run(["df"])
    # The sandbox's own /sys hides the machine's cgroup mounts that the
    # table still lists: their statfs fails, is reported, and the rest is
    # printed.
    for line in r.stderr.splitlines():
        assert re.match(rb"^df: /sys/\S+: %s$" % strerror(errno.ENOENT), line), line
    assert r.status == (1 if r.stderr else 0)
    mounted = [l.split()[-1] for l in r.stdout.splitlines()[1:]]
    assert fs.tmp.encode() in mounted and fs.ext2.encode() in mounted
    # File systems without blocks (proc) and a device named rootfs are left out.
    assert b"/proc" not in mounted and fs.named.encode() not in mounted
    # A device "/dev/root" is shown as the node in /dev of the root file
    # system's device, when there is one.
    root_dev = os.stat("/").st_dev
    nodes = []
    for n in os.listdir("/dev"):
        with contextlib.suppress(OSError):
            st = os.stat(os.path.join("/dev", n))
            if stat.S_ISBLK(st.st_mode) and st.st_rdev == root_dev:
                nodes.append(("/dev/" + n).encode())
    line = [l for l in r.stdout.splitlines() if l.endswith(fs.root.encode())]
    assert len(line) == 1
    assert line[0].split()[0] in (nodes or [b"/dev/root"])


def test_errors_and_named_rootfs(fs):
    r = fs.run(["df", "/nonexistent", fs.tmp])
    assert r.stderr == b"df: /nonexistent: can't find mount point.\n"
    assert r.status == 1 and r.stdout.startswith(HEADER) and r.stdout.count(b"\n") == 2
    # rootfs is skipped even when named, without an error.
    r = fs.run(["df", fs.named])
    assert (r.stdout, r.stderr, r.status) == (HEADER, b"", 0)
    r = fs.run(["df", "-x"])
    assert r.status == 1 and qvkit.usage("df") + b"[-k] [FILESYSTEM ...]" in r.stderr
    r = fs.run(["df", "-k", fs.tmp])
    assert r.status == 0 and r.stdout.count(b"\n") == 2


def test_root_under_an_initial_rootfs():
    # Older kernels list the initial rootfs first, under the real root: a
    # path on the root file system is shown with the real root's entry.
    with qvkit.Sandbox() as sb:
        sb.fake_proc({"mounts": b"rootfs / rootfs rw 0 0\nqvroot / ext2 rw 0 0\n"})
        total = os.statvfs("/").f_blocks * os.statvfs("/").f_frsize // 1024
        for args in (["df", "/"], ["df"]):
            r = sb.run(args)
            assert (r.stderr, r.status) == (b"", 0), r
            lines = r.stdout.splitlines()
            assert lines[0] + b"\n" == HEADER and len(lines) == 2, (args, r.stdout)
            f = lines[1].split()
            assert (f[0], int(f[1]), f[-1]) == (b"qvroot", total, b"/"), args


def test_figures_past_32_bits():
    # 20 TiB of tmpfs (a limit, nothing is allocated): 5 * 2^30 blocks of
    # 4 KiB, more than 32 bits can count.
    with qvkit.Sandbox() as sb:
        big = os.path.join(sb.dir, "big")
        sb.mount("tmpfs", big, "tmpfs", "size=20t")
        sb.write(big + "/f", b"z" * (1 << 20))
        r = sb.run(["df", big])
        kib = 20 << 30
        want = b"%-21s%9d %9d %9d %3d%% %s\n" % (b"tmpfs", kib, 1024, kib - 1024, 0, big.encode())
        assert (r.stdout, r.stderr, r.status) == (HEADER + want, b"", 0)


def test_root_device_without_its_node():
    # A /dev without the root file system's node: "/dev/root" stays.
    with qvkit.Sandbox(dev=True) as sb:
        mnt = os.path.join(sb.dir, "r")
        sb.mount("/dev/root", mnt, "tmpfs", "size=64k")
        r = sb.run(["df", mnt])
        assert r.stdout.splitlines()[1].split()[0] == b"/dev/root", r
