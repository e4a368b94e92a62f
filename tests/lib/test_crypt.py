"""The build's password hash gives the same text as this machine's C
library for the same password and salt, method by method: the MIPS build
links its own cross-built libcrypt, and a log-in with a hash that
mkpasswd made here must succeed on the router."""
import subprocess

import qvkit

# mkpasswd method, salt (for its -S), password.
CASES = [
    ("sha-512", "saltsaltsalt", "secret"),
    ("sha-512", "rounds=1000$x0123456789", "p\u00e4ss w\u00f6rd"),
    ("sha-256", "abcdefgh", "secret"),
    ("md5", "saltsalt", "secret"),
    ("yescrypt", "", "secret"),
    ("bcrypt", "", "longer secret with blanks"),
    ("descrypt", "ab", "secret"),
]


def host_hash(method, salt, password):
    args = ["mkpasswd", "-m", method, "--stdin"] + (["-S", salt] if salt else [])
    return subprocess.run(args, input=password.encode(), capture_output=True,
                          check=True).stdout.decode().strip()


def test_same_hash_as_this_machine():
    want = [host_hash(*c) for c in CASES]
    args = []
    for (_, _, password), h in zip(CASES, want):
        # The whole hash as setting: the same salt and parameters again.
        args += [password, h]
    r = qvkit.run([qvkit.tool("lib/crypt")] + args)
    assert r.status == 0, r
    assert r.stdout.decode().splitlines() == want


def test_failure_never_matches():
    """An unusable setting gives the library's failure text, never a hash
    that could equal a stored field."""
    r = qvkit.run([qvkit.tool("lib/crypt"), "secret", "x", "secret", "*0", "secret", "$9$x$"])
    assert r.status == 0, r
    for line in r.stdout.decode().splitlines():
        assert line == "(null)" or line.startswith("*"), r.stdout
