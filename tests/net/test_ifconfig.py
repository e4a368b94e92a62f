"""ifconfig on veth pairs in a network namespace of its own, checked with
iproute2; the display's exact text from a fixture /proc/net/dev over real
interfaces, and from the kernel's own counters."""
import pytest

import qvkit
from kit_net import (EMULATED, TXQLEN_SHOWN, addrs, fixture_run, link, sandbox, sh, usage,
                     veth)

HEADER = (b"Inter-|   Receive                                                |  Transmit\n"
          b" face |bytes    packets errs drop fifo frame compressed multicast|"
          b"bytes    packets errs drop fifo colls carrier compressed\n")


@pytest.fixture
def sb():
    qvkit.require_root()
    with sandbox() as s:
        veth(s, "a0", "a1")
        yield s


def ifc(sb, *args):
    return sb.run(["ifconfig"] + list(args))


def test_settings_reach_the_kernel(sb):
    r = ifc(sb, "a0", "198.18.3.1", "netmask", "255.255.255.0", "up")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert addrs(sb, "a0") == [("198.18.3.1", 24, "198.18.3.255", "a0")]
    assert "UP" in link(sb, "a0")["flags"]

    txq = [] if EMULATED else ["txqueuelen", "77"]
    r = ifc(sb, "a0", "broadcast", "198.18.3.127", "mtu", "1400", *txq,
            "hw", "ether", "02:00:00:00:03:01", "promisc", "allmulti", "-arp")
    assert (r.status, r.stderr) == (0, b"")
    assert addrs(sb, "a0") == [("198.18.3.1", 24, "198.18.3.127", "a0")]
    ln = link(sb, "a0")
    assert (ln["mtu"], ln["txqlen"], ln["address"]) == (1400, 1000 if EMULATED else 77,
                                                        "02:00:00:00:03:01")
    assert {"PROMISC", "ALLMULTI", "NOARP", "BROADCAST"} <= set(ln["flags"])

    # (The kernel keeps BROADCAST on an Ethernet link whatever it is asked.)
    r = ifc(sb, "a0", "-promisc", "-allmulti", "arp", "-broadcast", "down")
    assert (r.status, r.stderr) == (0, b"")
    flags = set(link(sb, "a0")["flags"])
    assert not flags & {"PROMISC", "ALLMULTI", "NOARP", "UP"}

    # An alias whose name ends in "-" gets its address and no flag change.
    r = ifc(sb, "a0:1-", "198.18.3.9")
    assert r.status == 0
    assert ("198.18.3.9", 24, None, "a0:1-") in [(a, p, None, l) for a, p, _, l in addrs(sb, "a0")]
    assert "UP" not in link(sb, "a0")["flags"]


@pytest.mark.parametrize("text,mac", [
    ("00:1A:2b:3C:4d:5E", "00:1a:2b:3c:4d:5e"),
    ("0:1:2:3:4:5", "00:01:02:03:04:05"),
    ("021a2b3c4d5e", "02:1a:2b:3c:4d:5e"),
    ("02:1a2b:3c4d:5e", "02:1a:2b:3c:4d:5e"),
])
def test_hardware_address_forms(sb, text, mac):
    r = ifc(sb, "a0", "hw", "ether", text)
    assert (r.status, r.stderr) == (0, b"")
    assert link(sb, "a0")["address"] == mac


def test_failures_are_counted_and_the_run_goes_on(sb):
    before = link(sb, "a0")["address"]
    for bad in ("00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e:6f", "0g:1a:2b:3c:4d:5e", "00:1a:2b"):
        r = ifc(sb, "a0", "hw", "ether", bad, "mtu", "1300")
        assert (r.status, r.stderr) == (1, b"ifconfig: invalid hw-addr %s\n" % bad.encode())
        assert link(sb, "a0")["mtu"] == 1300
    assert link(sb, "a0")["address"] == before

    cases = [
        # A word without a dash form fails silently.
        (["-up"], 1, b""),
        # -metric fails, then "5" is an address word: 0.0.0.5 is set.
        (["-metric", "5"], 1, b""),
        (["metric", "3"], 1, b"SIOCSIFMETRIC: Operation not supported\n"),
        # A name that resolves nowhere (with its dash) is a failure.
        (["-foo"], 1, b""),
        (["-a"], 1, b""),
        (["no.such.host", "-up", "peer.test"], 2, b""),
        (["mtu", "abc"], 1, b"SIOCSIFMTU: Invalid argument\n"),
    ]
    for words, status, err in cases:
        r = ifc(sb, "a0", *words)
        assert (r.status, r.stdout, r.stderr) == (status, b"", err), words
    assert ("198.18.3.2", 24, None, "a0") in [(a, p, None, l) for a, p, _, l in addrs(sb, "a0")]

    # More failures than an exit status holds stay a failure.
    r = ifc(sb, "a0", *(["-up"] * 300))
    assert r.status == 255


def test_no_interface_and_names_too_long(sb):
    sh(sb, "ip link add aaaaaaaaaaaaaaa type veth peer name b9")
    r = ifc(sb, "nosuch0", "up")
    assert (r.status, r.stderr) == (1, b"SIOCGIFFLAGS: No such device\n")
    # Sixteen characters name no interface: never the one of its first 15.
    r = ifc(sb, "a" * 16, "198.18.3.7", "up")
    assert (r.status, r.stderr) == (2, b"SIOCSIFADDR: No such device\nSIOCGIFFLAGS: No such device\n")
    assert addrs(sb, "a" * 15) == []
    assert "UP" not in link(sb, "a" * 15)["flags"]
    r = ifc(sb, "a" * 16)
    assert (r.status, r.stdout) == (1, b"")
    assert r.stderr == b"ifconfig: %s: error fetching interface information: Device not found\n\n" % (b"a" * 16)


def test_usage_errors_after_the_words_before_them(sb):
    ifc(sb, "a0", "198.18.3.1")
    u = usage("ifconfig")
    for words in (["netmask", "255.0.0.0", "netmask", "255.0.0.0"], ["broadcast"],
                  ["hw", "ether"], ["hw", "fddi", "00:11:22:33:44:55"], ["mtu"]):
        r = ifc(sb, "a0", *words)
        assert (r.status, r.stdout, r.stderr) == (1, b"", u), words
    # The first netmask was applied before the second one stopped the run.
    assert addrs(sb, "a0")[0][:2] == ("198.18.3.1", 8)


def block(name, mac, flags, mtu, rx, tx, txq=TXQLEN_SHOWN, inet=None, encap="Ethernet", hw=True):
    out = "%-9.9s Link encap:%s  " % (name, encap)
    if hw:
        out += "HWaddr %s  " % mac
    out += "\n"
    if inet:
        out += "          inet addr:%s  Bcast:%s  Mask:%s\n" % inet if len(inet) == 3 else \
            "          inet addr:%s  Mask:%s\n" % inet
    out += "          %s MTU:%d  Metric:1\n" % (flags, mtu)
    if rx is not None:
        out += ("          RX packets:%d errors:%d dropped:%d overruns:%d frame:%d\n"
                "          TX packets:%d errors:%d dropped:%d overruns:%d carrier:%d\n"
                "          collisions:%d txqueuelen:%d \n"
                "          RX bytes:%s  TX bytes:%s\n") % (rx[0:5] + tx[0:5] + (tx[5], txq, rx[5], tx[6]))
    return out + "\n"


def test_display_from_a_fixture(sb):
    sh(sb, "ip link add eth10 type veth peer name eth2 && ip link add eth0 type veth peer name ethx"
           " && ip link set eth0 address 02:00:00:00:00:10 && ip link set eth2 address 02:00:00:00:00:02"
           " && ip link set eth10 address 02:00:00:00:00:0a"
           " && ip addr add 198.18.3.1/24 brd + dev eth0"
           " && ip addr add 198.18.4.1/16 dev eth0 label eth0:1"
           " && ip link set eth2 mtu 1280 && ip link set eth0 up && ip link set eth2 up")
    dev = HEADER + (
        b"  eth10: 9 8 7 6 5 4 3 2 1 0 1 2 3 4 5 6\n"
        b"    lo: 1536 2 0 0 0 0 0 0 1048575 3 0 0 0 0 0 0\n"
        # Longer than a line can be: skipped whole, its tail is not a line.
        b"  ethx: " + b"1 " * 300 + b"\n"
        b"  eth2: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
        b"  averyveryverylongname: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
        b"  eth0: 5000000 40 1 2 3 4 0 0 6000000 50 5 6 7 8 9 0\n")
    eth0 = block("eth0", "02:00:00:00:00:10", "UP BROADCAST MULTICAST ", 1500,
                 (40, 1, 2, 3, 4, "5000000 (4.7 MiB)"), (50, 5, 6, 7, 9, 8, "6000000 (5.7 MiB)"),
                 inet=("198.18.3.1", "198.18.3.255", "255.255.255.0"))
    alias = block("eth0:1", "02:00:00:00:00:10", "UP BROADCAST MULTICAST ", 1500, None, None,
                  inet=("198.18.4.1", "0.0.0.0", "255.255.0.0"))
    eth2 = block("eth2", "02:00:00:00:00:02", "UP BROADCAST MULTICAST ", 1280,
                 (1, 0, 0, 0, 0, "100 (100.0 B)"), (2, 0, 0, 0, 0, 0, "200 (200.0 B)"))
    eth10 = block("eth10", "02:00:00:00:00:0A", "BROADCAST MULTICAST ", 1500,
                  (8, 7, 6, 5, 4, "9 (9.0 B)"), (0, 1, 2, 3, 5, 4, "1 (1.0 B)"))
    lo = block("lo", None, "UP LOOPBACK RUNNING ", 65536,
               (2, 0, 0, 0, 0, "1536 (1.5 KiB)"), (3, 0, 0, 0, 0, 0, "1048575 (1023.9 KiB)"),
               inet=("127.0.0.1", "255.0.0.0"), encap="Local Loopback", hw=False)

    r = fixture_run(sb, {"dev": dev}, ["ifconfig"])
    assert (r.status, r.stderr) == (0, b"")
    # Name order with numbers by value; the alias right after its
    # interface; interfaces that are down only with -a.
    assert r.stdout.decode() == eth0 + alias + eth2 + lo
    r = fixture_run(sb, {"dev": dev}, ["ifconfig", "-a"])
    assert r.stdout.decode() == eth0 + alias + eth2 + eth10 + lo
    r = fixture_run(sb, {"dev": dev}, ["ifconfig", "eth10"])
    assert (r.status, r.stdout.decode()) == (0, eth10)
    r = fixture_run(sb, {"dev": dev}, ["ifconfig", "-a", "eth10"])
    assert (r.status, r.stdout.decode()) == (0, eth10)

    # A listed interface the kernel does not know ends the listing there.
    r = fixture_run(sb, {"dev": dev + b"  eth1: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"}, ["ifconfig"])
    assert (r.status, r.stdout.decode()) == (1, eth0 + alias)
    assert r.stderr == b"ifconfig: eth1: error fetching interface information: Device not found\n\n"

    # Without /proc/net/dev: the interfaces with addresses, no counters.
    r = fixture_run(sb, {}, ["ifconfig"])
    assert r.status == 0
    assert r.stderr == b"ifconfig: Warning: cannot open /proc/net/dev. Limited output.: No such file or directory\n"
    assert r.stdout.decode() == (
        block("eth0", "02:00:00:00:00:10", "UP BROADCAST MULTICAST ", 1500, None, None,
              inet=("198.18.3.1", "198.18.3.255", "255.255.255.0")) + alias +
        block("lo", None, "UP LOOPBACK RUNNING ", 65536, None, None,
              inet=("127.0.0.1", "255.0.0.0"), encap="Local Loopback", hw=False))

    # Older layouts: without "compressed" and without "bytes".
    v1 = (b"Inter-|   Receive                           |  Transmit\n"
          b" face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n"
          b"  eth10: 9 8 7 6 5 4 1 0 1 2 3 4 5\n")
    v0 = (b"Inter-|   Receive                  |  Transmit\n"
          b" face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
          b"  eth10: 8 7 6 5 4 0 1 2 3 4 5\n")
    r1 = fixture_run(sb, {"dev": v1}, ["ifconfig", "eth10"])
    assert r1.stdout.decode() == eth10
    r0 = fixture_run(sb, {"dev": v0}, ["ifconfig", "eth10"])
    assert r0.stdout.decode() == eth10.replace("9 (9.0 B)", "0 (0.0 B)").replace("1 (1.0 B)", "0 (0.0 B)")


def test_display_of_the_kernels_own_counters(sb):
    sh(sb, "ip link set a0 address 02:00:00:00:03:01 && ip link set a1 up && ip link set a0 up"
           " && ip addr add 198.18.3.1/24 brd + dev a0 && ip addr add 198.18.3.2/24 dev a1")
    # Some traffic, so the counters are not all zero.
    sh(sb, "ping -q -c 2 -i 0.2 -I a0 198.18.3.2 >/dev/null || true")
    r = ifc(sb, "a0")
    st = {k: int(sb.read("/sys/class/net/a0/statistics/" + k)) for k in (
        "rx_packets", "tx_packets", "rx_bytes", "tx_bytes")}
    assert r.status == 0
    text = r.stdout.decode()
    assert text.startswith("a0        Link encap:Ethernet  HWaddr 02:00:00:00:03:01  \n"
                           "          inet addr:198.18.3.1  Bcast:198.18.3.255  Mask:255.255.255.0\n"
                           "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n")
    assert "RX packets:%d " % st["rx_packets"] in text
    assert "TX packets:%d " % st["tx_packets"] in text
    assert text.endswith("txqueuelen:%d \n" % TXQLEN_SHOWN + "          RX bytes:%s  TX bytes:%s\n\n" % (
        scaled(st["rx_bytes"]), scaled(st["tx_bytes"])))


def scaled(v):
    """The display's byte total with its scaled form."""
    i, frac, unit = v, 0, 0
    while unit < 4 and i >= 1024:
        frac = i % 1024 * 10 // 1024
        i //= 1024
        unit += 1
    return "%d (%d.%d %sB)" % (v, i, frac, ["", "Ki", "Mi", "Gi", "Ti"][unit])
