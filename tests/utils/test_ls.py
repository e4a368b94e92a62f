"""ls on fixture trees in a tmpfs of a private mount namespace: exact
layouts of our own, and the long and single-column listings against
coreutils' ls where the two agree."""
import errno
import os
import time

import pytest

import qvkit

DAY = 86400
NOW = int(time.time())


def strerror(code):
    return os.strerror(code).encode()


@pytest.fixture(scope="module")
def sb():
    with qvkit.Sandbox(timeout=300) as box:
        box.top = os.path.join(box.dir, "t")
        box.mount("tmpfs", box.top, "tmpfs", "mode=755")
        yield box


def tree(sb, name, files):
    """A folder of the fixture tmpfs: {name: (kind, mode, mtime, extra)}
    with kind f (extra: size, sparse), d, l (extra: target), c/b (extra:
    device numbers), p; returns its path inside the sandbox."""
    top = os.path.join(sb.top, name)
    host = sb.host_path(top)
    os.makedirs(host)
    for n, (kind, mode, mtime, extra) in files.items():
        p = os.path.join(host, n)
        if kind == "f":
            with open(p, "wb") as f:
                f.truncate(extra or 0)
        elif kind == "d":
            os.mkdir(p)
        elif kind == "l":
            os.symlink(extra, p)
        elif kind in "cb":
            os.mknod(p, mode | (0o20000 if kind == "c" else 0o60000), os.makedev(*extra))
        elif kind == "p":
            os.mkfifo(p)
        if kind != "l":
            os.chmod(p, mode)
        os.utime(p, (mtime, mtime), follow_symlinks=False)
    os.utime(host, (NOW - DAY, NOW - DAY))
    return top


def ls(sb, args, cwd=None, **kw):
    if cwd:
        # Our working folder must be the one inside the sandbox's mounts.
        return sb.run(["/bin/sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", cwd,
                       qvkit.applet("ls")] + args, **kw)
    return sb.run(["ls"] + args, **kw)


@pytest.fixture(scope="module")
def simple(sb):
    return tree(sb, "simple", {
        "a": ("f", 0o644, NOW - DAY, 5),
        "bb": ("f", 0o4755, NOW - 2 * DAY, 100),
        "ccc": ("d", 0o755, NOW - 3 * DAY, None),
        ".hid": ("f", 0o600, NOW - DAY, 0),
        "lnk": ("l", 0, NOW - DAY, "a"),
        "dang": ("l", 0, NOW - DAY, "/nonexistent"),
        "old": ("f", 0o640, NOW - 400 * DAY, 7),
        "fifo": ("p", 0o644, NOW - DAY, None),
        "null": ("c", 0o666, NOW - DAY, (1, 3)),
        "sda": ("b", 0o660, NOW - DAY, (8, 1)),
    })


def short_date(t):
    text = time.ctime(t)
    if -899 <= NOW - t < 15768000:
        return "%6.6s %5.5s" % (text[4:], text[11:])
    return "%6.6s  %4.4s" % (text[4:], text[20:])


def test_single_column_matches_coreutils(sb, simple):
    for args in ([], ["-a"], ["-A"], ["-r"], ["-1"]):
        ours = ls(sb, args, cwd=simple)
        ref = sb.run(["/bin/sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", simple,
                      "/bin/ls", "-1"] + args, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
        assert (ours.stderr, ours.status) == (b"", 0), (args, ours)
        assert ours.stdout == ref.stdout, args


def test_long_matches_coreutils(sb, simple):
    # Coreutils pads differently and adds a total line; the fields agree.
    for args in (["-ln"], ["-lna"], ["-lnr"], ["-lnS"], ["-lnt"], ["-lnd", "ccc", "a", "lnk"]):
        ours = ls(sb, args, cwd=simple)
        ref = sb.run(["/bin/sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", simple,
                      "/bin/ls"] + args, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
        assert (ours.stderr, ours.status) == (b"", 0), (args, ours)
        want = [line.split() for line in ref.stdout.decode().splitlines()
                if not line.startswith("total ")]
        assert [line.split() for line in ours.stdout.decode().splitlines()] == want, args


def test_long_layout(sb, simple):
    r = ls(sb, ["-l", "a", "bb", "old", "null", "sda", "lnk", "dang"], cwd=simple)
    d = short_date
    assert r.stdout.decode() == (
        "-rw-r--r--    1 0        0               5 %s a\n" % d(NOW - DAY) +
        "-rwsr-xr-x    1 0        0             100 %s bb\n" % d(NOW - 2 * DAY) +
        "lrwxrwxrwx    1 0        0              12 %s dang -> /nonexistent\n" % d(NOW - DAY) +
        "lrwxrwxrwx    1 0        0               1 %s lnk -> a\n" % d(NOW - DAY) +
        "crw-rw-rw-    1 0        0          1,   3 %s null\n" % d(NOW - DAY) +
        "-rw-r-----    1 0        0               7 %s old\n" % d(NOW - 400 * DAY) +
        "brw-rw----    1 0        0          8,   1 %s sda\n" % d(NOW - DAY))
    assert (r.stderr, r.status) == (b"", 0)
    # The year for old files and for those 900 s or more in the future.
    assert d(NOW - 400 * DAY).endswith(time.ctime(NOW - 400 * DAY)[20:24])


def test_dates_recent_and_future(sb):
    top = tree(sb, "dates", {
        "soon": ("f", 0o644, NOW + 600, 0),
        "future": ("f", 0o644, NOW + 3600, 0),
        "halfyear": ("f", 0o644, NOW - 15768000 + 3600, 0),
        "pastlimit": ("f", 0o644, NOW - 15768000 - 3600, 0),
    })
    r = ls(sb, ["-l1", "soon", "future", "halfyear", "pastlimit"], cwd=top)
    ct = time.ctime
    lines = r.stdout.decode().splitlines()
    # -l1: one per line with mode, links, size and date, no owner or group.
    assert lines == [
        "-rw-r--r--    1         0 %6.6s  %4.4s future" % (ct(NOW + 3600)[4:], ct(NOW + 3600)[20:]),
        "-rw-r--r--    1         0 %6.6s %5.5s halfyear" % (ct(NOW - 15768000 + 3600)[4:],
                                                          ct(NOW - 15768000 + 3600)[11:]),
        "-rw-r--r--    1         0 %6.6s  %4.4s pastlimit" % (ct(NOW - 15768000 - 3600)[4:],
                                                            ct(NOW - 15768000 - 3600)[20:]),
        "-rw-r--r--    1         0 %6.6s %5.5s soon" % (ct(NOW + 600)[4:], ct(NOW + 600)[11:]),
    ]
    r = ls(sb, ["-le", "soon"], cwd=top)
    assert r.stdout.decode() == "-rw-r--r--    1 0        0               0 %s soon\n" % ct(NOW + 600)


def test_dates_past_2038(sb):
    """Files dated after the last second of a 32-bit time_t are listed
    with their dates, in the long and the full-date forms."""
    y2038, y2040, y2106 = 2147483648, 2214129600, 4294967296
    top = tree(sb, "y2038", {
        "a2038": ("f", 0o644, y2038, 0),
        "b2040": ("f", 0o644, y2040, 0),
        "c2106": ("f", 0o644, y2106, 0),
    })
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC0"}
    r = ls(sb, ["-ln"], cwd=top, env=env)
    assert (r.stdout.decode(), r.stderr, r.status) == (
        "-rw-r--r--    1 0        0               0 Jan 19  2038 a2038\n"
        "-rw-r--r--    1 0        0               0 Feb 29  2040 b2040\n"
        "-rw-r--r--    1 0        0               0 Feb  7  2106 c2106\n", b"", 0)
    r = ls(sb, ["-le", "-t"], cwd=top, env=env)
    assert (r.stdout.decode(), r.stderr, r.status) == (
        "-rw-r--r--    1 0        0               0 Sun Feb  7 06:28:16 2106 c2106\n"
        "-rw-r--r--    1 0        0               0 Wed Feb 29 12:00:00 2040 b2040\n"
        "-rw-r--r--    1 0        0               0 Tue Jan 19 03:14:08 2038 a2038\n", b"", 0)


def test_inode_and_blocks(sb, simple):
    host = sb.host_path(simple)
    ino = os.lstat(os.path.join(host, "a")).st_ino
    r = ls(sb, ["-lis", "a"], cwd=simple)
    blocks = os.lstat(os.path.join(host, "a")).st_blocks // 2
    assert r.stdout.decode() == "%7d %4d -rw-r--r--    1 0        0               5 %s a\n" % (
        ino, blocks, short_date(NOW - DAY))


# Sizes 2 GiB and more apart and times 2^32 s apart: a difference cut to
# 32 bits would turn these orders round.
def test_sort_keys_past_32_bits(sb):
    lo, hi = -(1 << 31) + 100, (1 << 31) - 100
    top = tree(sb, "big", {
        "small": ("f", 0o644, hi, 1024),
        "three_gib": ("f", 0o644, lo, 3 << 30),
        "five_gib": ("f", 0o644, hi - 5, 5 << 30),
        "one_gib": ("f", 0o644, lo + 5, 1 << 30),
    })
    r = ls(sb, ["-S"], cwd=top)
    assert r.stdout == b"five_gib\nthree_gib\none_gib\nsmall\n"
    r = ls(sb, ["-Sr"], cwd=top)
    assert r.stdout == b"small\none_gib\nthree_gib\nfive_gib\n"
    r = ls(sb, ["-t"], cwd=top)
    assert r.stdout == b"small\nfive_gib\none_gib\nthree_gib\n"
    r = ls(sb, ["-l", "five_gib"], cwd=top)
    assert b" %9d " % (5 << 30) in r.stdout


@pytest.fixture(scope="module")
def sortk(sb):
    top = tree(sb, "sortk", {
        "big": ("f", 0o644, NOW - 2 * DAY, 300),
        "mid": ("f", 0o644, NOW - 3 * DAY, 200),
        "small": ("f", 0o644, NOW - DAY, 100),
    })
    host = sb.host_path(top)
    for n, at in (("big", NOW - 30 * DAY), ("mid", NOW - 10 * DAY), ("small", NOW - 20 * DAY)):
        st = os.stat(os.path.join(host, n))
        os.utime(os.path.join(host, n), (at, st.st_mtime))
    # The newest change time, a whole second after the others'.
    made = max(os.stat(os.path.join(host, n)).st_ctime for n in ("big", "small"))
    time.sleep(max(0, int(made) + 1.05 - time.time()))
    os.chmod(os.path.join(host, "mid"), 0o600)
    return top


@pytest.mark.parametrize("args,out", [
    # The sort keys: -S size, -t modification, -u access; -c and -u win
    # over -S and -t.
    (["-S"], "big\nmid\nsmall\n"),
    (["-t"], "small\nbig\nmid\n"),
    (["-St"], "big\nmid\nsmall\n"),     # the later table entry (S) sets the key
    (["-tS"], "big\nmid\nsmall\n"),     # table order, not typed order
    (["-u"], "mid\nsmall\nbig\n"),
    (["-uS"], "mid\nsmall\nbig\n"),
    (["-ut"], "mid\nsmall\nbig\n"),
    (["-ur"], "big\nsmall\nmid\n"),
    (["-Sc"], "mid\n"),                   # newest change time first
    (["-tc"], "mid\n"),
    (["-X"], "big\nmid\nsmall\n"),
    (["-v", "-r"], "small\nmid\nbig\n"),
])
def test_sort_options(sb, sortk, args, out):
    r = ls(sb, args, cwd=sortk)
    assert (r.stdout.decode()[:len(out)], r.stderr, r.status) == (out, b"", 0)
    assert r.stdout.count(b"\n") == 3


@pytest.fixture(scope="module")
def names(sb):
    return tree(sb, "names", {n: ("f", 0o644, NOW - DAY, 0) for n in (
        "a", "b", "c", "dd", "eeeee", "f", "g", "hhhhhhhhh", "i", ".x")})


@pytest.mark.parametrize("args,out", [
    # Columns: widest name (9) + 2, 30 // 11 = 2 columns, 5 rows, down first.
    (["-C", "-w", "30"], "a          f\nb          g\nc          hhhhhhhhh\ndd         i\neeeee\n"),
    (["-Cx", "-w", "30"], "a          b\nc          dd\neeeee      f\ng          hhhhhhhhh\ni\n"),
    # -T 0 -w 20: no gap, 20 // 9 = 2 columns.
    (["-C", "-T", "0", "-w", "20"], "a        f\nb        g\nc        hhhhhhhhh\ndd       i\neeeee\n"),
    (["-C", "-w", "1000", "-T", "1"], "".join(n.ljust(10) for n in "a b c dd eeeee f g hhhhhhhhh".split()) + "i\n"),
    (["-C", "-w", "5"], "a\nb\nc\ndd\neeeee\nf\ng\nhhhhhhhhh\ni\n"),
    # -a in columns, and -x cancelling -a but not -A.
    (["-Ca", "-w", "40"], ".          b          f\n..         c          g\n.x         dd         hhhhhhhhh\na          eeeee      i\n"),
    (["-ax"], "a\nb\nc\ndd\neeeee\nf\ng\nhhhhhhhhh\ni\n"),
    (["-Ax"], ".x\na\nb\nc\ndd\neeeee\nf\ng\nhhhhhhhhh\ni\n"),
    # Style: -1 beats -l beats -C, whatever the order typed.
    (["-1C", "-w", "30"], "a\nb\nc\ndd\neeeee\nf\ng\nhhhhhhhhh\ni\n"),
    (["-C1", "-w", "30"], "a\nb\nc\ndd\neeeee\nf\ng\nhhhhhhhhh\ni\n"),
])
def test_layouts(sb, names, args, out):
    r = ls(sb, args, cwd=names)
    assert (r.stdout.decode(), r.stderr, r.status) == (out, b"", 0)


@pytest.fixture(scope="module")
def letters(sb):
    return tree(sb, "letters", {n: ("f", 0o644, NOW - DAY, 0) for n in "abc"})


WIDEST = "2147483647"


@pytest.mark.parametrize("args,out", [
    # Widths up to the largest int and every tab size: more columns than
    # names is one row holding them all.
    (["-C", "-T", "0", "-w", WIDEST], "abc\n"),
    (["-Cx", "-T", "0", "-w", WIDEST], "abc\n"),
    (["-C", "-T", "1", "-w", WIDEST], "a b c\n"),
    (["-C", "-T", "65535", "-w", WIDEST], ("a" + " " * 65535) + ("b" + " " * 65535) + "c\n"),
    (["-C", "-T", "0", "-w", "2"], "ac\nb\n"),
    (["-Cx", "-T", "0", "-w", "2"], "ab\nc\n"),
    (["-C", "-T", "0", "-w", "3"], "abc\n"),
    (["-C", "-T", "0", "-w", "-" + WIDEST], "a\nb\nc\n"),
    (["-C", "-T", "0", "-w", "-2147483648"], "a\nb\nc\n"),
    (["-Cs", "-T", "65535", "-w", WIDEST], "   0 a" + " " * 65535 + "   0 b" + " " * 65535 + "   0 c\n"),
])
def test_layouts_at_the_limits(sb, letters, args, out):
    r = ls(sb, args, cwd=letters)
    assert (r.stdout.decode(), r.stderr, r.status) == (out, b"", 0)


def test_widest_layout_of_many_names(sb, names):
    r = ls(sb, ["-C", "-T", "0", "-w", WIDEST], cwd=names)
    want = "".join(n.ljust(9) for n in "a b c dd eeeee f g hhhhhhhhh i".split()).rstrip() + "\n"
    assert (r.stdout.decode(), r.stderr, r.status) == (want, b"", 0)


def test_many_names_in_several_folders(sb):
    # Folders of many names, one after another, the larger ones later and
    # the first again at the end, in every layout: each name once, in order.
    top = os.path.join(sb.top, "many")
    host = sb.host_path(top)
    sizes = {"one": 700, "two": 2500, "three": 40}
    for d, n in sizes.items():
        os.makedirs(os.path.join(host, d))
        for i in range(n):
            open(os.path.join(host, d, "%s-%04d-%s" % (d, n - i, "x" * (i % 200))), "w").close()
    order = ["one", "two", "three", "one"]
    ref = sb.run(["/bin/sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", top, "/bin/ls", "-1"] +
                 order, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    r = ls(sb, order, cwd=top)
    assert (r.stdout, r.stderr, r.status) == (ref.stdout, b"", 0)
    for args in (["-C", "-w", "400"], ["-Cx", "-w", "400"], ["-r"], ["-l"]):
        r = ls(sb, args + order, cwd=top)
        assert (r.stderr, r.status) == (b"", 0), args
        got = [w for w in r.stdout.decode().split() if "-" in w and w[0] in "ot"]
        if args == ["-l"]:
            got = [l.split()[-1] for l in r.stdout.decode().splitlines() if l.startswith("-")]
        want = [n for n in ref.stdout.decode().split() if not n.endswith(":")]
        if args == ["-r"]:
            want = [n for d in sorted(order, reverse=True)
                    for n in sorted(os.listdir(os.path.join(host, d)), reverse=True)]
        if args[0] in ("-C", "-Cx"):
            assert sorted(got) == sorted(want) and len(got) == len(want), args
        else:
            assert got == want, args


def test_columns_with_blocks_and_long_inodes(sb, names):
    # -s widens every column by 5; an element longer than its column is
    # followed directly by the next.
    r = ls(sb, ["-Cs", "-w", "40", "a", "b", "c"], cwd=names)
    assert r.stdout == b"   0 a  " b"   0 b  " b"   0 c\n"
    r = ls(sb, ["-Ci", "-T", "0", "-w", "200", "a", "b"], cwd=names)
    host = sb.host_path(names)
    ia, ib = (os.lstat(os.path.join(host, n)).st_ino for n in "ab")
    # Column width 1 + 8: an inode of 7 digits and its blank fill it.
    assert r.stdout.decode() == "%7d a%s%7d b\n" % (ia, " " * max(0, 9 - len("%7d a" % ia)), ib)


def test_columns_on_a_terminal(sb, names):
    # Without a style, a terminal gets columns sized to its width minus 1;
    # a pipe gets one name per line.
    r = ls(sb, [], cwd=names, pty=True, pty_size=(24, 23))
    assert r.output == b"a          f\r\nb          g\r\nc          hhhhhhhhh\r\ndd         i\r\neeeee\r\n"
    r = ls(sb, [], cwd=names, pty=True, pty_size=(24, 22))
    assert r.output.count(b"\r\n") == 9
    r = ls(sb, [], cwd=names)
    assert r.stdout == b"a\nb\nc\ndd\neeeee\nf\ng\nhhhhhhhhh\ni\n"


def test_operands_and_labels(sb, simple):
    r = ls(sb, ["a", "ccc", "bb"], cwd=simple)
    assert (r.stdout, r.status) == (b"a\nbb\n\nccc:\n", 0)
    r = ls(sb, ["ccc", "ccc"], cwd=simple)
    assert r.stdout == b"ccc:\n\nccc:\n"
    r = ls(sb, ["-d", "ccc", "a"], cwd=simple)
    assert r.stdout == b"a\nccc\n"
    # A link to a directory is listed as a file unless -L follows it.
    host = sb.host_path(simple)
    if not os.path.lexists(os.path.join(host, "dlink")):
        os.symlink("ccc", os.path.join(host, "dlink"))
        open(os.path.join(host, "ccc", "inside"), "w").close()
    r = ls(sb, ["dlink"], cwd=simple)
    assert r.stdout == b"dlink\n"
    r = ls(sb, ["-L", "dlink"], cwd=simple)
    assert r.stdout == b"inside\n"
    r = ls(sb, [simple + "/ccc"])
    assert r.stdout == b"inside\n"


def test_errors(sb, simple):
    r = ls(sb, ["nope", "a", "ccc/nope2"], cwd=simple)
    assert r.stdout == b"a\n"
    assert r.stderr == (b"ls: nope: " + strerror(errno.ENOENT) + b"\n" +
                        b"ls: ccc/nope2: " + strerror(errno.ENOENT) + b"\n")
    assert r.status == 1
    # -L on a dangling link: the stat failure is reported, the rest listed.
    r = ls(sb, ["-L", "dang", "a"], cwd=simple)
    assert (r.stdout, r.status) == (b"a\n", 1)
    assert r.stderr == b"ls: dang: " + strerror(errno.ENOENT) + b"\n"
    # An unreadable folder, for a user other than root.
    locked = os.path.join(simple, "locked")
    os.makedirs(sb.host_path(locked), exist_ok=True)
    os.chmod(sb.host_path(locked), 0o700)
    r = sb.run(["ls", locked, simple + "/a"], uid=65534, gid=65534)
    assert r.stdout == (simple + "/a\n\n" + locked + ":\n").encode()
    assert r.stderr == ("ls: %s: " % locked).encode() + strerror(errno.EACCES) + b"\n"
    assert r.status == 1


def test_folder_readable_but_not_searchable(sb):
    # Names come from the folder itself; each status needs search rights.
    top = tree(sb, "rdonly", {"one": ("f", 0o644, NOW, 0), "two": ("f", 0o644, NOW, 0)})
    os.chmod(sb.host_path(top), 0o744)
    r = sb.run(["ls", top], uid=65534, gid=65534)
    assert (r.stdout, r.stderr, r.status) == (b"one\ntwo\n", b"", 0)
    r = sb.run(["ls", "-l", top], uid=65534, gid=65534)
    assert r.stdout == b"" and r.status == 1
    assert sorted(r.stderr.splitlines()) == [("ls: %s/%s: " % (top, n)).encode() + strerror(errno.EACCES)
                                             for n in ("one", "two")]


def test_usage_and_write_error(sb, simple):
    r = ls(sb, ["-Z"])
    assert r.status == 1 and qvkit.usage("ls") + b"[-1AacCdeilnLrSsTtuvwxXk]" in r.stderr
    r = sb.run(["/bin/sh", "-c", 'exec "$0" "$1" >/dev/full', qvkit.applet("ls"), simple])
    assert r.status == 1 and b"ls: standard output: " + strerror(errno.ENOSPC) in r.stderr


def test_listing_on_ext2_image(sb, tmp_path):
    # A real disk file system (loop-mounted ext2), lost+found and all.
    img = qvkit.ext2_image(str(tmp_path / "fs.img"), 1024, {"x": b"12345", "sub": None})
    mnt = os.path.join(sb.top, "ext2")
    sb.mount(img, mnt, "ext2", "loop,ro")
    r = ls(sb, ["-a", mnt])
    assert r.stdout == b".\n..\nlost+found\nsub\nx\n"
    ours = ls(sb, ["-ln", mnt])
    ref = sb.run(["/bin/ls", "-ln", mnt], env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    assert [l.split() for l in ours.stdout.decode().splitlines()] == \
        [l.split() for l in ref.stdout.decode().splitlines()[1:]]
