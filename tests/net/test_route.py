"""route in a network namespace of its own: changes checked with iproute2,
the table compared with net-tools' route, names from the sandbox's own
host and network files, and the display of a fixture /proc/net/route."""
import pytest

import qvkit
from kit_net import EMULATED, ETC, fixture_run, ip_json, sandbox, sh, usage, veth

NETWORKS = ETC["networks"] + b"averyveryverylongnet 198.18.65.0\n"


@pytest.fixture
def sb():
    qvkit.require_root()
    with sandbox(etc=dict(ETC, networks=NETWORKS)) as s:
        veth(s, "a0", "a1", "ip link set a0 up && ip link set a1 up && ip addr add 198.18.3.1/24 dev a0")
        yield s


def route(sb, *args):
    return sb.run(["route"] + list(args))


def routes(sb):
    out = {}
    for r in ip_json(sb, "route", "show", "table", "main"):
        if r.get("protocol") == "kernel":
            continue
        out[(r.get("type", "unicast"), r["dst"])] = {
            k: r[k] for k in ("gateway", "dev", "metric", "scope") if k in r}
        for m in r.get("metrics", []):
            out[(r.get("type", "unicast"), r["dst"])].update(m)
    return out


def test_changes_reach_the_kernel(sb):
    for words in (["add", "default", "gw", "198.18.3.254"],
                  ["add", "-net", "198.18.64.0", "netmask", "255.255.192.0", "a0"],
                  ["add", "198.18.3.77", "a0"],
                  ["add", "-host", "198.18.9.1", "gw", "peer.test", "metric", "5"],
                  ["add", "-net", "198.18.128.0", "netmask", "255.255.255.0", "reject"],
                  ["add", "-net", "198.18.100.0", "netmask", "255.255.255.0", "mss", "1400",
                   "window", "4096", "irtt", "10", "dev", "a0"],
                  ["add", "-net", "198.18.101.0", "netmask", "255.255.255.0", "metric", "32766",
                   "device", "a0"]):
        r = route(sb, *words)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b""), words
    got = routes(sb)
    assert got == {
        ("unicast", "default"): {"gateway": "198.18.3.254", "dev": "a0"},
        ("unicast", "198.18.64.0/18"): {"dev": "a0", "scope": "link"},
        ("unicast", "198.18.3.77"): {"dev": "a0", "scope": "link"},
        ("unicast", "198.18.9.1"): {"gateway": "198.18.3.2", "dev": "a0", "metric": 5},
        ("unreachable", "198.18.128.0/24"): {"scope": "host"},
        # The kernel keeps the MSS less the TCP and IP headers.
        ("unicast", "198.18.100.0/24"): {"dev": "a0", "scope": "link", "window": 4096,
                                         "rtt": 10, "advmss": 1360},
        ("unicast", "198.18.101.0/24"): {"dev": "a0", "scope": "link", "metric": 32766},
    }

    # net-tools prints the same table (reject routes it marks its own way).
    for opts in ("-n", "-ne"):
        ours = route(sb, opts)
        theirs = sb.run(["/usr/sbin/route", opts])
        assert ours.status == 0
        keep = lambda out: [ln for ln in out.decode().splitlines() if "!" not in ln]  # noqa: E731
        assert keep(ours.stdout) == keep(theirs.stdout)
        assert b"198.18.128.0    0.0.0.0         255.255.255.0   !     " in ours.stdout

    # Names: default, *, host and network names, cut to 15 characters.
    route(sb, "add", "-net", "198.18.65.0", "netmask", "255.255.255.0", "a0")
    r = route(sb)
    assert r.status == 0
    lines = r.stdout.decode().splitlines()
    assert lines[:2] == ["Kernel IP routing table",
                         "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface"]
    assert "default         198.18.3.254    0.0.0.0         UG    0      0        0 a0" in lines
    assert "testnet         *               255.255.192.0   U     0      0        0 a0" in lines
    assert "198.18.9.1      peer.test       255.255.255.255 UGH   5      0        0 a0" in lines
    assert "averyveryverylo *               255.255.255.0   U     0      0        0 a0" in lines

    for words in (["del", "-net", "198.18.64.0", "netmask", "255.255.192.0"],
                  ["delete", "default"], ["del", "198.18.3.77"]):
        assert route(sb, *words).status == 0, words
    got = routes(sb)
    assert ("unicast", "default") not in got and ("unicast", "198.18.64.0/18") not in got
    assert ("unicast", "198.18.3.77") not in got


def test_refusals(sb):
    u = usage("route")
    cases = [
        (["add", "-host", "198.18.9.1", "netmask", "255.255.255.0"],
         b"route: netmask 000000ff and host route conflict\n"),
        (["add", "-net", "198.18.0.0", "netmask", "255.0.255.0"], b"route: bogus netmask 255.0.255.0\n"),
        (["add", "-net", "198.18.1.0", "netmask", "255.255.0.0"],
         b"route: netmask and route address conflict\n"),
        (["add", "-net", "198.18.200.0", "netmask", "255.255.255.0", "gw", "testnet"],
         b"route: gateway testnet is a NETWORK\n"),
        (["add", "no.such.host"], b"route: resolving no.such.host\n"),
        (["add", "198.18.9.9", "gw", "no.such.host"], b"route: resolving no.such.host\n"),
        (["del", "-net", "198.18.250.0", "netmask", "255.255.255.0"],
         b"route: SIOC[ADD|DEL]RT: No such process\n"),
        (["add", "198.18.9.9", "dev", "nosuch0"], b"route: SIOC[ADD|DEL]RT: No such device\n"),
    ]
    for words in (["add"], ["foo", "198.18.9.9"], ["-A", "inet6"], ["add", "-net"],
                  ["add", "198.18.9.9", "a0", "extra"], ["add", "198.18.9.9", "dev", "a0", "a1"],
                  ["add", "default", "gw", "198.18.3.2", "gw", "198.18.3.3"],
                  ["add", "-net", "198.18.9.0", "netmask", "255.255.255.0", "netmask", "255.255.255.0"],
                  ["add", "198.18.9.9", "mss", "63"], ["add", "198.18.9.9", "window", "127"],
                  ["add", "198.18.9.9", "metric", "32767"], ["add", "198.18.9.9", "metric", "-1"],
                  ["add", "198.18.9.9", "metric"], ["add", "198.18.9.9", "irtt", "x"], ["-x"]):
        cases.append((words, None))
    for words, err in cases:
        r = route(sb, *words)
        if err is None:
            assert (r.status, r.stdout) == (1, b""), words
            # An unknown option gets the option parser's line first.
            assert r.stderr.endswith(u), (words, r.stderr)
        else:
            assert (r.status, r.stdout, r.stderr) == (1, b"", err), words
    assert routes(sb) == {}


ROUTE_HEADER = b"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"


def test_display_of_a_fixture_table(sb):
    # As this machine's kernel writes it (under the MIPS emulation qemu-user
    # turns the addresses into the target's order as the program reads).
    order = lambda ip: "".join("%02X" % int(b) for b in reversed(ip.split(".")))  # noqa: E731
    table = ROUTE_HEADER + "".join(
        "%s\t%s\t%s\t%04X\t%d\t%d\t%d\t%s\t%d\t%d\t%d\n" % (
            ifc, order(dst), order(gw), flags, ref, use, metric, order(mask), mtu, win, irtt)
        for ifc, dst, gw, flags, ref, use, metric, mask, mtu, win, irtt in [
            ("a0", "0.0.0.0", "198.18.3.254", 0x0003, 1, 22, 0, "0.0.0.0", 0, 0, 0),
            ("a0", "198.18.5.0", "0.0.0.0", 0x0000, 0, 0, 0, "255.255.255.0", 0, 0, 0),  # not up
            ("lo", "198.18.6.0", "0.0.0.0", 0x0201, 0, 0, 0, "255.255.255.0", 0, 0, 0),
            ("a0", "198.18.7.1", "198.18.3.2", 0x0037, 3, 4, 9, "255.255.255.255", 1400, 8, 3),
            ("averyveryverylongif", "198.18.3.0", "0.0.0.0", 0x0001, 0, 0, 100, "255.255.255.0",
             0, 0, 0),
        ]).encode()
    r = fixture_run(sb, {"route": table}, ["route", "-n"])
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == (
        b"Kernel IP routing table\n"
        b"Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
        b"0.0.0.0         198.18.3.254    0.0.0.0         UG    0      1       22 a0\n"
        b"198.18.6.0      0.0.0.0         255.255.255.0   !     0      0        0 lo\n"
        b"198.18.7.1      198.18.3.2      255.255.255.255 UGHDM 9      3        4 a0\n"
        b"198.18.3.0      0.0.0.0         255.255.255.0   U     100    0        0 averyveryverylongif\n")
    r = fixture_run(sb, {"route": table}, ["route", "-e"])
    assert r.stdout.splitlines()[1:4] == [
        b"Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface",
        b"default         198.18.3.254    0.0.0.0         UG        0 0          0 a0",
        b"198.18.6.0      *               255.255.255.0   !         0 0          0 lo"]
    assert r.stdout.splitlines()[4].startswith(b"198.18.7.1      peer.test       255.255.255.255 UGHDM  1400 8          3 a0")

    r = fixture_run(sb, {}, ["route"])
    assert (r.status, r.stdout) == (1, b"")
    assert r.stderr == b"route: /proc/net/route: No such file or directory\n"
    # A line cut short ends the table with an error; an empty file has no
    # header to skip. (Natively only: under the MIPS emulation qemu-user
    # rewrites the table as it is read, with a header of its own and
    # without such lines.)
    if EMULATED:
        return
    r = fixture_run(sb, {"route": table + b"a0\t00000000\t00000000\n"}, ["route", "-n"])
    assert (r.status, r.stderr) == (1, b"route: fscanf\n")
    assert r.stdout.count(b"\n") == 6
    r = fixture_run(sb, {"route": b""}, ["route"])
    assert (r.status, r.stdout, r.stderr) == (1, b"Kernel IP routing table\n"
                                              b"Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n",
                                              b"route: fscanf\n")
