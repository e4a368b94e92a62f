"""The simulated router: the router image booted on this machine, in
namespaces, with a LAN client and an upstream network.

- the root tree is the router image (qvvm.router_tree: `cmake --install`
  of the build, the image's files beside this driver in router/image, the
  web daemon's stand-in) with a root password made for this run;
- the router is a Sandbox with its own user, PID, mount, IPC, UTS and
  network namespaces; qorvane's init is its process 1, on a pty as its
  console; its LAN port eth0 and WAN port eth1 are veth links to two
  Topology switches, added before init starts;
- upstream (the WAN's switch): Debian's dnsmasq hands out the WAN lease;
  on the LAN's switch a client host takes its address from the router
  with Debian's dhclient.

`python3 router/qvrouter.py [--batch] BUILD_DIR` (what `bash scripts/main`
runs)
boots it, shows what a person wants to see of it, then hands over the
console (or, with --batch or without a terminal, shuts the router down
with its own `reboot`) and takes everything down again.
"""

import argparse
import contextlib
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

# The source tree: this driver lives in its router/ folder.
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAN_PREFIX = "198.18.10."
ROUTER_LAN = LAN_PREFIX + "1"
UPSTREAM = "198.18.20.1"
WAN_POOL = ("198.18.20.100", "198.18.20.150")
CLIENT_MAC = "02:00:c6:12:0a:64"
TOOLS = "/usr/libexec/qvtest"
LEASE_FILE = "/var/wan.lease"
DAZERE_PID = "/var/dazere.pid"
# Letters and digits that cannot be mistaken for one another.
PASSWORD_CHARS = "abcdefghjkmnpqrstuvwxyz23456789"
LEAVE_KEY = b"\x1d"  # Ctrl-]
# What ends a run early: Ctrl-C, SIGTERM, a hang-up.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def password():
    return "".join(secrets.choice(PASSWORD_CHARS) for _ in range(10))


def hashed(pw):
    r = subprocess.run(["mkpasswd", "-m", "sha-512", "--stdin"], input=pw, capture_output=True,
                       text=True, check=True)
    return r.stdout.strip()


class Networks:
    """The router's surroundings, each on a switch of its own (a Topology):
    on the WAN's an upstream host where Debian's dnsmasq hands out the WAN
    lease, on the LAN's a host for Debian's dhclient. A router joins them
    with its eth0 (LAN) and eth1 (WAN). A context manager; leaving it
    removes them with everything that runs there."""

    def __init__(self, timeout=3600):
        import qvkit
        self.kit = qvkit
        self.timeout = timeout

    def __enter__(self):
        kit = self.kit
        self.stack = st = contextlib.ExitStack()
        try:
            self.lan = st.enter_context(kit.Topology())
            self.wan = st.enter_context(kit.Topology())
            isp = self.wan.host("isp", UPSTREAM + "/24", ifname="eth0")
            self.pc = self.lan.host("pc", ifname="eth0", mac=CLIENT_MAC)
            self.upstream = st.enter_context(kit.Sandbox(netns=isp, timeout=self.timeout))
            self.upstream.spawn([
                "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--port=0", "--user=root",
                "--group=root", "--interface=eth0", "--bind-interfaces", "--dhcp-authoritative",
                "--no-ping", "--dhcp-leasefile=/var/run/dnsmasq.leases",
                "--pid-file=/var/run/dnsmasq.pid", "--dhcp-range=%s,%s,255.255.255.0,1h" % WAN_POOL,
                "--dhcp-option=3," + UPSTREAM, "--dhcp-option=6," + UPSTREAM])
            kit.wait_until(lambda: self.upstream.pids("dnsmasq"), 10, what="dnsmasq")
        except BaseException:
            st.close()
            raise
        return self

    def __exit__(self, *exc):
        self.stack.close()
        return False

    def names(self):
        """The network namespaces: LAN switch, LAN host, WAN switch, upstream."""
        return [self.lan.switch, self.lan.hosts[0], self.wan.switch, self.wan.hosts[0]]

    def lan_client(self, conf=None, timeout=90):
        """Debian's dhclient on the LAN host (conf: the text of its
        dhclient.conf), until it has its lease: (address, what it said)."""
        kit = self.kit
        etc = {"resolv.conf": b""}
        if conf is not None:
            etc["dhcp/dhclient.conf"] = conf
        self.client = self.stack.enter_context(kit.Sandbox(
            netns=self.pc, etc=etc, tmpfs=["/run"], hostname="lanhost", timeout=self.timeout))
        r = self.client.run(["/usr/sbin/dhclient", "-1", "-v", "-pf", "/var/run/dhclient.pid",
                             "-lf", "/var/run/dhclient.leases", "eth0"], timeout=timeout)
        text = (r.stdout + r.stderr).decode(errors="replace")
        m = re.search(r"bound to (\S+)", text)
        if r.status != 0 or not m:
            raise RuntimeError("the LAN client got no lease: %r" % r)
        return m.group(1), text

    def ping_router(self):
        """iputils' ping from the LAN host to the router."""
        return self.lan.exec(self.pc, ["/usr/bin/ping", "-c", "3", "-i", "0.2", "-W", "2",
                                       ROUTER_LAN], timeout=30)


class Inside:
    """What is looked at in a running router image, however its programs
    are reached: run(argv, timeout) gives a Result, read(path) the bytes of
    a file (b"" when there is none)."""

    def __init__(self, run, read):
        self.run, self.read = run, read

    def booted(self):
        """Whether the DHCP server runs and the WAN lease is on eth1."""
        return bool(self.read(DAZERE_PID).strip()) and \
            b"\napplied\n" in b"\n" + self.read(LEASE_FILE)

    def ping(self, ip):
        """Our ping from the router."""
        return self.run(["/bin/ping", "-c", "3", ip], timeout=30)

    def lan_leases(self):
        """The rows of the exported lease table, after asking dazere for an
        export as the web daemon does: [(host, mac, ip, expires)]."""
        pid = self.read(DAZERE_PID).strip().decode()
        r = self.run([TOOLS + "/webd_shm", "export", pid], timeout=30)
        rows = []
        for line in r.stdout.decode().splitlines():
            f = line.split()
            if len(f) == 5:
                rows.append((f[1], f[2], f[3], int(f[4])))
        return rows

    def wan_report(self):
        """The client's last lease report as the web daemon got it:
        {field: value}."""
        last = {}
        for line in self.read(LEASE_FILE).decode(errors="replace").splitlines():
            if line.startswith("report "):
                last = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
        return last


class Router(Inside):
    """The router in namespaces of this machine, with its Networks, as a
    context manager; leaving it takes everything down (namespaces, links,
    mounts, the root tree). on_boot(router) runs just before its init
    starts (for a benchmark that watches the boot)."""

    def __init__(self, size=(24, 80), term="linux", timeout=3600, on_boot=None):
        import qvkit
        import qvvm
        super().__init__(self._run, self._read)
        self.on_boot = on_boot
        self.kit, self.vm = qvkit, qvvm
        self.size = size
        self.term = term
        self.timeout = timeout
        self.password = password()

    def __enter__(self):
        self.stack = contextlib.ExitStack()
        try:
            self._start()
        except BaseException:
            self._close()
            raise
        return self

    def __exit__(self, *exc):
        self._close()
        return False

    def _close(self):
        global closing
        # Once the tear-down runs, another Ctrl-C must not cut it short (a
        # namespace or the root tree would stay behind): not in Python, nor
        # in the programs it runs to take things down (a terminal's Ctrl-C
        # reaches them too; ignoring is inherited).
        closing = True
        held = {}
        if threading.current_thread() is threading.main_thread():
            for sig in STOP_SIGNALS:
                held[sig] = signal.signal(sig, signal.SIG_IGN)
        try:
            self.stack.close()
        finally:
            for sig, was in held.items():
                signal.signal(sig, was)

    def _start(self):
        kit, st = self.kit, self.stack
        self.root = tempfile.mkdtemp(prefix="qvrouter-")
        st.callback(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)
        tree = self.vm.router_tree(kit.BUILD, tools=("dhcp/webd_shm", "dhcp/webd_queue"),
                                   network=True)
        tree.file("etc/shadow", ("root:%s:19000:0:99999:7:::\n" % hashed(self.password)).encode(),
                  0o600)
        tree.unpack(self.root)
        self.net = st.enter_context(Networks(self.timeout))
        # The router: its own user namespace as well, so that what it does
        # to the mounts it sees (umount -a -r at shutdown) and to its
        # kernel (reboot, the kernel log) stays its own.
        self.sb = st.enter_context(kit.Sandbox(
            root=self.root, binds=[], userns=True, var=False, console=True, hold=True,
            init=["/sbin/init"], env={"HOME": "/", "TERM": self.term}, hostname="qorvane",
            symlinks={"/dev/log": "/var/log"}, timeout=self.timeout))
        self.sb.console.resize(*self.size)
        self.net.lan.attach(self.sb.pid, "eth0")
        self.net.wan.attach(self.sb.pid, "eth1")
        if self.on_boot:
            self.on_boot(self)
        self.t0 = time.monotonic()
        self.sb.release()

    def _run(self, args, timeout=30):
        return self.sb.run(args, plain=True, timeout=timeout)

    def _read(self, path):
        with contextlib.suppress(OSError):
            return self.sb.read(path)
        return b""

    def reboot(self):
        """`reboot` inside; the console from then on, and how init ended."""
        mark = len(self.sb.console.transcript)
        r = self.run(["/sbin/reboot"])
        end = self.sb.wait(60)
        self.sb.console.settle()
        return r, self.sb.console.transcript[mark:], end


# Set by the interrupt handler: Python drops a KeyboardInterrupt raised
# inside some callbacks (fork handlers, finalizers), so every step checks.
interrupted = False
# Set when the router is being taken down: from then on an interrupt is
# only noted.
closing = False


def on_interrupt(sig, frame):
    global interrupted
    interrupted = True
    if not closing:
        raise KeyboardInterrupt


def section(out, title, text):
    if interrupted:
        raise KeyboardInterrupt
    out.write("\n== %s\n" % title)
    text = text if isinstance(text, str) else text.decode(errors="replace")
    out.write(text.replace("\r\n", "\n").rstrip("\n") + "\n")
    out.flush()


def leases_text(rows):
    lines = ["%-16s %-18s %-16s %s" % ("HOST", "MAC", "ADDRESS", "EXPIRES IN")]
    for host, mac, ip, exp in rows:
        lines.append("%-16s %-18s %-16s %s" % (host, mac, ip, "never" if exp == 0xFFFFFFFF
                                               else "%d s" % exp))
    return "\n".join(lines) if rows else "(no lease in the table)"


def wan_text(rep):
    if rep.get("status") != "0":
        return "(no lease reported)"
    return ("address %s, mask %s, router %s, name servers %s %s, %s routes" %
            (rep["ip"], rep["mask"], rep["router"], rep["dns1"], rep["dns2"], rep["routes"]))


def show(r, out):
    """Everything the person sees after the boot, in order."""
    kit = r.kit
    kit.wait_until(r.booted, kit.WAIT, what="the DHCP server and the WAN lease")
    # A namespace has no kernel log of its own, and the machine's is not
    # the router's to read: klogd is refused and ends (in the real-kernel
    # guests of the system suite it runs).
    section(out, "the router booted (init, rcS in qorvane's sh, syslogd, klogd, dazere, vavuve)",
            "DHCP server running and WAN lease from dnsmasq after %.1f s\n"
            "klogd: no kernel log of its own here (refused, it ends)" % (time.monotonic() - r.t0))
    ip, said = r.net.lan_client()
    section(out, "LAN client (Debian's dhclient on %s)" % CLIENT_MAC,
            "\n".join(l for l in said.splitlines() if l.startswith(("DHCP", "bound"))))
    p = r.net.ping_router()
    section(out, "LAN client pings the router (iputils ping %s)" % ROUTER_LAN, p.stdout)
    if p.returncode != 0:
        raise RuntimeError("the router does not answer the LAN client: %r" % p)
    p = r.ping(ip)
    section(out, "the router pings the LAN client (qorvane ping %s)" % ip, p.stdout + p.stderr)
    if p.status != 0:
        raise RuntimeError("the LAN client does not answer the router: %r" % p)
    rows = kit.wait_until(r.lan_leases, kit.WAIT, what="the client's row in the lease table")
    section(out, "LAN leases (dazere's exported lease table)", leases_text(rows))
    section(out, "WAN lease (vavuve's report to the web daemon)", wan_text(r.wan_report()))
    for title, argv in (("ifconfig", ["/sbin/ifconfig"]), ("route", ["/sbin/route", "-n"]),
                        ("brctl show", ["/sbin/brctl", "show"]), ("ps", ["/bin/ps"]),
                        ("logread", ["/sbin/logread"])):
        res = r.run(argv)
        section(out, title, res.stdout + res.stderr)


def console(r, out):
    """The router's console on this terminal until the router ends or the
    person presses Ctrl-]."""
    out.write("\n== the router's console: log in as root, password %s\n"
              "   `reboot` shuts the router down; Ctrl-] leaves (and stops it)\n\n" % r.password)
    out.flush()
    con = r.sb.console
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    # The console follows this terminal's size.
    signal.signal(signal.SIGWINCH, lambda *_: con.resize(*reversed(os.get_terminal_size())))
    try:
        while r.sb.running() and not interrupted:
            if select.select([fd], [], [], 0)[0]:
                keys = os.read(fd, 1024)
                if not keys or LEAVE_KEY in keys:
                    con.write(keys.split(LEAVE_KEY)[0])
                    break
                con.write(keys)
            got = con.take(wait=0.03)
            if got:
                os.write(sys.stdout.fileno(), got)
        os.write(sys.stdout.fileno(), con.take())
    finally:
        with contextlib.suppress(termios.error):  # a terminal that hung up
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)
    out.write("\n")


def batch_end(r, out):
    res, text, end = r.reboot()
    section(out, "reboot inside the router (exit status %s): the console" % res.status, text)
    if end.timed_out:
        how = "still running a minute after reboot"
    else:
        how = "ended by signal %d" % end.signal if end.signal else "exit status %s" % end.status
    section(out, "the router's init", how)
    if res.status != 0 or end.timed_out:
        raise RuntimeError("the router did not shut down with its reboot")


def main(argv=None):
    global interrupted
    ap = argparse.ArgumentParser(description="Boot the simulated router.")
    ap.add_argument("--batch", action="store_true",
                    help="no console: shut the router down with reboot after the report")
    ap.add_argument("build", help="the build folder (default preset: build/default)")
    a = ap.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("the simulated router needs root (it makes namespaces)")
    build = os.path.abspath(a.build)
    os.environ.update(QV_BIN=build + "/qorvane", QV_LINKS=build + "/links",
                      QV_TOOLS=build + "/tools", QV_BUILD=build, QV_SRC=SRC)
    interactive = not a.batch and sys.stdin.isatty() and sys.stdout.isatty() and \
        not os.environ.get("CI")
    # Ctrl-C ends the run through the same clean-up as everything else; so
    # do a hang-up and SIGTERM.
    for sig in STOP_SIGNALS:
        signal.signal(sig, on_interrupt)
    size = os.get_terminal_size() if interactive else os.terminal_size((24, 80))
    out = sys.stdout
    try:
        with Router(size=(size.lines, size.columns), term=os.environ.get("TERM", "linux")
                    if interactive else "linux",
                    timeout=24 * 3600 if interactive else 300) as r:
            section(out, "the router's world (all of it taken down at the end)",
                    "root tree %s: the router image, its root password made for this run\n"
                    "network namespaces: LAN switch %s and host %s, WAN switch %s and "
                    "upstream %s (dnsmasq)" % ((r.root,) + tuple(r.net.names())))
            try:
                show(r, out)
            except Exception:
                section(out, "the router's console so far", r.sb.console.transcript[-6000:])
                raise
            if interactive:
                console(r, out)
            else:
                batch_end(r, out)
    except KeyboardInterrupt:
        interrupted = True
    # All is taken down: a late Ctrl-C must not end Python's own exit with
    # the default action (the status would not tell how the run went).
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    if interrupted:
        out.write("\ninterrupted: the router is taken down\n")
        return 130
    out.write("\nThe router, its networks and everything they used are gone.\n")
    return 0


if __name__ == "__main__":
    # Nothing is written into the source tree: no bytecode caches of the
    # kit's modules, here nor in the kit's Python programs started below.
    sys.dont_write_bytecode = True
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
    sys.exit(main())
