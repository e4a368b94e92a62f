"""Fixtures for the console log-in tests: the accounts table, the /etc
files built from it (password hashes made with the machine's own tools)
and sandboxes with a private /dev (ptys of its own devpts) that use them."""
import contextlib
import functools
import os
import re
import shutil
import subprocess
import tempfile
import threading

import qvkit

HOSTNAME = "qvrouter"
DOMAIN = "qv.test"
# The emulator does not answer every terminal query of the programs it runs.
NATIVE = qvkit.ARCH != "mips"
# The MIPS build's own libcrypt has the strong and the glibc methods only
# (scripts/libxcrypt/build-mips); of what this machine's offers, these
# weak ones never match there.
NOT_ON_TARGET = () if NATIVE else ("sunmd5", "bsdicrypt", "nt")


def shell_argv0(path):
    """argv[0] that a login shell at path reports."""
    return "-" + os.path.basename(path)


def mkpasswd(method, password):
    r = subprocess.run(["mkpasswd", "-m", method, password], capture_output=True, text=True,
                       check=True)
    return r.stdout.strip()


@functools.lru_cache(None)
def methods():
    """Every hash method the machine's C library offers, as mkpasswd lists
    them."""
    r = subprocess.run(["mkpasswd", "-m", "help"], capture_output=True, text=True)
    out = []
    for line in r.stdout.splitlines()[1:]:
        w = line.split()
        if w:
            out.append(w[0])
    assert out, r
    return tuple(out)


@functools.lru_cache(None)
def algorithm_hashes():
    """[(account, password, hash)]: one per mkpasswd method, and the ones
    openssl makes as well (another tool's encoding of the same formats)."""
    out = []
    for m in methods():
        pw = "pw-" + m
        out.append(("h_" + m.replace("-", "_"), pw, mkpasswd(m, pw)))
    assert all(m in methods() for m in NOT_ON_TARGET), methods()
    if shutil.which("openssl"):
        for flag in ("-1", "-5", "-6"):
            pw = "ossl" + flag
            r = subprocess.run(["openssl", "passwd", flag, pw], capture_output=True, text=True)
            if r.returncode == 0:
                out.append(("o" + flag[1:], pw, r.stdout.strip()))
    return tuple(out)


LONG = "a" * 31  # the longest name login accepts


class Account:
    def __init__(self, name, uid, password=None, field="x", shadow=True, home=True,
                 shell=None, groups=()):
        self.name, self.uid, self.gid = name, uid, uid
        self.password = password  # clear text for the tests, or None
        self.field = field        # passwd password field ("x": look in shadow)
        self.shadow = shadow      # True: hash of password; str: that text; None: no line
        self.home = home
        self.shell = shell
        self.groups = groups


ACCOUNTS = [
    Account("root", 0, "rootpw", groups=("wheel",)),
    Account("alice", 1001, "alicepw", groups=("staff", "extra")),
    Account("bob", 1002, "bobpw", field="HASH", shadow=None),       # hash in passwd itself
    Account("nopass", 1003, None, field="", shadow=None),           # no password at all
    Account("locked", 1004, "lockedpw", field="!HASH", shadow=None),
    Account("slocked", 1005, "slockedpw", shadow="!HASH"),          # locked in shadow
    Account("sstar", 1006, "sstarpw", shadow="*"),
    Account("noshadow", 1007, "x", shadow=None),                    # "x" and no shadow line
    Account("nohome", 1008, "nohomepw", home=False),
    Account("defshell", 1009, None, field="", shadow=None, shell=""),
    Account(LONG, 1010, "longpw"),
    Account("badshell", 1011, None, field="", shadow=None, shell="/nonexistent-qv/sh"),
]
GROUPS = {"wheel": 10, "staff": 1100, "extra": 1101}


class Fixture:
    """Home folders and /etc texts for the accounts table."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qvlogin-")
        os.chmod(self.dir, 0o755)
        self.shell = qvkit.tool("report_shell")
        self.stub = qvkit.tool("login_stub")
        accounts = list(ACCOUNTS)
        for i, (name, pw, h) in enumerate(algorithm_hashes()):
            a = Account(name, 2000 + i, pw, shadow=h)
            accounts.append(a)
        self.accounts = {a.name: a for a in accounts}
        passwd, shadow, group = [], [], []
        for a in accounts:
            home = os.path.join(self.dir, a.name)
            if a.home:
                os.mkdir(home, 0o700)
                os.chown(home, a.uid, a.gid)
            else:
                home = "/nonexistent-qv"
            a.home_path = home
            digest = mkpasswd("sha512crypt", a.password) if a.password is not None else ""
            field = a.field.replace("HASH", digest)
            shell = self.shell if a.shell is None else a.shell
            passwd.append("%s:%s:%d:%d:%s user:%s:%s" % (a.name, field, a.uid, a.gid, a.name, home, shell))
            if a.shadow is not None:
                text = digest if a.shadow is True else a.shadow.replace("HASH", digest)
                shadow.append("%s:%s:19000:0:99999:7:::" % (a.name, text))
            group.append("%s:x:%d:" % (a.name, a.gid))
        for g, gid in GROUPS.items():
            members = [a.name for a in accounts if g in a.groups]
            group.append("%s:x:%d:%s" % (g, gid, ",".join(members)))
        self.etc = {
            "passwd": ("\n".join(passwd) + "\n").encode(),
            "shadow": ("\n".join(shadow) + "\n").encode(),
            "group": ("\n".join(group) + "\n").encode(),
            "nsswitch.conf": b"passwd: files\ngroup: files\nshadow: files\nhosts: files\n",
            "motd": b"Message of the day\n",
            "issue": b"Welcome to \\n\n",
        }

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


_fixture = None
_fixture_lock = threading.Lock()


def fixture():
    global _fixture
    with _fixture_lock:
        if _fixture is None:
            _fixture = Fixture()
    return _fixture


# Files whose absence means something to login or getty: absent unless a
# test writes them, whatever the machine's own /etc holds.
ABSENT = ("securetty", "nologin")


@contextlib.contextmanager
def sandbox(etc=None, omit=(), **kw):
    """A sandbox with the fixture's /etc (plus/over `etc`, less `omit`), a
    private /dev and the fixed host and domain name."""
    files = dict(fixture().etc)
    files.update(etc or {})
    for k in omit:
        files.pop(k, None)
    with qvkit.Sandbox(etc=files, dev=True, hostname=kw.pop("hostname", HOSTNAME),
                       domainname=DOMAIN, **kw) as sb:
        for k in set(ABSENT + tuple(omit)) - set(files):
            if sb.exists("/etc/" + k):
                os.unlink(sb.host_path("/etc/" + k))
        yield sb


def report(text):
    """The key=value lines a report shell printed, as a dict (argv, ids,
    cwd, tty owner), and its environment as a second dict."""
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    m = re.search(r"REPORT-BEGIN\r?\n(.*?)REPORT-END", text, re.S)
    assert m, "no report in %r" % text
    info, env = {}, {}
    for line in m.group(1).replace("\r", "").splitlines():
        if line.startswith("env "):
            k, _, v = line[4:].partition("=")
            env[k] = v
        else:
            for part in line.split(" "):
                k, _, v = part.partition("=")
                info[k] = v
    return info, env


def _cleanup():
    if _fixture is not None:
        _fixture.close()


import atexit  # noqa: E402

atexit.register(_cleanup)
