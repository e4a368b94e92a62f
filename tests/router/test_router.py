"""The simulated router of `bash scripts/main` (router/qvrouter.py), run
in batch mode as CI runs it: every step it shows is checked, the shutdown
by the router's own reboot, and that nothing of it is left on the machine
afterwards, also when it is interrupted half-way."""
import contextlib
import ipaddress
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import qvkit
import qvrouter

DRIVER = os.path.join(qvkit.SRC, "router", "qvrouter.py")
CLIENT_MAC = "02:00:c6:12:0a:64"
WAN_POOL = (ipaddress.ip_address("198.18.20.100"), ipaddress.ip_address("198.18.20.150"))
SHUTDOWN = ["The system is going down NOW !!", "Sending SIGTERM to all processes.",
            "Sending SIGKILL to all processes.", "Please stand by while rebooting the system."]
IPC_KEYS = ("0x0000002f", "0x0000003f", "0x414e4547")

pytestmark = pytest.mark.skipif(
    qvkit.ARCH == "mips", reason="qemu-user does not pass the bridge requests on; the MIPS "
    "build boots the same router in the MIPS guest of the system suite (vm_router)")


def start(tmp):
    """The driver in a session of its own (a terminal's Ctrl-C reaches its
    whole process group), its temporary files under tmp, started as
    scripts/main starts it (no word against bytecode caches)."""
    qvkit.require_root()
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return subprocess.Popen([qvkit.PYTHON, DRIVER, "--batch", qvkit.BUILD], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, start_new_session=True)


def bytecode():
    """{path: mtime} of the bytecode caches in the folders the driver
    imports from: a run must write none of them into the tree."""
    found = {}
    for top in (os.path.join(qvkit.SRC, "router"), qvkit.KIT):
        for d, _, files in os.walk(top):
            for f in files:
                if f.endswith(".pyc"):
                    p = os.path.join(d, f)
                    with contextlib.suppress(OSError):
                        found[p] = os.stat(p).st_mtime_ns
    return found


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="qvrtest-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def sections(text):
    """[(title, body)] of the driver's "== title" sections."""
    out = []
    for part in text.split("\n== ")[1:]:
        title, _, body = part.partition("\n")
        out.append((title, body.rstrip("\n")))
    return out


def host_ipc_keys():
    r = subprocess.run(["ipcs"], capture_output=True, text=True, check=True).stdout
    return {k for k in IPC_KEYS if k in r}


def world(body):
    """The network namespaces and the root tree the run names."""
    root = re.search(r"root tree (\S+):", body).group(1)
    names = re.findall(r"(?:switch|host|upstream) (\w+)", body)
    assert len(names) == 4, body
    return names, root


def assert_gone(names, root, tmp):
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    assert not set(names) & set(netns), netns
    with open("/proc/self/mounts") as f:
        mounts = f.read()
    assert not [n for n in names if "/run/netns/" + n + " " in mounts]
    assert root not in mounts and not os.path.exists(root)
    # No process of the run is left (they all had the root tree or one of
    # the namespaces).
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/root" % pid).startswith(root):
                left.append(pid)
        except OSError:
            pass
    assert not left
    # Nor any of the run's temporary files (sandboxes, topologies, stages).
    assert not os.listdir(tmp), os.listdir(tmp)


def test_batch_run_shows_every_step_and_leaves_nothing(tmp):
    keys_before = host_ipc_keys()
    caches = bytecode()
    p = start(tmp)
    out, _ = p.communicate(timeout=240)
    text = out.decode(errors="replace")
    assert p.returncode == 0, text
    s = sections(text)
    titles = [t for t, _ in s]
    assert titles == [
        "the router's world (all of it taken down at the end)",
        "the router booted (init, rcS in qorvane's sh, syslogd, klogd, dazere, vavuve)",
        "LAN client (Debian's dhclient on %s)" % CLIENT_MAC,
        "LAN client pings the router (iputils ping 198.18.10.1)",
        titles[4], "LAN leases (dazere's exported lease table)",
        "WAN lease (vavuve's report to the web daemon)", "ifconfig", "route", "brctl show", "ps",
        "logread", "reboot inside the router (exit status 0): the console", "the router's init"], text
    body = dict(s)
    names, root = world(s[0][1])

    assert re.fullmatch(r"DHCP server running and WAN lease from dnsmasq after [0-9.]+ s"
                        r"\nklogd: no kernel log of its own here \(refused, it ends\)", s[1][1]), s[1]

    # The LAN client's lease, from the router's pool.
    lan = s[2][1]
    ip = re.search(r"^bound to (198\.18\.10\.(\d+)) -- renewal in \d+ seconds\.$", lan, re.M)
    assert ip and 100 <= int(ip.group(2)) <= 199, lan
    ip = ip.group(1)
    assert "DHCPOFFER of %s from 198.18.10.1" % ip in lan and "DHCPACK of %s from 198.18.10.1" % ip in lan

    # Pings both ways: iputils' to the router, ours back.
    assert "3 packets transmitted, 3 received, 0% packet loss" in s[3][1], s[3]
    assert titles[4] == "the router pings the LAN client (qorvane ping %s)" % ip
    lines = s[4][1].splitlines()
    assert lines[0] == "PING %s (%s): 56 data bytes" % (ip, ip), lines
    assert [re.sub(r"time=[0-9.]+ ms", "time", l) for l in lines[1:4]] == [
        "64 bytes from %s: icmp_seq=%d ttl=64 time" % (ip, n) for n in range(3)], lines
    assert "3 packets transmitted, 3 packets received, 0% packet loss" in lines, lines

    # The lease table as the web daemon reads it: the client's row.
    rows = body["LAN leases (dazere's exported lease table)"].splitlines()
    assert rows[0].split() == ["HOST", "MAC", "ADDRESS", "EXPIRES", "IN"] and len(rows) == 2, rows
    host, mac, addr, exp, unit = rows[1].split()
    assert (host, mac, addr, unit) == ("lanhost", CLIENT_MAC, ip, "s") and 86000 < int(exp) <= 86400

    wan = re.fullmatch(r"address (\S+), mask 255\.255\.255\.0, router 198\.18\.20\.1, name servers "
                       r"198\.18\.20\.1 0\.0\.0\.0, 0 routes",
                       body["WAN lease (vavuve's report to the web daemon)"])
    assert wan and WAN_POOL[0] <= ipaddress.ip_address(wan.group(1)) <= WAN_POOL[1], body
    wan_ip = wan.group(1)

    # The interfaces: the bridge with the LAN address over eth0, the WAN
    # lease on eth1 (put there by the web daemon's stand-in).
    ifs = {b.split()[0]: b for b in body["ifconfig"].split("\n\n")}
    assert sorted(ifs) == ["br0", "eth0", "eth1", "lo"], ifs
    assert "inet addr:198.18.10.1  Bcast:198.18.10.255  Mask:255.255.255.0" in ifs["br0"]
    assert "inet addr:%s  Bcast:198.18.20.255  Mask:255.255.255.0" % wan_ip in ifs["eth1"]
    assert "inet addr" not in ifs["eth0"]
    assert all(" UP " in b for b in ifs.values()), ifs
    br_mac = re.search(r"HWaddr (\S+)", ifs["br0"]).group(1)

    routes = {tuple(l.split()[:4]) + (l.split()[-1],) for l in body["route"].splitlines()[2:]}
    assert routes == {("0.0.0.0", "198.18.20.1", "0.0.0.0", "UG", "eth1"),
                      ("198.18.10.0", "0.0.0.0", "255.255.255.0", "U", "br0"),
                      ("198.18.20.0", "0.0.0.0", "255.255.255.0", "U", "eth1")}, body["route"]

    assert body["brctl show"].splitlines() == [
        "bridge name\tbridge id\t\tSTP enabled\tinterfaces",
        "br0\t\t8000.%s\tno\t\teth0" % br_mac.replace(":", "").lower()], body["brctl show"]

    ps = sorted(" ".join(l.split()[4:]) for l in body["ps"].splitlines()[1:])
    assert ps == sorted(["init", "syslogd -C", "/usr/libexec/qvtest/webd_queue --serve eth1 /var/wan.",
                         "dazere /etc/dazere.conf", "/sbin/getty -L - 115200", "/bin/ps"] +
                        ["vavuve -i eth1 -H qorvane -p /var/vavuve.pid"] * 2), body["ps"]
    assert body["ps"].splitlines()[1].split()[:2] == ["1", "root"]

    log = body["logread"]
    for want in ["kern.notice kernel: klogd started: Qorvane v1.01 (2012.11.01-11:18+0000)",
                 "kern.err kernel: klogd: Error return from sys_sycall: 1 - Operation not permitted.",
                 "daemon.info init: ^MStarting pid ",
                 "kern.notice <25>DHCPS:Recv DISCOVER from %s" % CLIENT_MAC.upper(),
                 "kern.notice <25>DHCPS:Send ACK to %s" % ip,
                 "kern.notice <25>DHCPC Recv ACK from server c6121401 with ip %s lease time 3600" %
                 ipaddress.ip_address(wan_ip).packed.hex()]:
        assert want in log, (want, log)

    # The router's own reboot: init's shutdown sequence on its console,
    # then the kernel ends the PID namespace (a restart: SIGHUP).
    con = body["reboot inside the router (exit status 0): the console"].splitlines()
    at = [con.index(m) for m in SHUTDOWN]
    assert at == sorted(at), con
    # The shutdown entry (umount -a -r) found the machine's mounts out of
    # its reach.
    assert "Couldn't umount /dev/console on devpts: Operation not permitted" in con, con
    assert body["the router's init"] == ("ended by signal 1\n\n"
                                         "The router, its networks and everything they used are gone.")
    assert_gone(names, root, tmp)
    assert host_ipc_keys() <= keys_before
    assert bytecode() == caches


class Unwilling:
    """A router whose reboot does not end it, or is refused."""

    def __init__(self, reboot_status, init_end):
        self.ends = reboot_status, init_end

    def reboot(self):
        return qvkit.Result(b"", b"", None, self.ends[0]), "", self.ends[1]


@pytest.mark.parametrize("reboot_status, init_end", [
    (0, qvkit.Result(None, None, None, None, timed_out=True)),
    (1, qvkit.Result(None, None, None, None, timed_out=True)),
], ids=["init-runs-on", "reboot-refused"])
def test_batch_end_fails_when_the_router_does_not_shut_down(reboot_status, init_end):
    with pytest.raises(RuntimeError, match="did not shut down"):
        qvrouter.batch_end(Unwilling(reboot_status, init_end), open(os.devnull, "w"))


@pytest.mark.parametrize("presses", [1, 40], ids=["once", "held-down"])
def test_interrupted_run_leaves_nothing(tmp, presses):
    p = start(tmp)
    seen = b""
    watchdog = threading.Timer(180, p.kill)
    watchdog.start()
    try:
        # Once the LAN client has its lease, as a person pressing Ctrl-C
        # (once, or again and again while the router is taken down): the
        # terminal signals the whole process group.
        while b"\n== LAN client pings" not in seen:
            line = p.stdout.readline()
            assert line, seen
            seen += line
        rest = []
        reader = threading.Thread(target=lambda: rest.append(p.stdout.read()))
        reader.start()
        for _ in range(presses):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGINT)
            time.sleep(0.05)
        reader.join(60)
        p.wait(60)
    finally:
        watchdog.cancel()
        if p.poll() is None:
            p.kill()
            p.wait()
    text = (seen + b"".join(rest)).decode(errors="replace")
    assert p.returncode == 130, text
    assert text.endswith("\ninterrupted: the router is taken down\n"), text
    assert_gone(*world(sections(text)[0][1]), tmp)


def test_console_log_in_as_root_and_leave(tmp):
    """On a terminal: the console after the report, a log-in as root with
    the password shown, a command in our shell, then Ctrl-] leaves; the
    terminal gets its settings back and nothing is left."""
    qvkit.require_root()
    caches = bytecode()
    term = qvkit.Pty(30, 100)
    before = term.tcgetattr()
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TERM": "vt102", "TMPDIR": tmp}
    with qvkit.session([qvkit.PYTHON, DRIVER, qvkit.BUILD], pty=term, env=env) as s:
        head = s.expect(re.compile(rb"log in as root, password (\w+)\r\n"), 180)
        pw = re.search(rb"password (\w+)\r\n", head).group(1)
        s.expect(b"qorvane login: ")
        s.write(b"root\r")
        s.expect(b"Password: ")
        s.write(pw + b"\r")
        s.expect(b"# ")
        s.write(b"echo logged in as $USER in $HOME\r")
        s.expect(b"logged in as root in /root\r\n# ")
        s.write(b"\x1d")
        assert s.wait(60) == 0, s.transcript
        text = s.transcript.decode(errors="replace").replace("\r\n", "\n")
        assert term.tcgetattr() == before
    assert text.endswith("\nThe router, its networks and everything they used are gone.\n"), text
    assert_gone(*world(sections(text)[0][1]), tmp)
    assert bytecode() == caches
