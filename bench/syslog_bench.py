"""Records per second into syslogd's ring and into its log file, for a
burst from several senders at once, against rsyslog (imuxsock on a socket
of its own, omfile), and the resident memory of each daemon afterwards.

Everything runs inside one sandbox (private /var, /dev, IPC, PID and
network namespaces); rsyslogd is started there with -n -f CONF -i PIDFILE
and never as the machine's service. The senders are util-linux logger
processes (-u SOCKET -f FILE), the same for both daemons. Nothing here is
asserted: it prints the numbers and their ratios."""
import os
import time

from benchenv import use_build  # noqa: E402

BUILD = use_build()

import qvkit  # noqa: E402

qvkit.LINKS = os.environ["QV_LINKS"]
qvkit.BUILD = BUILD
SENDERS = int(os.environ.get("SENDERS", "4"))
PER_SENDER = int(os.environ.get("RECORDS", "20000"))
TEXT = b"bench record %06d from sender %d with some ordinary payload text\n"
ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "UTC0"}

RSYSLOG_CONF = """
global(workDirectory="/var/tmp")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="/var/rsys.sock" RateLimit.Interval="0")
module(load="builtin:omfile")
*.* action(type="omfile" file="/var/rsys.log")
"""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for ln in f:
            if ln.startswith("VmRSS:"):
                return int(ln.split()[1])
    return 0


def count_lines(sb, path):
    try:
        return sb.read(path).count(b"\n")
    except FileNotFoundError:
        return 0


def tail(path, n=4096):
    try:
        with open(path, "rb") as f:
            f.seek(0, 2)
            f.seek(max(0, f.tell() - n))
            return f.read()
    except FileNotFoundError:
        return b""


def burst(sb, sock, out_path, timeout=120):
    """Start the senders together; once they have all ended, send a marker
    record; return the seconds until the marker shows in the daemon's
    output (or None on time-out). Datagrams of one socket are taken in
    order, so everything before the marker is in by then."""
    t0 = time.monotonic()
    senders = [sb.spawn(["/usr/bin/logger", "-u", sock, "-t", "b%d" % i, "-f", "/var/in%d" % i], env=ENV)
               for i in range(SENDERS)]
    for s in senders:
        if s.wait(timeout).status is None:
            return None
    sb.run(["/usr/bin/logger", "-u", sock, "-t", "end", "end-of-burst"], env=ENV)
    deadline = t0 + timeout
    while b"end-of-burst" not in tail(out_path):
        if time.monotonic() > deadline:
            return None
        time.sleep(0.002)
    return time.monotonic() - t0


def main():
    total = SENDERS * PER_SENDER
    results = {}
    for mode in ("ring", "file", "rsyslog"):
        with qvkit.Sandbox(dev=True, timeout=300) as sb:
            for i in range(SENDERS):
                sb.write("/var/in%d" % i, b"".join(TEXT % (j, i) for j in range(PER_SENDER)))
            if mode == "rsyslog":
                sb.write("/var/rsys.conf", RSYSLOG_CONF.encode())
                d = sb.spawn(["/usr/sbin/rsyslogd", "-n", "-f", "/var/rsys.conf", "-i", "/var/run/rsys.pid"],
                             env=ENV)
                qvkit.wait_until(lambda: sb.exists("/var/rsys.sock"), what="rsyslog socket")
                pid = sb.wait_pid("rsyslogd")
                sock = "/var/rsys.sock"
                out_path = sb.host_path("/var/rsys.log")
                got = lambda: count_lines(sb, "/var/rsys.log") - 1  # noqa: E731
            else:
                args = ["-n", "-C"] if mode == "ring" else ["-n", "-O", "/var/messages"]
                d = sb.spawn(["syslogd"] + args, env=ENV)
                qvkit.wait_until(lambda: sb.exists("/var/log"), what="syslogd socket")
                pid = sb.wait_pid("syslogd")
                sock = "/var/log"
                out_path = d.out_path
                got = lambda: d.stdout.count(b"Receive message:") - 1  # noqa: E731
            t = burst(sb, sock, out_path)
            n = got()
            results[mode] = (t, n, rss_kib(pid))
            d.kill()
    print("%d senders x %d records" % (SENDERS, PER_SENDER))
    for mode, (t, n, rss) in results.items():
        rate = "%.0f records/s" % (n / t) if t else "timed out"
        print("%-8s %-18s received %d of %d (lost %d), RSS %d KiB" % (mode, rate, n, total, total - n, rss))
    rt = results["rsyslog"][0]
    for mode in ("ring", "file"):
        t = results[mode][0]
        if t and rt:
            print("%s vs rsyslog: %.2fx the rate, %.2fx the memory" %
                  (mode, rt / t, results[mode][2] / max(1, results["rsyslog"][2])))


if __name__ == "__main__":
    main()
