"""brctl on a bridge joining three host namespaces: ports, listings after
traffic, spanning-tree state and timers (checked in the kernel's own
sysfs view and against Debian's bridge-utils where the formats agree), and
every refusal. qemu-user has no bridge requests: under the MIPS emulation
these cases run natively only."""
import os

import pytest

import qvkit
from kit_net import sandbox, sh, usage

pytestmark = pytest.mark.skipif(
    qvkit.ARCH == "mips", reason="qemu-user does not pass the bridge requests on (native only)")

BRCTL = "/usr/sbin/brctl"  # Debian's bridge-utils


@pytest.fixture(scope="module")
def net():
    qvkit.require_root()
    with qvkit.Topology() as topo:
        hosts = [topo.host(n, "198.18.7.%d/24" % i, mac="02:00:00:00:07:%02x" % i)
                 for i, n in ((1, "a"), (2, "b"), (3, "c"))]
        with sandbox(netns=topo.switch) as sb:
            yield topo, hosts, sb


def brctl(sb, *args):
    return sb.run(["brctl"] + list(args))


def sysfs(sb, path):
    return sb.read("/sys/class/net/" + path).decode().strip()


def blocks(out):
    """Each bridge's lines of a show listing, by name."""
    found = {}
    for ln in out.decode().splitlines()[1:]:
        if not ln.startswith("\t"):
            name = ln.split("\t")[0]
            found[name] = []
        found[name].append(ln)
    return found


def entries(out):
    """(port, mac, local) of a forwarding-database listing."""
    return {tuple(ln.split("\t")[:2]) + (ln.split("\t")[2],) for ln in out.decode().splitlines()[1:]}


def test_bridge_ports_listings_and_settings(net):
    topo, hosts, sb = net
    for p in ("p1", "p2", "p3"):
        r = brctl(sb, "delif", "br0", p)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    for args in (["addbr", "br9"], ["addif", "br9", "p1"], ["addif", "br9", "p2"],
                 ["addif", "br9", "p3"]):
        r = brctl(sb, *args)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b""), args
    sh(sb, "ip link set br9 up")
    assert sorted(os.listdir(sb.host_path("/sys/class/net/br9/brif"))) == ["p1", "p2", "p3"]

    # Each run takes its own snapshot: the new bridge is listed, with its
    # ports in port order, as bridge-utils lists it.
    ours = brctl(sb, "show")
    theirs = sb.run([BRCTL, "show"])
    assert ours.status == 0
    head = b"bridge name\tbridge id\t\tSTP enabled\tinterfaces\n"
    assert ours.stdout.startswith(head) and theirs.stdout.startswith(head)
    assert blocks(ours.stdout)["br9"] == blocks(theirs.stdout)["br9"]
    mac = sysfs(sb, "br9/address").replace(":", "")
    assert (b"br9\t\t8000.%s\tno\t\tp1\n\t\t\t\t\t\t\tp2\n\t\t\t\t\t\t\tp3\n" % mac.encode()) in ours.stdout
    # A bridge without ports ends its line after the STP column.
    assert b"br0\t\t8000." in ours.stdout and b"\tno\t\t\n" in ours.stdout

    # Traffic teaches the bridge the hosts' addresses.
    for i in (2, 3):
        assert topo.exec(hosts[0], ["ping", "-c", "1", "-W", "5", "198.18.7.%d" % i]).returncode == 0
    ours = brctl(sb, "showmacs", "br9")
    assert ours.status == 0
    assert ours.stdout.startswith(b"port\tmac addr\t\tlocal\tageing timer\n")
    got = entries(ours.stdout)
    for i in (1, 2, 3):
        assert (("%3d" % i), "02:00:00:00:07:%02x" % i, "no") in got
    theirs = sb.run([BRCTL, "showmacs", "br9"])
    assert got == entries(theirs.stdout.replace(b"is local?", b"local"))
    macs = [ln.split(b"\t")[1] for ln in ours.stdout.splitlines()[1:]]
    assert macs == sorted(macs)

    # Settings, seen by the kernel in its clock_t units.
    for args, path, want in [
        (["setfd", "br9", "2.5"], "br9/bridge/forward_delay", "250"),
        (["sethello", "br9", "3"], "br9/bridge/hello_time", "300"),
        (["setmaxage", "br9", "12"], "br9/bridge/max_age", "1200"),
        (["setageing", "br9", "100.5"], "br9/bridge/ageing_time", "10050"),
        (["setbridgeprio", "br9", "0x1000"], "br9/bridge/priority", "4096"),
        (["setpathcost", "br9", "p1", "7"], "p1/brport/path_cost", "7"),
        (["setportprio", "br9", "p2", "010"], "p2/brport/priority", "8"),
        (["stp", "br9", "yes"], "br9/bridge/stp_state", "1"),
    ]:
        r = brctl(sb, *args)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b""), args
        assert sysfs(sb, path) == want, args

    r = brctl(sb, "showstp", "br9")
    assert r.status == 0
    out = r.stdout.decode()
    bid = "1000." + mac
    assert out.startswith("br9\n bridge id\t\t%s\n designated root\t%s\n root port\t\t   0\t\t\t"
                          "path cost\t\t   0\n max age\t\t  12.00\t\t\tbridge max age\t\t  12.00\n"
                          " hello time\t\t   3.00\t\t\tbridge hello time\t   3.00\n"
                          " forward delay\t\t   2.50\t\t\tbridge forward delay\t   2.50\n"
                          " ageing time\t\t 100.50\t\t\tgc interval\t\t   0.00\n" % (bid, bid))
    p1 = out[out.index("p1 (1)\n"):]
    assert p1.startswith("p1 (1)\n port id\t\t8001\t\t\tstate\t\t\t")
    assert " designated root\t%s\tpath cost\t\t   7\n" % bid in p1
    assert "p2 (2)\n port id\t\t2002\t\t\t" in out
    assert out.index("p1 (1)") < out.index("p2 (2)") < out.index("p3 (3)")
    assert out.endswith("\n flags\t\t\t\n\n")

    # Only "on", "yes" and "1" switch STP on.
    for word, state in (("On", "0"), ("1", "1"), ("off", "0")):
        brctl(sb, "stp", "br9", word)
        assert sysfs(sb, "br9/bridge/stp_state") == state, word
    r = brctl(sb, "showstp", "br9")
    assert r.stdout == b"br9\n STP is disabled for this interface\n"

    # The longest time the kernel's 32-bit tick field holds goes through.
    r = brctl(sb, "setageing", "br9", "42949672")
    assert (r.status, r.stderr) == (0, b"")
    assert sysfs(sb, "br9/bridge/ageing_time") == "4294967200"
    # Times that are not finite non-negative numbers, or that would wrap
    # in that field, send nothing (the handler ran: status 0).
    for cmd, bad in (("setfd", "nan"), ("setfd", "inf"), ("setfd", "-1"), ("setfd", "x"),
                     ("setfd", "1e300"), ("setageing", "42949673"), ("setageing", "50000000")):
        r = brctl(sb, cmd, "br9", bad)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"bad time value %s\n" % bad.encode())
    for args in (["setbridgeprio", "br9", "high"], ["setpathcost", "br9", "p1", "x"]):
        r = brctl(sb, *args)
        assert (r.status, r.stderr) == (0, b"bad number %s\n" % args[-1].encode())
    assert sysfs(sb, "br9/bridge/forward_delay") == "250"
    assert sysfs(sb, "br9/bridge/ageing_time") == "4294967200"
    assert sysfs(sb, "br9/bridge/priority") == "4096"
    assert sysfs(sb, "p1/brport/path_cost") == "7"


def test_refusals(net):
    topo, hosts, sb = net
    sh(sb, "ip link add qvx0 type veth peer name qvx1 && ip link add name brq type bridge"
           " && ip link add name brr type bridge && ip link set qvx1 master brr"
           " && ip link set brq up")
    u = usage("brctl")
    cases = [
        (["addbr", "brq"], 0, b"device brq already exists; can't create bridge with the same name\n"),
        # The kernel keeps 15 characters: a longer name is never cut.
        (["addbr", "b" * 16], 0, b"br_add_bridge: Invalid argument\n"),
        (["delbr", "b" * 16], 0, b"br_del_bridge: Invalid argument\n"),
        (["delbr", "nosuch"], 0, b"bridge nosuch doesn't exist; can't delete it\n"),
        (["delbr", "brq"], 0, b"bridge brq is still up; can't delete it\n"),
        (["delbr", "qvx0"], 0, b"br_del_bridge: Operation not permitted\n"),
        (["addif", "brq", "nosuch"], 0, b"interface nosuch does not exist!\n"),
        (["addif", "brq", "qvx1"], 0,
         b"device qvx1 is already a member of a bridge; can't enslave it to bridge brq.\n"),
        (["addif", "brq", "brr"], 0,
         b"device brr is a bridge device itself; can't enslave a bridge device to a bridge device.\n"),
        (["delif", "brq", "qvx0"], 0, b"device qvx0 is not a slave of brq\n"),
        (["delif", "brq", "nosuch"], 0, b"interface nosuch does not exist!\n"),
        (["setpathcost", "brq", "qvx0", "5"], 0, b"can't find port qvx0 in bridge brq\n"),
        (["setportprio", "brq", "nosuch", "5"], 0, b"can't find port nosuch in bridge brq\n"),
        (["showstp"], 1, b"this option requires a bridge name as argument\n"),
        (["showstp", "nosuch"], 1, b"bridge nosuch doesn't exist!\n"),
        (["show", "extra"], 1, b"incorrect number of arguments for command\n"),
        (["addbr"], 1, b"incorrect number of arguments for command\n"),
        (["setpathcost", "brq", "qvx0"], 1, b"incorrect number of arguments for command\n"),
        ([], 1, u),
        (["foo"], 1, b"never heard of command [foo]\n" + u),
        (["Show"], 1, b"never heard of command [Show]\n" + u),
    ]
    for args, status, err in cases:
        r = brctl(sb, *args)
        assert (r.status, r.stdout, r.stderr) == (status, b"", err), args
    assert not sb.exists("/sys/class/net/" + "b" * 15)
    r = brctl(sb, "delbr", "brr")
    assert r.status == 0


def test_forwarding_database_in_batches(net):
    """1500 entries come in several reads, each sorted on its own: the
    kernel hands out at most a page of entries (256) per read."""
    topo, hosts, sb = net
    sh(sb, "ip link add qvf0 type veth peer name qvf1 && ip link add name brf type bridge"
           " && ip link set qvf0 master brf")
    batch = "".join("fdb add 02:%02x:%02x:00:00:01 dev qvf0 master static\n" % (i * 37 % 256, i // 256)
                    for i in range(1500))
    path = os.path.join(sb.dir, "fdb.batch")
    with open(path, "w") as f:
        f.write(batch)
    sh(sb, "bridge -batch " + path)
    r = brctl(sb, "showmacs", "brf")
    assert r.status == 0
    rows = r.stdout.splitlines()[1:]
    macs = [ln.split(b"\t")[1] for ln in rows]
    n = len(rows)
    assert n >= 1500
    runs = [macs[i:i + 256] for i in range(0, n, 256)]
    assert all(run == sorted(run) for run in runs)
    assert macs != sorted(macs)  # separate runs, not one sort
    assert len(set(macs)) == n
