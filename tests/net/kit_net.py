"""Shared pieces of the network tools' tests: a sandbox whose name lookups
stay in its own files, iproute2's view of it, and the usage texts."""
import json
import os
import shutil

import qvkit

# Host and network names come only from the sandbox's files: no resolver
# traffic leaves the namespace, and the answers are the fixture's.
ETC = {
    "nsswitch.conf": b"hosts: files\nnetworks: files\n",
    "hosts": b"127.0.0.1 localhost\n198.18.3.2 peer.test\n",
    "networks": b"testnet 198.18.64.0\n",
}


# qemu-user passes the transmit queue length on as a 16-bit field, so
# under the MIPS emulation a length of 1000 reads as 1000 << 16 and can
# not be set: those cases run natively only.
EMULATED = qvkit.ARCH == "mips"
TXQLEN_SHOWN = 1000 << 16 if EMULATED else 1000


def sandbox(**kw):
    kw.setdefault("etc", ETC)
    return qvkit.Sandbox(**kw)


def sh(sb, cmd):
    """Run a shell command line inside (set-up steps); fail on error."""
    r = sb.run(["/bin/sh", "-c", cmd])
    assert r.status == 0, (cmd, r)
    return r.stdout.decode()


def ip_json(sb, *args):
    return json.loads(sh(sb, "ip -j " + " ".join(args)) or "[]")


def link(sb, name):
    return ip_json(sb, "-d", "link", "show", "dev", name)[0]


def addrs(sb, name):
    found = ip_json(sb, "-4", "addr", "show", "dev", name)
    return [(a["local"], a["prefixlen"], a.get("broadcast"), a.get("label"))
            for a in (found[0]["addr_info"] if found else [])]


def veth(sb, a, b, *extra):
    """A veth pair a/b, both down, IPv6 off so no traffic of its own moves
    the counters."""
    sh(sb, "ip link add %s type veth peer name %s && sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
       % (a, b))
    for cmd in extra:
        sh(sb, cmd)


def usage(name):
    """The usage text an applet prints (its --help), on standard error."""
    r = qvkit.run([name, "--help"])
    return r.stderr or r.stdout


def proc_net(sb, files):
    """The sandbox's /proc/net from now on: exactly these fixture files
    ({name under /proc/net: bytes}) in the kit's fixture /proc, made on
    the first call and rewritten on later ones."""
    if not getattr(sb, "net_fixture", False):
        sb.fake_proc({})
        sb.net_fixture = True
    top = sb.host_path("/proc/net")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    for name, data in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def fixture_run(sb, files, args, **kw):
    """args run in the sandbox with /proc/net as files says."""
    proc_net(sb, files)
    return sb.run(args, **kw)
