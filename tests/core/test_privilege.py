"""The privilege policy, seen from copies of the executable run by an
unprivileged user: set-user-id root, set-user-id and set-group-id to an
ordinary user (where the plain setuid/setgid calls would leave the saved
ids behind), and a plain one."""
import os
import shutil
import tempfile

import pytest

import qvkit
from kit_named import run_as

NOBODY = 65534
OWNER = 4242431

# owner and mode of each copy
COPIES = {
    "setuid-root": (0, 0o4755),
    "setid-user": (OWNER, 0o6755),
    "plain": (0, 0o755),
}

STATUS = ["cat", "/proc/self/status"]

# copy, argv (its first word is argv[0]), what must hold:
#   ids: real, effective, saved and file-system ids are all the caller's;
#   result: (stdout, stderr, status) exactly; status; stderr_starts;
#   stderr_lacks
CASES = [
    pytest.param("setuid-root", STATUS, dict(status=0, ids=True), id="drop-by-name"),
    pytest.param("setuid-root", ["qorvane"] + STATUS, dict(status=0, ids=True), id="drop-multi-call"),
    pytest.param("setuid-root", ["tool"] + STATUS, dict(status=0, ids=True), id="drop-unknown-name"),
    pytest.param("setid-user", STATUS, dict(status=0, ids=True), id="drop-saved-ids-by-name"),
    pytest.param("setid-user", ["qorvane"] + STATUS, dict(status=0, ids=True),
                 id="drop-saved-ids-multi-call"),
    pytest.param("plain", ["login"],
                 dict(result=(b"", b"login: This applet requires root priviledges!\n", 1)),
                 id="login-needs-root"),
    # --help comes before the policy.
    pytest.param("plain", ["login", "--help"],
                 dict(status=1, stderr_starts=qvkit.usage("login") +
                      b"[OPTION]... [username] [ENV=VAR ...]\n"),
                 id="login-help-before-the-policy"),
    # Proves the set-user-id copy really starts with effective user id 0
    # (so the drops above are real).
    pytest.param("setuid-root", ["login"], dict(stderr_lacks=b"requires root priviledges", timeout=10),
                 id="setuid-copy-passes-the-root-check"),
]


@pytest.fixture(scope="module")
def copies():
    qvkit.require_root()
    made = {}
    for name, (owner, mode) in COPIES.items():
        d = tempfile.mkdtemp(prefix="qvsuid-")
        os.chmod(d, 0o755)
        path = os.path.join(d, "qorvane")
        shutil.copy(qvkit.BIN, path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        made[name] = path
    yield made
    for path in made.values():
        shutil.rmtree(os.path.dirname(path))


def ids(status_text, key):
    for line in status_text.decode().splitlines():
        if line.startswith(key + ":"):
            return [int(x) for x in line.split()[1:]]
    raise AssertionError("no %s line" % key)


@pytest.mark.parametrize("copy,argv,want", CASES)
def test_privilege_policy(copies, copy, argv, want):
    r = run_as(argv[0], argv[1:], target=copies[copy], uid=NOBODY, gid=NOBODY,
               timeout=want.get("timeout", 20))
    if "result" in want:
        assert (r.stdout, r.stderr, r.status) == want["result"]
    if "status" in want:
        assert r.status == want["status"], r
    if want.get("ids"):
        assert ids(r.stdout, "Uid") == [NOBODY] * 4
        assert ids(r.stdout, "Gid") == [NOBODY] * 4
    if "stderr_starts" in want:
        assert r.stderr.startswith(want["stderr_starts"])
    if "stderr_lacks" in want:
        assert want["stderr_lacks"] not in r.stderr
