"""cat and echo, and true/false, through their links."""
import errno
import fcntl
import os
import subprocess

import pytest

import qvkit


def strerror(code):
    return os.strerror(code).encode()


@pytest.fixture
def files(tmp_path):
    (tmp_path / "a").write_bytes(b"AAA\n")
    (tmp_path / "b").write_bytes(b"BBB")
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "big").write_bytes(bytes(range(256)) * 400)
    return tmp_path


@pytest.mark.parametrize("args,stdin,out,err,status", [
    ([], b"in\n", b"in\n", b"", 0),
    (["-"], b"in\n", b"in\n", b"", 0),
    (["{d}/a", "-", "{d}/b"], b"in\n", b"AAA\nin\nBBB", b"", 0),
    (["-u", "{d}/a"], b"", b"AAA\n", b"", 0),
    (["{d}/empty"], b"", b"", b"", 0),
    (["{d}/big"], b"", bytes(range(256)) * 400, b"", 0),
    (["{d}/missing", "{d}/a"], b"", b"AAA\n",
     b"cat: {d}/missing: " + strerror(errno.ENOENT) + b"\n", 1),
    (["{d}"], b"", b"", b"cat: Read Error: " + strerror(errno.EISDIR) + b"\n", 1),
    (["--", "{d}/a"], b"", b"AAA\n", b"", 0),
])
def test_cat(files, args, stdin, out, err, status):
    d = str(files).encode()
    r = qvkit.run(["cat"] + [a.replace("{d}", str(files)) for a in args], stdin=stdin)
    assert (r.stdout, r.stderr, r.status) == (out, err.replace(b"{d}", d), status)


def test_cat_unknown_option():
    r = qvkit.run(["cat", "-z"])
    assert r.status == 1
    assert r.stdout == b""
    usage = qvkit.usage("cat", b"[-u] [FILE]...\n\nConcatenates FILE(s) and prints them to "
                        b"stdout.\n\nOptions:\n\t-u\tignored since unbuffered i/o is always used")
    assert r.stderr.endswith(usage)
    assert b"invalid option" in r.stderr


def test_cat_to_full_device(files):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([qvkit.applet("cat"), str(files / "big"), str(files / "a")],
                           stdout=full, stderr=subprocess.PIPE, env=qvkit.sanitizer_env({}))
    # Each operand's copy fails and is reported once.
    assert p.stderr == (b"cat: Write Error: " + strerror(errno.ENOSPC) + b"\n") * 2
    assert p.returncode == 1


def test_cat_read_failure_mid_stream():
    # A non-blocking empty pipe fails the read after the first data.
    rfd, wfd = os.pipe()
    try:
        os.write(wfd, b"first")
        fl = fcntl.fcntl(rfd, fcntl.F_GETFL)
        fcntl.fcntl(rfd, fcntl.F_SETFL, fl | os.O_NONBLOCK)
        p = subprocess.run([qvkit.applet("cat")], stdin=rfd, capture_output=True, timeout=20,
                           env=qvkit.sanitizer_env({}))
    finally:
        os.close(rfd)
        os.close(wfd)
    assert p.stdout == b"first"
    assert p.stderr == b"cat: Read Error: " + strerror(errno.EAGAIN) + b"\n"
    assert p.returncode == 1


def test_cat_passes_terminal_input_on_at_once():
    # Each line typed on a terminal comes back before the next is typed.
    pt = qvkit.Pty()
    p = subprocess.Popen([qvkit.applet("cat")], stdin=pt.slave, stdout=subprocess.PIPE,
                         env=qvkit.sanitizer_env({}))
    try:
        for line in (b"one\n", b"two\n"):
            pt.write(line)
            assert p.stdout.read1(100) == line
        pt.write(b"\x04")
        assert p.wait(20) == 0
    finally:
        p.kill()
        p.wait()
        pt.close()


@pytest.mark.parametrize("args,out", [
    ([], b"\n"),
    (["a", "b"], b"a b\n"),
    (["-n", "x"], b"-n x\n"),
    (["-e", "x"], b"-e x\n"),
    (["a\\cb", "z"], b"a"),
    (["\\101"], b"\\101\n"),
    (["\\0101"], b"A\n"),
    (["\\t|\\n|\\\\"], b"\t|\n|\\\n"),
    (["\\a\\b\\f\\r\\v"], b"\a\b\f\r\v\n"),
    (["\\x41\\x4a\\xg"], b"AJ\\xg\n"),
    (["\\0", "\\08"], b"\0 \x008\n"),
    (["\\0777"], b"?7\n"),
    (["end\\"], b"end\\\n"),
    (["\\q"], b"\\q\n"),
    (["  spaced  ", ""], b"  spaced   \n"),
])
def test_echo(args, out):
    r = qvkit.run(["echo"] + args)
    assert (r.stdout, r.stderr, r.status) == (out, b"", 0)


@pytest.mark.parametrize("size", [1, 4096, 4097, 8193])
def test_echo_failing_output(size):
    # Also when the failing write happened while the buffer filled and the
    # final flush has nothing left to write.
    text = "x" * (size - 1)
    r = qvkit.run(["/bin/sh", "-c", 'exec "$0" "$1" >/dev/full', qvkit.applet("echo"), text])
    assert r.status == 1


@pytest.mark.parametrize("name,status", [("true", 0), ("false", 1)])
@pytest.mark.parametrize("args", [[], ["-x", "y"]])
def test_true_false(name, status, args):
    r = qvkit.run([name] + args)
    assert (r.stdout, r.stderr, r.status) == (b"", b"", status)
