"""The router image as the real system of a guest: the kernel's process 1
runs the start-up of the simulated router (scripts/main) on real network
cards, eth0 the LAN port on the bridge served by dazere, eth1 the WAN port
where vavuve takes its lease from Debian's dnsmasq upstream; Debian's
dhclient on a LAN host gets its address from the guest, and each pings the
other. Then a log-in as root into the real shell on the serial console.

One guest for the file, on the two networks of qvrouter.Networks."""
import re
import secrets
import subprocess
import time

import pytest

import qvkit
import qvrouter
import qvvm

MACS = ("52:54:00:0a:00:01", "52:54:00:14:00:01")
PASSWORD = secrets.token_hex(6)


def shadow():
    # SHA-512 here; the console guest's root has a yescrypt hash.
    pw = subprocess.run(["mkpasswd", "-m", "sha-512", "--stdin"], input=PASSWORD,
                        capture_output=True, text=True, check=True).stdout.strip()
    return ("root:%s:19000:0:99999:7:::\n" % pw, 0o600)


@pytest.fixture(scope="module")
def router():
    qvkit.require_root()
    with qvrouter.Networks(timeout=900) as net:
        img = qvvm.Image(network=True, files={"/etc/shadow": shadow()})
        with qvvm.Guest(img, nics=[(net.lan, MACS[0]), (net.wan, MACS[1])]) as g:
            g.ready()
            a = g.agent

            def read(path):
                r = a.run(["cat", path])
                return r.stdout if r.status == 0 else b""
            inside = qvrouter.Inside(lambda argv, timeout=30: a.run(argv, timeout=timeout), read)
            qvkit.wait_until(inside.booted, 120, interval=0.5,
                             what="the DHCP server and the WAN lease in the guest")
            yield g, net, inside


@pytest.fixture(scope="module")
def guest(router):
    return router[0]


def test_lan_host_gets_its_address_from_the_guest(router):
    g, net, inside = router
    ip, said = net.lan_client()
    assert re.fullmatch(r"198\.18\.10\.1\d\d", ip), said
    assert "DHCPOFFER of %s from %s" % (ip, qvrouter.ROUTER_LAN) in said
    p = net.ping_router()
    assert p.returncode == 0 and b" 0% packet loss" in p.stdout, p
    r = inside.ping(ip)
    assert r.status == 0 and b"3 packets transmitted, 3 packets received, 0% packet loss" in r.stdout, r
    rows = qvkit.wait_until(inside.lan_leases, 30, what="the client's row in the lease table")
    assert [(h, m, i) for h, m, i, _ in rows] == [("lanhost", qvrouter.CLIENT_MAC, ip)], rows
    # The WAN lease, as the web daemon's stand-in put it on eth1.
    rep = inside.wan_report()
    lo, hi = (tuple(map(int, x.split("."))) for x in qvrouter.WAN_POOL)
    assert rep["status"] == "0" and lo <= tuple(map(int, rep["ip"].split("."))) <= hi, rep
    assert rep["router"] == qvrouter.UPSTREAM
    route = g.agent.ok(["route", "-n"]).decode()
    assert re.search(r"^0\.0\.0\.0 +%s +0\.0\.0\.0 +UG .* eth1$" % re.escape(qvrouter.UPSTREAM),
                     route, re.M), route
    show = g.agent.ok(["brctl", "show"]).decode().splitlines()
    assert re.fullmatch(r"br0\t\t8000\.[0-9a-f]{12}\tno\t\teth0", show[1]), show
    ps = g.agent.ok(["ps"]).decode()
    for daemon in ("syslogd -C", "klogd", "dazere /etc/dazere.conf", "vavuve -i eth1"):
        assert daemon in ps, ps


def test_leases_across_the_end_of_a_32_bit_time(router):
    """The clock set to the last seconds a 32-bit time_t holds (19 Jan 2038
    03:14:07 UTC), so the LAN lease ends past them: the server counts lease
    ends in seconds since boot, which setting the date does not move, so
    the exported lease keeps its remaining time as the clock runs past;
    there a new LAN lease is as long as any, and the WAN client renews and
    reports its lease (the report holds no time)."""
    g, net, inside = router
    a = g.agent

    def lan_row():
        rows = [r for r in inside.lan_leases() if r[0] == "lanhost"]
        assert len(rows) == 1, rows
        return rows[0]
    before = lan_row()
    r = a.run(["date", "-u", "-s", "2038.01.19-03:14:00"])
    assert r.status == 0 and r.stdout == b"Tue Jan 19 03:14:00 UTC 2038\n", r
    qvkit.wait_until(lambda: int(a.ok(["date", "+%s"])) >= 2147483649, timeout=60,
                     what="the guest's clock past 2^31 s")
    after = lan_row()
    assert after[:3] == before[:3] and before[3] - 120 <= after[3] <= before[3], (before, after)
    # A whole exchange past that second: the LAN host gives its lease
    # back and takes one anew.
    c = net.client
    r = c.run(["/usr/sbin/dhclient", "-r", "-pf", "/var/run/dhclient.pid",
               "-lf", "/var/run/dhclient.leases", "eth0"], timeout=60)
    assert r.status == 0, r
    r = c.run(["/usr/sbin/dhclient", "-1", "-v", "-pf", "/var/run/dhclient.pid",
               "-lf", "/var/run/dhclient.leases", "eth0"], timeout=90)
    said = (r.stdout + r.stderr).decode(errors="replace")
    assert r.status == 0 and "bound to %s" % before[2] in said, said
    new = lan_row()
    assert new[2] == before[2] and 86400 - 120 <= new[3] <= 86400, new
    # The WAN client, told to renew by the web daemon, reports again.
    def reports():
        return (b"\n" + inside.read(qvrouter.LEASE_FILE)).count(b"\nreport ")
    n = reports()
    r = a.run([qvrouter.TOOLS + "/webd_queue"], stdin=b"cmd 1\nquit\n")
    assert r.status == 0, r
    qvkit.wait_until(lambda: reports() > n, timeout=60,
                     what="the WAN client's report after its renewal")
    rep = inside.wan_report()
    assert rep["status"] == "0" and rep["router"] == qvrouter.UPSTREAM, rep
    a.ok(["date", "-u", "-s", time.strftime("%Y.%m.%d-%H:%M:%S", time.gmtime())])


def test_log_in_to_the_shell_on_the_serial_line(guest):
    con = guest.console
    con.write("\r")
    con.expect(b"login: ", 60)
    con.write("root\r")
    con.expect(b"Password: ")
    con.write(PASSWORD + "\r")
    con.expect(b"# ", 60)
    # Each command once the shell has shown its prompt: the login shell's
    # name, root's home and path; the router's processes.
    con.write("echo $0 $HOME $PATH\r")
    con.expect(b"-sh /root /usr/sbin:/bin:/usr/bin:/sbin\r\n# ", 30)
    con.write("ps\r")
    got = con.expect(re.compile(rb"\d+ root +\d+ R +ps *\r\n# "), 30)
    assert b"dazere /etc/dazere.conf" in got and b"-sh" in got, got
    # Leaving the shell brings getty back.
    con.write("exit\r")
    con.expect(b"login: ", 60)
