"""The network tools against their Debian peers (see bench/net)."""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from benchenv import use_build  # noqa: E402

build = use_build(sys.argv[1] if len(sys.argv) > 1 else None)

import qvkit  # noqa: E402

SRV, CLI = "198.18.11.1", "198.18.11.2"
SIZE = 50 << 20
ROUNDS = 5
OURS = build + "/links"


def in_ns(ns, argv, **kw):
    return subprocess.run(["ip", "netns", "exec", ns] + argv, capture_output=True, **kw)


def timed(ns, argv):
    t0 = time.monotonic()
    r = in_ns(ns, argv, timeout=600)
    dt = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError("%s: %r" % (argv, r.stderr))
    return dt


def tftp_bench(topo):
    root = tempfile.mkdtemp(prefix="qvbench-tftp-")
    os.chmod(root, 0o777)
    work = tempfile.mkdtemp(prefix="qvbench-cli-")
    srv = topo.host("srv", SRV + "/24")
    cli = topo.host("cli", CLI + "/24")
    body = os.urandom(SIZE)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(body)
    with open(os.path.join(work, "up.bin"), "wb") as f:
        f.write(body)
    d = subprocess.Popen(["ip", "netns", "exec", srv, "/usr/sbin/in.tftpd", "-L", "-4", "-c",
                          "-u", "root", "-s", root])
    deadline = time.monotonic() + 10
    while not in_ns(srv, ["ss", "-Hlun", "sport = :69"]).stdout.strip():
        if time.monotonic() > deadline:
            raise RuntimeError("tftpd-hpa does not listen")
        time.sleep(0.05)
    res = {k: [] for k in ("ours get", "hpa get", "ours put", "hpa put")}
    try:
        for _ in range(ROUNDS):
            res["ours get"].append(timed(cli, [OURS + "/tftp", "-g", "-r", "big.bin", "-l",
                                               work + "/o.bin", SRV]))
            res["hpa get"].append(timed(cli, ["/usr/bin/tftp", "-m", "octet", SRV, "-c", "get",
                                              "big.bin", work + "/h.bin"]))
            res["ours put"].append(timed(cli, [OURS + "/tftp", "-p", "-l", work + "/up.bin", "-r",
                                               "o_up.bin", SRV]))
            res["hpa put"].append(timed(cli, ["/usr/bin/tftp", "-m", "octet", SRV, "-c", "put",
                                              work + "/up.bin", "h_up.bin"]))
        for f in ("o.bin", "h.bin"):
            with open(os.path.join(work, f), "rb") as fh:
                assert fh.read() == body, f
        for f in ("o_up.bin", "h_up.bin"):
            with open(os.path.join(root, f), "rb") as fh:
                assert fh.read() == body, f
    finally:
        d.kill()
        d.wait()
        subprocess.run(["rm", "-rf", root, work])
    mbs = {k: SIZE / statistics.median(v) / 1e6 for k, v in res.items()}
    for what in ("get", "put"):
        print("tftp %s of 50 MB: ours %.2f MB/s, tftp-hpa %.2f MB/s, ratio %.2f" % (
            what, mbs["ours " + what], mbs["hpa " + what], mbs["ours " + what] / mbs["hpa " + what]))


def hyperfine(ns, cmds):
    out = tempfile.mktemp(suffix=".json")
    in_ns(ns, ["hyperfine", "-N", "--warmup", "3", "--runs", "30", "--export-json", out] + cmds,
          check=True)
    with open(out) as f:
        data = json.load(f)
    os.unlink(out)
    return [r["median"] for r in data["results"]]


def display_bench(topo):
    ns = topo.host("many")
    batch = "".join("link add qv%da type veth peer name qv%db\n" % (i, i) for i in range(100))
    batch += "".join("link set qv%d%s up\n" % (i, s) for i in range(100) for s in "ab")
    batch += "".join("addr add 198.18.12.%d/32 dev qv%da\n" % (i + 1, i) for i in range(100))
    for i in range(1000):
        batch += "route add 198.19.%d.%d/32 dev qv0a\n" % (i // 250, i % 250 + 1)
    p = subprocess.run(["ip", "netns", "exec", ns, "ip", "-batch", "-"], input=batch.encode(),
                       capture_output=True)
    if p.returncode:
        raise RuntimeError(p.stderr)
    ours, theirs = hyperfine(ns, [OURS + "/ifconfig -a", "/usr/sbin/ifconfig -a"])
    print("ifconfig -a of 200 interfaces: ours %.2f ms, net-tools %.2f ms, time ratio %.2f" % (
        ours * 1e3, theirs * 1e3, ours / theirs))
    ours, theirs, ip = hyperfine(ns, [OURS + "/route -n", "/usr/sbin/route -n", "ip route show"])
    print("route -n of 1,000 routes: ours %.2f ms, net-tools %.2f ms (ratio %.2f), "
          "ip route %.2f ms (ratio %.2f)" % (ours * 1e3, theirs * 1e3, ours / theirs, ip * 1e3,
                                              ours / ip))


def ping_bench(topo):
    a = topo.host("pa", "198.18.13.1/24")
    topo.host("pb", "198.18.13.2/24")
    ours = in_ns(a, [OURS + "/ping", "-c", "10", "198.18.13.2"]).stdout.decode()
    theirs = in_ns(a, ["/usr/bin/ping", "-c", "10", "198.18.13.2"]).stdout.decode()
    m1 = re.search(r"round-trip min/avg/max = ([\d.]+)/([\d.]+)/([\d.]+) ms", ours)
    m2 = re.search(r"rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)", theirs)
    print("ping -c 10 round trip min/avg/max: ours %s/%s/%s ms (tenths), iputils %s/%s/%s ms" % (
        m1.groups() + m2.groups()))


def main():
    with qvkit.Topology() as topo:
        tftp_bench(topo)
        display_bench(topo)
        ping_bench(topo)


main()
