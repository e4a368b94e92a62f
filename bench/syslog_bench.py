"""Records per second into syslogd's ring and into its log file, for a
burst from several senders at once, against rsyslog (imuxsock on a socket
of its own, omfile), and the resident memory of each daemon afterwards.

Everything runs inside one sandbox (private /var, /dev, IPC, PID and
network namespaces); rsyslogd is started there with -n -f CONF -i PIDFILE
and never as the machine's service. The senders are util-linux logger
processes (-u SOCKET -f FILE), the same for both daemons. Nothing here is
asserted: it prints the numbers and their ratios."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
BUILD = os.environ.get("QV_BUILD", os.path.join(SRC, "build", "default"))
os.environ.setdefault("QV_BIN", os.path.join(BUILD, "qorvane"))
os.environ.setdefault("QV_LINKS", os.path.join(BUILD, "links"))
os.environ.setdefault("QV_BUILD", BUILD)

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


def burst(sb, sock, done, timeout=120):
    """Start the senders together; return seconds until done() says all
    records are in (or None on time-out)."""
    t0 = time.monotonic()
    senders = [sb.spawn(["/usr/bin/logger", "-u", sock, "-t", "b%d" % i, "-f", "/var/in%d" % i], env=ENV)
               for i in range(SENDERS)]
    deadline = t0 + timeout
    while not done():
        if time.monotonic() > deadline:
            for s in senders:
                s.kill()
            return None
        time.sleep(0.01)
    t = time.monotonic() - t0
    for s in senders:
        s.wait(10)
    return t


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
                done = lambda: count_lines(sb, "/var/rsys.log") >= total  # noqa: E731
                got = lambda: count_lines(sb, "/var/rsys.log")  # noqa: E731
            else:
                args = ["-n", "-C"] if mode == "ring" else ["-n", "-O", "/var/messages"]
                d = sb.spawn(["syslogd"] + args, env=ENV)
                qvkit.wait_until(lambda: sb.exists("/var/log"), what="syslogd socket")
                pid = sb.wait_pid("syslogd")
                sock = "/var/log"
                done = lambda: d.stdout.count(b"Receive message:") >= total  # noqa: E731
                got = lambda: d.stdout.count(b"Receive message:")  # noqa: E731
            t = burst(sb, sock, done)
            time.sleep(0.3)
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
