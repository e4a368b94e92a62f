"""The privilege policy, seen from a set-user-id root copy of the
executable run by an unprivileged user."""
import os
import shutil
import tempfile

import pytest

import qvkit
from kit_named import run_as

NOBODY = 65534
OWNER = 4242431


def make_copy(owner, mode):
    d = tempfile.mkdtemp(prefix="qvsuid-")
    os.chmod(d, 0o755)
    path = os.path.join(d, "qorvane")
    shutil.copy(qvkit.BIN, path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


@pytest.fixture(scope="module")
def setuid_copy():
    qvkit.require_root()
    path = make_copy(0, 0o4755)
    yield path
    shutil.rmtree(os.path.dirname(path))


@pytest.fixture(scope="module")
def setid_user_copy():
    """Set-user-id and set-group-id to an ordinary user: there the plain
    setuid/setgid calls would leave the saved ids behind."""
    qvkit.require_root()
    path = make_copy(OWNER, 0o6755)
    yield path
    shutil.rmtree(os.path.dirname(path))


def ids(status_text, key):
    for line in status_text.decode().splitlines():
        if line.startswith(key + ":"):
            return [int(x) for x in line.split()[1:]]
    raise AssertionError("no %s line" % key)


@pytest.mark.parametrize("argv", [["cat", "/proc/self/status"],
                                  ["qorvane", "cat", "/proc/self/status"],
                                  ["tool", "cat", "/proc/self/status"]])
def test_dropping_applet_runs_with_real_ids(setuid_copy, argv):
    r = run_as(argv[0], argv[1:], target=setuid_copy, uid=NOBODY, gid=NOBODY)
    assert r.status == 0, r
    # Real, effective, saved and file-system ids are all the caller's.
    assert ids(r.stdout, "Uid") == [NOBODY] * 4
    assert ids(r.stdout, "Gid") == [NOBODY] * 4


@pytest.mark.parametrize("argv", [["cat", "/proc/self/status"],
                                  ["qorvane", "cat", "/proc/self/status"]])
def test_dropping_applet_loses_saved_ids_too(setid_user_copy, argv):
    r = run_as(argv[0], argv[1:], target=setid_user_copy, uid=NOBODY, gid=NOBODY)
    assert r.status == 0, r
    assert ids(r.stdout, "Uid") == [NOBODY] * 4
    assert ids(r.stdout, "Gid") == [NOBODY] * 4


def test_login_needs_root(setuid_copy):
    plain = os.path.join(os.path.dirname(setuid_copy), "plain")
    shutil.copy(qvkit.BIN, plain)
    os.chmod(plain, 0o755)
    r = run_as("login", [], target=plain, uid=NOBODY, gid=NOBODY)
    assert (r.stdout, r.stderr, r.status) == (
        b"", b"login: This applet requires root priviledges!\n", 1)
    # --help comes before the policy.
    r = run_as("login", ["--help"], target=plain, uid=NOBODY, gid=NOBODY)
    assert r.status == 1
    assert r.stderr.startswith(qvkit.usage("login") + b"[OPTION]... [username] [ENV=VAR ...]\n")


def test_setuid_copy_passes_the_root_check(setuid_copy):
    # Proves the copy really starts with effective user id 0 (so the drop
    # above is real).
    r = run_as("login", [], target=setuid_copy, uid=NOBODY, gid=NOBODY, timeout=10)
    assert b"requires root priviledges" not in r.stderr
