"""The network tools on a real kernel and a real network card: the card
configured with ifconfig and reached with ping, VLANs with vconfig
(checked in /proc/net/vlan), a bridge with brctl, and an NFS mount against
Debian's nfs-ganesha (with rpcbind) in a host namespace on the guest's
network.

One guest for the file, on one Topology with the NFS server."""
import os
import re
import sys

import pytest

import qvkit
import qvvm

sys.path.insert(0, os.path.join(qvkit.SRC, "tests", "utils"))
import kit_nfs  # noqa: E402

NET = "198.18.77."
GUEST_IP = NET + "2"
SERVER_IP = NET + "1"
MAC = "52:54:00:47:11:02"


@pytest.fixture(scope="module")
def net():
    qvkit.require_root()
    with qvkit.Topology() as topo:
        srv = topo.host("nfs", SERVER_IP + "/24")
        with kit_nfs.sandbox(netns=srv, timeout=600) as sb:
            export = os.path.join(sb.dir, "export")
            os.makedirs(export)
            with open(os.path.join(export, "motd"), "wb") as f:
                f.write(b"served over NFS\n")
            server = kit_nfs.Ganesha(sb, export)
            img = qvvm.Image(modules=["8021q", "bridge", "dummy"])
            with qvvm.Guest(img, nics=[(topo, MAC)]) as g:
                g.ready()
                yield g, topo, srv, export, server


@pytest.fixture(scope="module")
def guest(net):
    return net[0]


def load(a, k, names, *params):
    loaded = a.read("/proc/modules").decode()
    for m in k.load_order(names):
        if not re.search(r"^%s " % m, loaded, re.M):
            a.ok(["insmod", k.module_path(m)] + (list(params) if m == names[-1] else []))


def test_ifconfig_and_ping_on_the_network_card(net):
    g, topo, srv = net[:3]
    a = g.agent
    r = a.run(["ifconfig", "eth0", GUEST_IP, "netmask", "255.255.255.0", "up"])
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r
    shown = a.ok(["ifconfig", "eth0"]).decode()
    assert "HWaddr %s" % MAC.upper() in shown, shown
    assert "inet addr:%s" % GUEST_IP in shown and "Mask:255.255.255.0" in shown, shown
    # Both ways: our ping to the server's namespace, iputils' back.
    r = a.run(["ping", "-c", "1", SERVER_IP], timeout=20)
    assert r.status == 0 and b"1 packets received" in r.stdout, r
    r = topo.exec(srv, ["ping", "-c", "1", "-W", "5", GUEST_IP])
    assert r.returncode == 0, r


def vlan_file(a, name):
    return a.read("/proc/net/vlan/" + name).decode()


def test_vconfig_on_real_vlans(guest):
    a = guest.agent
    load(a, guest.image.kernel, ["8021q"])
    r = a.run(["vconfig", "add", "eth0", "5"])
    assert r.status == 0 and r.stderr == b"", r
    assert re.search(r"^eth0\.5 +\| 5 +\| eth0$", a.read("/proc/net/vlan/config").decode(), re.M)
    assert "REORDER_HDR: 1" in vlan_file(a, "eth0.5")
    # Flag 1 (reorder header) off and on again.
    a.ok(["vconfig", "set_flag", "eth0.5", "1", "0"])
    assert "REORDER_HDR: 0" in vlan_file(a, "eth0.5")
    a.ok(["vconfig", "set_flag", "eth0.5", "1", "1"])
    assert "REORDER_HDR: 1" in vlan_file(a, "eth0.5")
    a.ok(["vconfig", "set_egress_map", "eth0.5", "2", "3"])
    a.ok(["vconfig", "set_ingress_map", "eth0.5", "1", "4"])
    info = vlan_file(a, "eth0.5")
    # Ingress maps a frame's QoS (4) to a priority (1), egress the other way.
    assert re.search(r"INGRESS priority mappings: 0:0 +1:0 +2:0 +3:0 +4:1 ", info), info
    assert re.search(r"EGRESS priority mappings: 2:3 ", info), info
    # Names of the other scheme: vlan0007.
    a.ok(["vconfig", "set_name_type", "VLAN_PLUS_VID"])
    a.ok(["vconfig", "add", "eth0", "7"])
    assert re.search(r"^vlan0007 +\| 7 +\| eth0$", a.read("/proc/net/vlan/config").decode(), re.M)
    r = a.run(["vconfig", "add", "eth0", "7"])
    assert (r.status, r.stderr) == (1, b"vconfig: socket or ioctl error for add: File exists\n"), r
    a.ok(["vconfig", "rem", "eth0.5"])
    a.ok(["vconfig", "rem", "vlan0007"])
    a.ok(["vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD"])
    assert a.read("/proc/net/vlan/config").decode().count("|") == 1  # the header line only


def test_brctl_on_a_real_bridge(guest):
    a = guest.agent
    load(a, guest.image.kernel, ["dummy"], "numdummies=2")
    load(a, guest.image.kernel, ["bridge"])
    for args in (["addbr", "br9"], ["addif", "br9", "dummy0"], ["addif", "br9", "dummy1"],
                 ["stp", "br9", "on"], ["setfd", "br9", "3"]):
        r = a.run(["brctl"] + args)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b""), (args, r)
    assert a.read("/sys/class/net/br9/bridge/stp_state") == b"1\n"
    assert a.read("/sys/class/net/br9/bridge/forward_delay") == b"300\n"
    assert sorted(a.ok(["ls", "/sys/class/net/br9/brif"]).split()) == [b"dummy0", b"dummy1"]
    show = a.ok(["brctl", "show"]).decode()
    assert re.search(r"^br9\s+\S+\s+yes\s+dummy0$", show, re.M), show
    assert re.search(r"^\s+dummy1$", show, re.M), show
    a.ok(["brctl", "delif", "br9", "dummy1"])
    assert a.ok(["ls", "/sys/class/net/br9/brif"]).split() == [b"dummy0"]
    a.ok(["ifconfig", "br9", "down"])
    a.ok(["brctl", "delbr", "br9"])
    assert "br9:" not in a.read("/proc/net/dev").decode()


def test_nfs_mount_against_nfs_ganesha(net):
    g, _, _, export, server = net
    a = g.agent
    # Debian's x86_64 kernel has no NFS over UDP; the Malta kernel has.
    protos = ["tcp"] + (["udp"] if qvkit.ARCH == "mips" else [])
    for proto in protos:
        r = a.run(["mount", "-t", "nfs", "-o", "%s,nolock" % proto,
                   "%s:%s" % (SERVER_IP, export), "/mnt"], timeout=60)
        assert (r.status, r.stderr) == (0, b""), (proto, r.status, r.stderr, server.log())
        line = [m for m in a.read("/proc/mounts").decode().splitlines() if " /mnt " in m]
        assert line and line[0].startswith("%s:%s /mnt nfs " % (SERVER_IP, export)), line
        assert "proto=%s" % proto in line[0], line
        assert a.read("/mnt/motd") == b"served over NFS\n"
        a.put("/mnt/from-guest-" + proto, b"written over NFS\n")
        r = a.run(["umount", "/mnt"])
        assert (r.status, r.stderr) == (0, b""), r
        with open(os.path.join(export, "from-guest-" + proto), "rb") as f:
            assert f.read() == b"written over NFS\n"
