"""The router on a real kernel with a serial console: init's choice of that
console, a log-in through the line, the kernel's own log in logread and
the console level, ctrl-alt-del from the keyboard running the ctrlaltdel
entries (also a second one while the system goes down), a real reboot and
a halt.

One guest for the file; the checks run in order and each leaves the guest
running, but the last (halt)."""
import re
import secrets
import subprocess
import time

import pytest

import qvkit
import qvvm

PASSWORD = secrets.token_hex(6)
REPORT = qvvm.GUEST_TOOLS + "/report_shell"
BANNER = b"init started:  " + qvkit.VERSION


def hashed(method):
    # Through standard input: a command line is there for all to read.
    return subprocess.run(["mkpasswd", "-m", method, "--stdin"], input=PASSWORD,
                          capture_output=True, text=True, check=True).stdout.strip()


def accounts():
    """root's password as yescrypt, mkpasswd's default (the router guest's
    root has a SHA-512 hash); probe needs none."""
    return {
        "/etc/passwd": "root:x:0:0:root:/root:%s\nprobe:x:1000:1000:probe:/tmp:%s\n" % (
            REPORT, REPORT),
        "/etc/group": "root:x:0:\nprobe:x:1000:\n",
        "/etc/shadow": ("root:%s:19000:0:99999:7:::\nprobe::19000:0:99999:7:::\n" %
                        hashed("yescrypt"), 0o600),
    }


# Before the image's own ctrlaltdel entry (/sbin/reboot): entries of a kind
# run in the order of the table.
CAD_MARK = b"qvtest: the ctrlaltdel entry ran"
CAD_LINE = b"::ctrlaltdel:/bin/echo " + CAD_MARK + b"\n"


@pytest.fixture(scope="module")
def guest():
    qvkit.require_root()
    img = qvvm.Image(files=accounts(), inittab_extra=b"::once:%s/guest_agent report /tmp/console\n"
                     % qvvm.GUEST_TOOLS.encode())
    img.inittab = CAD_LINE + img.default_inittab()
    with qvvm.Guest(img) as g:
        g.ready()
        yield g


def report(text):
    """key=value lines of the report shell, between its markers."""
    body = text.split(b"REPORT-BEGIN", 1)[1].split(b"REPORT-END", 1)[0]
    out = {}
    for line in body.decode().replace("\r", "").splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out.setdefault(k, v)
    return out


def written(a, path):
    """A file a "once" entry writes, as soon as it is there: such entries
    run beside the agent, not before it."""
    return qvkit.wait_until(lambda: a.read(path) if a.run(["cat", path]).stdout else b"",
                            timeout=60, what=path)


def stop_daemons(a, names):
    """Ends the named daemons the image's start-up script started, so a
    test can start its own."""
    def running():
        rows = a.ok(["ps"]).decode().splitlines()[1:]
        return [int(r.split()[0]) for r in rows
                if r.split()[4:5] and r.split()[4].rsplit("/", 1)[-1] in names]
    for pid in running():
        a.kill("TERM", pid)
    qvkit.wait_until(lambda: not running(), timeout=30, what="%s gone" % ", ".join(names))


def test_init_takes_the_serial_line_as_console(guest):
    assert BANNER in guest.console.all
    got = written(guest.agent, "/tmp/console").decode().splitlines()
    assert got[0] == "tty=/dev/ttyS0"
    env = sorted(x[4:] for x in got[1:])
    assert env == ["HOME=/", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "SHELL=/bin/sh",
                   "TERM=vt102", "USER=root"]


def log_in(g, name, password=None):
    g.console.expect(b"login: ", 60)
    g.console.write(name + "\r")
    if password is not None:
        g.console.expect(b"Password: ")
        g.console.write(password + "\r")


def test_log_in_through_the_serial_line(guest):
    g = guest
    log_in(g, "probe")
    r = report(g.console.expect(b"REPORT-END"))
    assert r["argv0"] == "-report_shell"
    assert (r["uid"], r["gid"]) == ("1000 euid=1000", "1000 egid=1000")
    assert r["cwd"] == "/tmp"
    # getty comes back for the next log-in; a wrong password is refused,
    # the right one logs in.
    log_in(g, "root", "wrong" + PASSWORD)
    g.console.expect(b"Login incorrect")
    log_in(g, "root", PASSWORD)
    r = report(g.console.expect(b"REPORT-END"))
    assert (r["argv0"], r["uid"]) == ("-report_shell", "0 euid=0")
    assert r["cwd"] == "/root"


def printk_level(a):
    return a.read("/proc/sys/kernel/printk").split()[0]


def logread(a):
    return a.ok(["logread"])


def test_klogd_reads_the_kernel_log_and_sets_the_console_level(guest):
    a = guest.agent
    # "quiet" on the kernel's command line leaves the console level at 4.
    assert printk_level(a) == b"4"
    # The image's start-up script runs "syslogd -C" and klogd: the kernel's
    # boot messages, read from its log buffer (the 16 KiB ring keeps the
    # last of them), are in the ring.
    boot = re.compile(rb"kern\.info kernel: (\[ *[0-9.]+\] )?Run /sbin/init as init process")
    qvkit.wait_until(lambda: boot.search(logread(a)), timeout=30, what="boot messages in logread")
    # No program of the image runs with an executable stack: the kernel
    # would say so once, when init starts.
    assert b"started with executable stack" not in logread(a)
    # From here on the kernel's log goes through a klogd of this test. The
    # console level is one that neither the kernel nor a klogd would pick
    # on its own, so that a klogd setting any level shows.
    stop_daemons(a, ("klogd",))
    a.put("/proc/sys/kernel/printk", b"6\n")
    assert printk_level(a) == b"6"
    pid = a.spawn(["klogd", "-n"])
    a.put("/dev/kmsg", b"<3>qvtest: first record\n")
    pat = re.compile(rb"user\.err kernel: (\[ *[0-9.]+\] )?qvtest: first record")
    qvkit.wait_until(lambda: pat.search(logread(a)), timeout=30, what="kmsg record in logread")
    assert printk_level(a) == b"6", "klogd without -c changed the console level"
    a.kill("TERM", pid)
    qvkit.wait_until(lambda: b"kern.notice kernel: Kernel log daemon exiting." in logread(a),
                     timeout=30, what="klogd's last record")
    assert printk_level(a) == b"6"

    r = a.run(["klogd", "-c", "9"])
    assert r.status == 1 and qvkit.usage("klogd") + b"[-c n] [-n]" in r.stderr, r
    assert printk_level(a) == b"6"
    # The daemon as the router starts it (detached), with a console level.
    r = a.run(["klogd", "-c", "7"])
    assert r.status == 0, r
    qvkit.wait_until(lambda: printk_level(a) == b"7", timeout=30, what="console level 7")
    a.put("/dev/kmsg", b"<4>qvtest: second record\n")
    pat = re.compile(rb"user\.warn kernel: (\[ *[0-9.]+\] )?qvtest: second record")
    qvkit.wait_until(lambda: pat.search(logread(a)), timeout=30, what="second kmsg record")
    # At level 7 the console shows a warning.
    guest.console.expect(b"qvtest: second record", 30)


SHUTDOWN = [b"The system is going down NOW !!", b"Sending SIGTERM to all processes.",
            b"Sending SIGKILL to all processes."]


def expect_in_order(line, texts, timeout=60):
    got = b""
    for t in texts:
        got += line.expect(t, timeout)
    return got


def test_ctrl_alt_del_runs_the_ctrlaltdel_entry(guest):
    g = guest
    g.console.drain()
    g.monitor("sendkey ctrl-alt-delete")
    # The entries run in turn: the marker on the console, then
    # /sbin/reboot: the whole shutdown, then the kernel restarts the
    # machine and the image boots again.
    expect_in_order(g.console, [CAD_MARK] + SHUTDOWN + [
        b"Please stand by while rebooting the system.", b"reboot: Restarting system", BANNER], 120)
    g.ready()


def test_second_ctrl_alt_del_during_shutdown_reboots_at_once(guest):
    g = guest
    g.console.drain()
    g.monitor("sendkey ctrl-alt-delete")
    expect_in_order(g.console, [CAD_MARK, SHUTDOWN[0]], 120)
    g.monitor("sendkey ctrl-alt-delete")
    got = g.console.expect(b"reboot: Restarting system", 60)
    assert b"Please stand by" not in got, got
    g.console.expect(BANNER, 120)
    g.ready()


def test_reboot_restarts_the_machine(guest):
    g = guest
    g.console.drain()
    t0 = time.monotonic()
    r = g.agent.run(["reboot", "-d", "1"])
    assert r.status == 0 and r.stdout == r.stderr == b"", r
    g.console.expect(SHUTDOWN[0], 60)
    assert time.monotonic() - t0 >= 1
    expect_in_order(g.console, SHUTDOWN[1:] + [
        b"Please stand by while rebooting the system.", b"reboot: Restarting system", BANNER], 120)
    g.ready()


def test_halt_stops_the_machine(guest):
    g = guest
    g.console.drain()
    g.agent.kill("USR1", 1)
    expect_in_order(g.console, SHUTDOWN + [
        b"The system is halted. Press Reset or turn off power", b"reboot: System halted"], 60)
    # Halted, not powered off: the emulator runs on, nothing answers.
    assert g.wait_end(3) is None
    with pytest.raises(AssertionError):
        g.agent.wait_ready(3)
