"""test and [ through their links: file operators on a fixture tree in a
private tmpfs, checked against coreutils' test for every operator both
define the same way; the messages and statuses of errors exactly."""
import os
import socket
import stat

import pytest

import qvkit

NOBODY = 65534


@pytest.fixture(scope="module")
def sb():
    with qvkit.Sandbox(timeout=300) as box:
        top = os.path.join(box.dir, "t")
        box.mount("tmpfs", top, "tmpfs", "mode=755")
        h = box.host_path(top)
        for name, mode in (("file", 0o644), ("empty", 0o600), ("exe", 0o755), ("suid", 0o4755),
                           ("sgid", 0o2711), ("noexec", 0o644), ("other_x", 0o601),
                           ("nobody_rw", 0o600), ("group_r", 0o040)):
            with open(os.path.join(h, name), "wb") as f:
                f.write(b"" if name == "empty" else b"data")
            os.chmod(os.path.join(h, name), mode)
        os.chown(os.path.join(h, "nobody_rw"), NOBODY, NOBODY)
        os.chown(os.path.join(h, "group_r"), 0, NOBODY)
        os.mkdir(os.path.join(h, "dir"))
        os.mkdir(os.path.join(h, "sticky"))
        os.chmod(os.path.join(h, "sticky"), 0o1777)
        os.symlink("file", os.path.join(h, "link"))
        os.symlink("missing", os.path.join(h, "dangling"))
        os.link(os.path.join(h, "file"), os.path.join(h, "hard"))
        os.mkfifo(os.path.join(h, "fifo"))
        os.mknod(os.path.join(h, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(os.path.join(h, "blk"), 0o660 | stat.S_IFBLK, os.makedev(7, 0))
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.path.join(h, "sock"))
        s.close()
        os.utime(os.path.join(h, "empty"), (1000, 1000))
        os.utime(os.path.join(h, "exe"), (2000, 2000))
        box.top = top
        yield box


def run(sb, args, name="test", **kw):
    return sb.run([name] + [a.replace("@", sb.top + "/") for a in args], **kw)


def coreutils(sb, args, **kw):
    return sb.run(["/usr/bin/test"] + [a.replace("@", sb.top + "/") for a in args], **kw)


UNARY = ["-e", "-f", "-d", "-c", "-b", "-p", "-S", "-h", "-L", "-s", "-u", "-g", "-k", "-O", "-G",
         "-r", "-w", "-x"]
PATHS = ["@file", "@empty", "@exe", "@suid", "@sgid", "@noexec", "@other_x", "@nobody_rw",
         "@group_r", "@dir", "@sticky", "@link", "@dangling", "@fifo", "@null", "@blk", "@sock",
         "@missing", "", "@file/x"]


@pytest.mark.parametrize("uid", [None, NOBODY])
def test_file_operators_match_coreutils(sb, uid):
    # One shell run per user: every operator on every fixture path, ours
    # and coreutils' status side by side. Root reads and writes anything
    # but executes only what has an execute bit.
    script = 'for op in %s; do for p in %s; do "$1" "$op" "$p"; a=$?; /usr/bin/test "$op" "$p"; ' \
             'echo "$op $p $a $?"; done; done' % (
                 " ".join(UNARY), " ".join("'%s'" % p.replace("@", sb.top + "/") for p in PATHS))
    # 720 programs: under the MIPS emulation on a busy machine that is
    # about 20 s, the default time-out.
    r = sb.run(["/bin/sh", "-c", script, "sh", qvkit.applet("test")],
               uid=uid, gid=None if uid is None else NOBODY, timeout=120)
    assert r.status == 0, r
    lines = r.stdout.decode().splitlines()
    assert len(lines) == len(UNARY) * len(PATHS)
    differ = [l for l in lines if l.split()[-2:] != l.split()[-1:] * 2]
    assert differ == []
    # The fixture really has both answers for each operator.
    for op in UNARY:
        answers = {l.split()[-1] for l in lines if l.split()[0] == op}
        assert answers == {"0", "1"}, op


@pytest.mark.parametrize("args", [
    ["@file", "-nt", "@empty"], ["@empty", "-nt", "@file"], ["@empty", "-ot", "@exe"],
    ["@exe", "-ot", "@empty"], ["@file", "-ef", "@hard"], ["@file", "-ef", "@link"],
    ["@file", "-ef", "@exe"], ["@missing", "-ef", "@missing"], ["@missing", "-nt", "@file"],
    ["@file", "-ot", "@missing"], ["!", "@file", "-ef", "@hard"],
    ["abc", "=", "abc"], ["abc", "!=", "abc"],
    ["-n", "=", "-n"], ["(", "a", ")"], ["!", "a", "=", "b"], ["!", "-f"], ["-f"], [""], [],
    ["!", ""], ["!", "x"], ["0", "-eq", "0"],
    ["-5", "-lt", "3"], ["2147483647", "-gt", "-2147483648"], ["7", "-ge", "7"], ["7", "-le", "6"],
    ["1", "-ne", "1"], ["a", "-a", "b", "-o", ""], ["", "-o", "", "-o", "x"],
    ["-z", ""], ["-z", "x"], ["-n", ""], ["-n", "x"], ["-t", "0"], ["-d", "@dir", "-a", "-f", "@file"],
    ["!", "-d", "@file", "-o", "-e", "@missing"],
])
def test_expressions_match_coreutils(sb, args):
    ours, ref = run(sb, args), coreutils(sb, args)
    assert (ours.stdout, ours.stderr) == (b"", b"")
    assert ours.status == ref.status, args


@pytest.mark.parametrize("args,status", [
    # Where coreutils differs or lacks the operator: string order with < and
    # >, an empty text is the number 0, blanks around a number are allowed.
    (["a", "<", "b"], 0),
    (["b", "<", "a"], 1),
    (["b", ">", "a"], 0),
    (["B", ">", "a"], 1),
    (["", "-eq", "0"], 0),
    ([" 12 ", "-eq", "12"], 0),
    (["-d", ""], 1),
    (["-t", "99"], 1),
])
def test_where_coreutils_differs(sb, args, status):
    r = run(sb, args)
    assert (r.stdout, r.stderr, r.status) == (b"", b"", status)


@pytest.mark.parametrize("args,err", [
    (["1x", "-eq", "1"], b"1x: bad number"),
    (["99999999999", "-eq", "1"], b"99999999999: out of range"),
    (["2147483648", "-gt", "0"], b"2147483648: out of range"),
    (["1", "-eq", "2", "-a", "x", "-lt", "3"], b"x: bad number"),
    (["(", "a"], b"closing paren expected"),
    (["-d", "-a", "x"], b"x: unknown operand"),
    (["a", "b"], b"b: unknown operand"),
    (["x", "-a", "-f"], b"-f: argument expected"),
    (["x", "=", "y", "-o"], b"argument expected"),
])
def test_errors(sb, args, err):
    r = run(sb, args)
    assert (r.stdout, r.stderr, r.status) == (b"", b"test: " + err + b"\n", 1)


@pytest.mark.parametrize("args,out,status", [
    (["]"], b"", 1),
    (["a", "]"], b"", 0),
    (["a", "=", "a", "]"], b"", 0),
    (["!", "a", "]"], b"", 1),
    (["-f", "@file", "]"], b"", 0),
    ([], b"[: missing ]\n", 1),
    (["a"], b"[: missing ]\n", 1),
    (["a", "]", "b"], b"[: missing ]\n", 1),
    (["a", "b", "]"], b"[: b: unknown operand\n", 1),
])
def test_bracket(sb, args, out, status):
    r = run(sb, args, name="[")
    assert (r.stdout, r.stderr, r.status) == (b"", out, status)


def test_groups_and_the_terminal(sb):
    # Group bits count for a member through the supplementary list.
    r = sb.run(["/usr/bin/setpriv", "--reuid", str(NOBODY), "--regid", "100",
                "--groups", "%d" % NOBODY, qvkit.applet("test"), "-r", sb.top + "/group_r"])
    assert r.status == 0, r
    r = sb.run(["/usr/bin/setpriv", "--reuid", str(NOBODY), "--regid", "100", "--clear-groups",
                qvkit.applet("test"), "-r", sb.top + "/group_r"])
    assert r.status == 1, r
    r = sb.run(["test", "-t", "0"], pty=True)
    assert (r.output, r.status) == (b"", 0)


DEEP = b"test: expression nested too deeply\n"


@pytest.mark.parametrize("args,out,status", [
    # Far past any stack: an error like any other malformed expression.
    (["("] * 40000 + ["a"] + [")"] * 40000, DEEP, 1),
    (["!"] * 100000 + ["a"], DEEP, 1),
    (["!", "("] * 20000 + ["a"] + [")"] * 20000, DEEP, 1),
    # A deep but reasonable nesting still gives its answer.
    (["("] * 500 + ["a"] + [")"] * 500, b"", 0),
    (["!"] * 500 + ["a"], b"", 0),
    (["!"] * 501 + ["a"], b"", 1),
    (["!"] * 499 + ["", "-o", "("] + ["("] * 400 + ["", "=", "x"] + [")"] * 401, b"", 0),
    # Chains of -a and -o nest nothing, however long.
    (["a", "-a"] * 80000 + ["a"], b"", 0),
    (["", "-o"] * 80000 + ["a"], b"", 0),
    (["a", "-a"] * 80000 + [""], b"", 1),
    (["a", "-a"] * 80000 + ["1", "-eq", "x"], b"test: x: bad number\n", 1),
])
def test_deep_expressions(sb, args, out, status):
    r = run(sb, args)
    assert (r.stdout, r.stderr, r.status) == (b"", out, status), (len(args), r)
