"""chmod and rm on real trees in temporary folders."""
import errno
import os
import select
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

import qvkit

NOBODY = 65534


def strerror(code):
    return os.strerror(code).encode()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def tree():
    """A folder anyone may enter: d/{f, x (0755), sub/g}, outside/secret,
    d/link -> outside, d/flink -> outside/secret."""
    top = tempfile.mkdtemp(prefix="qvtree-")
    os.chmod(top, 0o755)
    d = os.path.join(top, "d")
    os.makedirs(os.path.join(d, "sub"))
    os.makedirs(os.path.join(top, "outside"))
    for p, m in (("d/f", 0o644), ("d/x", 0o755), ("d/sub/g", 0o600), ("outside/secret", 0o600)):
        path = os.path.join(top, p)
        with open(path, "w") as f:
            f.write(p)
        os.chmod(path, m)
    os.chmod(os.path.join(top, "outside"), 0o700)
    os.symlink(os.path.join(top, "outside"), os.path.join(d, "link"))
    os.symlink(os.path.join(top, "outside", "secret"), os.path.join(d, "flink"))
    yield top
    shutil.rmtree(top, ignore_errors=True)


def run_in(top, args, **kw):
    return qvkit.run(args, cwd=top, **kw)


# ---- chmod ------------------------------------------------------------------

@pytest.mark.parametrize("args,changes", [
    (["644", "d/x"], {"d/x": 0o644}),
    (["-x", "d/x"], {"d/x": 0o644}),
    (["--", "-x", "d/x"], {"d/x": 0o644}),
    (["u+s,g=u", "d/f"], {"d/f": 0o4664}),
    (["go-r", "d/f", "d/x"], {"d/f": 0o600, "d/x": 0o711}),
    (["o+w", "d"], {"d": 0o757}),
    # A link named as an operand is followed.
    (["600", "d/flink"], {"outside/secret": 0o600}),
    (["g+r", "d/flink"], {"outside/secret": 0o640}),
])
def test_chmod_modes(tree, args, changes):
    before = {p: mode(os.path.join(tree, p)) for p in ("d", "d/f", "d/x", "d/sub/g", "outside/secret")}
    r = run_in(tree, ["chmod"] + args)
    assert (r.stdout, r.stderr, r.status) == (b"", b"", 0)
    for p, m in before.items():
        assert mode(os.path.join(tree, p)) == changes.get(p, m), p


@pytest.mark.parametrize("flag", ["-R", "-RR"])
def test_chmod_recursive_leaves_link_targets(tree, flag):
    r = run_in(tree, ["chmod", flag, "u+w,o+w", "d"])
    assert (r.stdout, r.stderr, r.status) == (b"", b"", 0)
    assert mode(os.path.join(tree, "d")) == 0o757
    assert mode(os.path.join(tree, "d/sub")) == 0o757
    assert mode(os.path.join(tree, "d/sub/g")) == 0o602
    assert mode(os.path.join(tree, "d/x")) == 0o757
    # Links met inside the tree are not followed out of it.
    assert mode(os.path.join(tree, "outside")) == 0o700
    assert mode(os.path.join(tree, "outside/secret")) == 0o600


def test_chmod_recursive_link_operand_is_followed(tree):
    # The operand's target changes; the walk does not go through the link.
    r = run_in(tree, ["chmod", "-R", "g+r", "d/link"])
    assert (r.stderr, r.status) == (b"", 0)
    assert mode(os.path.join(tree, "outside")) == 0o740
    assert mode(os.path.join(tree, "outside/secret")) == 0o600


def test_chmod_uses_umask_without_who(tree):
    r = run_in(tree, ["/bin/sh", "-c", 'umask 027; exec "$0" "$@"', qvkit.applet("chmod"), "+w", "d/f"])
    assert r.status == 0, r
    assert mode(os.path.join(tree, "d/f")) == 0o644  # group/other masked out
    r = run_in(tree, ["/bin/sh", "-c", 'umask 027; exec "$0" "$@"', qvkit.applet("chmod"), "a+w", "d/f"])
    assert mode(os.path.join(tree, "d/f")) == 0o666


CHMOD_USAGE = qvkit.usage("chmod", b"[-R] MODE[,MODE]... FILE...\n\nEach MODE is one or more of "
                          b"the letters ugoa, one of the\nsymbols +-= and one or more of the "
                          b"letters rwxst.\n\nOptions:\n\t-R\tChanges files and directories "
                          b"recursively.")


@pytest.mark.parametrize("args,err,status", [
    (["644", "-x"], CHMOD_USAGE, 1),
    (["-Rx", "644", "d/f"], CHMOD_USAGE, 1),
    (["644"], CHMOD_USAGE, 1),
    ([], CHMOD_USAGE, 1),
    (["999", "d/f"], b"chmod: invalid mode: 999\n", 1),
    (["u+q", "d/f"], b"chmod: invalid mode: u+q\n", 1),
    (["644", "missing", "d/f"], b"chmod: missing: " + strerror(errno.ENOENT) + b"\n", 1),
])
def test_chmod_errors(tree, args, err, status):
    r = run_in(tree, ["chmod"] + args)
    assert (r.stdout, r.stderr, r.status) == (b"", err, status)
    if args[:1] == ["644"] and "d/f" in args:
        assert mode(os.path.join(tree, "d/f")) == 0o644  # later operands still done


def test_chmod_not_owner(tree):
    qvkit.require_root()
    r = run_in(tree, ["chmod", "777", "d/f"], uid=NOBODY, gid=NOBODY)
    assert (r.stderr, r.status) == (b"chmod: d/f: " + strerror(errno.EPERM) + b"\n", 1)


# ---- rm ---------------------------------------------------------------------

RM_USAGE = qvkit.usage("rm", b"[OPTION]... FILE...\n\nRemove (unlink) the FILE(s).  You may use "
                       b"'--' to\nindicate that all following arguments are non-options.\n\n"
                       b"Options:\n\t-i\t\talways prompt before removing each destination\n"
                       b"\t-f\t\tremove existing destinations, never prompt\n"
                       b"\t-r or -R\tremove the contents of directories recursively")


@pytest.mark.parametrize("args,stdin,err,status,gone,kept", [
    (["d/f"], b"", b"", 0, ["d/f"], ["d/x"]),
    (["d/f", "missing", "d/x"], b"", b"rm: cannot remove `missing': " + strerror(errno.ENOENT) + b"\n",
     1, ["d/f", "d/x"], []),
    (["-f", "missing", "d/f"], b"", b"", 0, ["d/f"], []),
    (["-f"], b"", b"", 0, [], ["d"]),
    ([], b"", RM_USAGE, 1, [], ["d"]),
    (["-z", "d/f"], b"", None, 1, [], ["d/f"]),
    (["d"], b"", b"rm: d: is a directory\n", 1, [], ["d/f"]),
    (["-r", "d/"], b"", b"", 0, ["d"], ["outside/secret"]),
    (["-R", "d"], b"", b"", 0, ["d"], ["outside/secret"]),
    (["d/link", "d/flink"], b"", b"", 0, ["d/link", "d/flink"], ["outside/secret"]),
    (["-r", "./.."], b"", b"rm: cannot remove `.' or `..'\n", 1, [], ["d"]),
    (["-r", "d/.", "d/f"], b"", b"rm: cannot remove `.' or `..'\n", 1, ["d/f"], ["d/x"]),
    (["-r", "d/sub/..//"], b"", b"rm: cannot remove `.' or `..'\n", 1, [], ["d/sub"]),
    (["--", "d/f"], b"", b"", 0, ["d/f"], []),
    # Questions: the first non-blank character of the answer line decides.
    (["-i", "d/f"], b"y\n", b"rm: remove `d/f'? ", 0, ["d/f"], []),
    (["-i", "d/f"], b"  Y and more\n", b"rm: remove `d/f'? ", 0, ["d/f"], []),
    (["-i", "d/f"], b"n\n", b"rm: remove `d/f'? ", 0, [], ["d/f"]),
    (["-i", "d/f"], b"\n", b"rm: remove `d/f'? ", 0, [], ["d/f"]),
    (["-i", "d/f"], b"", b"rm: remove `d/f'? ", 0, [], ["d/f"]),
    (["-i", "d/f", "d/x"], b"n\ny\n", b"rm: remove `d/f'? rm: remove `d/x'? ", 0, ["d/x"], ["d/f"]),
    (["-fi", "d/f"], b"n\n", b"rm: remove `d/f'? ", 0, [], ["d/f"]),
    (["-if", "d/f"], b"n\n", b"", 0, ["d/f"], []),
    (["-ri", "d/sub"], b"y\ny\ny\n",
     b"rm: descend into directory `d/sub'? rm: remove `d/sub/g'? rm: remove directory `d/sub'? ",
     0, ["d/sub"], ["d/f"]),
    (["-ri", "d/sub"], b"n\n", b"rm: descend into directory `d/sub'? ", 0, [], ["d/sub/g"]),
    (["-ri", "d/sub"], b"y\nn\ny\n",
     b"rm: descend into directory `d/sub'? rm: remove `d/sub/g'? rm: remove directory `d/sub'? "
     b"rm: unable to remove `d/sub': " + strerror(errno.ENOTEMPTY) + b"\n", 1, [], ["d/sub/g"]),
    (["-ri", "d/sub"], b"y\ny\nn\n",
     b"rm: descend into directory `d/sub'? rm: remove `d/sub/g'? rm: remove directory `d/sub'? ",
     0, ["d/sub/g"], ["d/sub"]),
])
def test_rm(tree, args, stdin, err, status, gone, kept):
    r = run_in(tree, ["rm"] + args, stdin=stdin)
    assert r.stdout == b""
    if err is None:
        assert r.stderr.endswith(RM_USAGE)
    else:
        assert r.stderr == err
    assert r.status == status
    for p in gone:
        assert not os.path.lexists(os.path.join(tree, p)), p
    for p in kept:
        assert os.path.lexists(os.path.join(tree, p)), p


@pytest.fixture
def nobody_tree(tree):
    qvkit.require_root()
    for root, dirs, files in os.walk(tree):
        for n in dirs + files + [""]:
            os.lchown(os.path.join(root, n), NOBODY, NOBODY)
    os.chmod(os.path.join(tree, "d/f"), 0o444)
    os.chmod(os.path.join(tree, "d/sub"), 0o555)
    return tree


def test_rm_asks_for_unwritable_on_a_terminal(nobody_tree):
    r = run_in(nobody_tree, ["rm", "d/f"], uid=NOBODY, gid=NOBODY, pty=True, stdin=b"n\n")
    assert r.status == 0
    assert b"rm: remove `d/f'? " in r.output
    assert os.path.exists(os.path.join(nobody_tree, "d/f"))
    # Links are never asked about; not on a terminal no question at all.
    r = run_in(nobody_tree, ["rm", "d/f", "d/link"], uid=NOBODY, gid=NOBODY)
    assert (r.stderr, r.status) == (b"", 0)
    assert not os.path.lexists(os.path.join(nobody_tree, "d/f"))


def test_rm_recursive_unwritable_directory(nobody_tree):
    r = run_in(nobody_tree, ["rm", "-r", "d/sub"], uid=NOBODY, gid=NOBODY, pty=True, stdin=b"y\n")
    assert b"rm: descend into directory `d/sub'? " in r.output
    assert b"rm: unable to remove `d/sub/g': " + strerror(errno.EACCES) in r.output
    assert r.status == 1
    r = run_in(nobody_tree, ["rm", "-rf", "d/sub"], uid=NOBODY, gid=NOBODY, pty=True)
    assert b"descend" not in r.output


def read_until(stream, text, timeout=30):
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(text):
        left = deadline - time.monotonic()
        assert left > 0, data
        if select.select([stream], [], [], left)[0]:
            chunk = os.read(stream.fileno(), 1)
            assert chunk, data
            data += chunk
    return data


def test_rm_directory_swapped_for_a_link_is_not_followed(tree):
    # While rm waits at the question, the directory becomes a link to a
    # folder outside the tree; rm must not empty that folder.
    p = subprocess.Popen([qvkit.applet("rm"), "-ri", "d"], cwd=tree, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=qvkit.sanitizer_env({}))
    try:
        read_until(p.stderr, b"rm: descend into directory `d'? ")
        p.stdin.write(b"y\n")
        p.stdin.flush()
        seen = b""
        while b"descend into directory `d/sub'? " not in seen:
            seen += read_until(p.stderr, b"? ")
            if seen.endswith(b"remove `d/f'? ") or seen.endswith(b"remove `d/x'? ") \
                    or seen.endswith(b"remove `d/link'? ") or seen.endswith(b"remove `d/flink'? "):
                p.stdin.write(b"n\n")
                p.stdin.flush()
        os.rename(os.path.join(tree, "d/sub"), os.path.join(tree, "sub.moved"))
        os.symlink(os.path.join(tree, "outside"), os.path.join(tree, "d/sub"))
        p.stdin.write(b"y\n" + b"n\n" * 8)
        p.stdin.close()
        rest = p.stderr.read()
        assert p.wait(20) == 1
    finally:
        p.kill()
        p.wait()
    assert b"rm: unable to open `d/sub': " in rest
    assert os.path.exists(os.path.join(tree, "outside/secret"))
