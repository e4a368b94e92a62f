"""The shell against Debian's dash on the kinds of work a router's start-up
scripts do, one workload of each kind, sized as real scripts are.

Everything runs in one kit sandbox (binsh: "/bin/sh" there is our shell, as
on the router, so a command substitution starts our shell again; dash's
own forks itself). A driver inside, pinned with taskset to one processor
(QV_BENCH_CPU, default the last one this process may use) together with
everything it starts, runs each workload with the two shells in rounds,
each round in another order, QV_BENCH_RUNS rounds (default 11). Printed
per workload: the median processor times (user and system, children
included: on a shared machine they vary less than wall times), the median
of the rounds' ratios ours / dash (at most 1.0 is the goal) and the same
for wall times, and the peak resident memory of each (GNU time's figure;
the most of any run) with its ratio. QV_BENCH_BEFORE=BUILD (a build
folder) adds that build's shell to every round, for figures before and
after a change measured side by side (its command substitutions start the
"/bin/sh" of the build under test).

QV_BENCH_ONLY=word,word runs only the workloads whose names hold one of
the words. With --profile, each workload instead runs once per shell under
callgrind (the shell's own process only, not its children): instructions
of each (and of QV_BENCH_BEFORE's) and their ratios, the shares of the
arena and of variable lookups, and the functions of ours costing the
most."""
import json
import os
import re
import statistics
import subprocess
import sys
import time

DIGITS = "0 1 2 3 4 5 6 7 8 9"
TIME = "/usr/bin/time"
ENV = {"PATH": "/usr/bin:/bin", "HOME": "/", "LC_ALL": "C"}


def nest(levels, body):
    """for loops over the ten digits, levels deep (10 ** levels passes)."""
    names = "abcd"[:levels]
    head = "".join("for %s in %s; do\n" % (n, DIGITS) for n in names)
    return head + body + "\n" + "done\n" * levels


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


# The settings file a start-up script sources: assignments from other
# settings, defaults, case decisions and a little flow, as such files are.
DOT_FILE = """\
# LAN and WAN settings of the router
LAN_IF=br0
LAN_PORTS="eth0.1 eth0.2 eth0.3 eth0.4"
LAN_ADDR=198.18.0.1
LAN_MASK=255.255.255.0
LAN_NET=198.18.0.0
LAN_START=${LAN_START-100}
LAN_END=${LAN_END-199}
LAN_LEASE=${LAN_LEASE-86400}
LAN_DOMAIN=${LAN_DOMAIN-lan}
WAN_IF=eth1
WAN_PROTO=${WAN_PROTO-dhcp}
WAN_MTU=${WAN_MTU-1500}
WAN_HOSTNAME=${HOSTNAME-router}
PID_DIR=/var/run
LOG_DIR=/var/log
DHCPD_PID=$PID_DIR/dazere.pid
DHCPC_PID=$PID_DIR/vavuve.$WAN_IF.pid
DHCPD_CONF=/etc/dazere.conf
SYSLOG_OPTS="-C -O $LOG_DIR/messages"
case $WAN_PROTO in
dhcp) WAN_CMD="vavuve -i $WAN_IF -p $DHCPC_PID -H $WAN_HOSTNAME" ;;
static) WAN_CMD="ifconfig $WAN_IF $WAN_ADDR netmask $WAN_MASK" ;;
pppoe) WAN_CMD="pppd $WAN_IF" ;;
*) WAN_CMD=: ;;
esac
case $LAN_IF in
br*) LAN_BRIDGE=yes ;;
*) LAN_BRIDGE=no ;;
esac
case $QOS in on) SHAPER=yes ;; esac
for port in $LAN_PORTS; do
    case $port in
    *.1) FIRST_PORT=$port ;;
    *.4) LAST_PORT=$port ;;
    esac
done
NTP_SERVERS="0.pool.ntp.example 1.pool.ntp.example 2.pool.ntp.example"
DNS_SERVERS=${DNS_SERVERS-"198.18.20.1"}
FIREWALL=${FIREWALL-on}
case $FIREWALL in
on|yes|1) FW_RULES="$LAN_IF:$LAN_NET/$LAN_MASK $WAN_IF:any" ;;
*) FW_RULES= ;;
esac
UPNP=${UPNP-off}
QOS=${QOS-off}
TZ=${TZ-UTC0}
LED_WAN=/proc/led/wan
LED_LAN=/proc/led/lan
WEB_PORT=${WEB_PORT-80}
WEB_ROOT=/www
WEB_USER=${WEB_USER-admin}
BOOT_DONE=$PID_DIR/boot.done
"""


def workloads(d):
    """(name, script path, folder it runs in) of each workload."""
    def script(name, text):
        path = os.path.join(d, name + ".sh")
        write(path, text)
        return path

    with open(os.path.join(d, "leases"), "w") as f:
        for i in range(20000):
            f.write("host%05d 198.18.%d.%d 02:00:00:%02x:%02x:%02x\n" % (
                i, i // 250, i % 250 + 1, i // 65536, i // 256 % 256, i % 256))
    write(os.path.join(d, "settings"), DOT_FILE)
    write(os.path.join(d, "hostname"), "router.lan\n")
    glob = os.path.join(d, "init.d")
    os.mkdir(glob)
    for i in range(100):
        for kind in ("S%02dservice%d" % (i, i), "K%02dservice%d" % (i, i), "svc%d.conf" % i,
                     "helper%d.sh" % i, "README.%d" % i):
            open(os.path.join(glob, kind), "w").close()
    # A list as long as a lease table's addresses.
    write(os.path.join(d, "macs"), "".join("02:00:00:00:%02x:%02x\n" % (i // 256, i % 256)
                                         for i in range(300)))
    path = ":".join("/opt/pkg%d/bin" % i for i in range(12)) + ":/usr/sbin:/usr/bin:/sbin:/bin"
    return [
        ("counter loop with expr", script("counter", """\
i=0
while :; do
    i=`expr $i + 1`
    case $i in 100) break ;; esac
done
"""), d),
        ("read loop, 20,000 lines", script("read", """\
while read name addr mac; do
    case $name in
    *00) last=$addr ;;
    esac
done < leases
"""), d),
        ("here-documents", script("heredoc", nest(3, """\
while read key value; do
    last=$value
done <<EOF
interface $a$b$c
address 198.18.$a.$b
netmask 255.255.255.0
router 198.18.$a.1
domain lan$c
lease 86400
EOF""")), d),
        ("variable expansion", script("expand", """\
prefix=/var/run/dhcp
iface=eth0
suffix=.pid
host=router
domain=example.lan
""" + nest(4, """\
pid_file=$prefix/$iface.$a$b$c$suffix
fqdn=$host.$domain
line="$fqdn $pid_file ${iface}:$a ${mtu-1500} $host-$domain-$c"
copy=${line}
other="$copy $fqdn $prefix $suffix"
""")), d),
        ("field splitting at IFS", script("split", """\
set -- `cat macs`
path=%s
""" % path + nest(2, """\
for mac in $*; do last=$mac; done
IFS=:
for dir in $path; do p=$dir; done
IFS=' 	
'""")), d),
        ("globbing with case", script("glob", nest(2, """\
for f in init.d/*; do
    case $f in
    */S[0-9][0-9]*) start=$f ;;
    */K[0-9][0-9]*) stop=$f ;;
    *.conf) conf=$f ;;
    *.sh) helper=$f ;;
    *) other=$f ;;
    esac
done""")), d),
        (". files", script("dot", nest(3, ". ./settings")), d),
        ("fork/exec with pipes", script("pipes", nest(2, """\
cat hostname | tr a-z A-Z | cat > /dev/null""")), d),
    ]


def run_once(shell, args, rss):
    """Processor time (user and system, the shell's and its children's),
    wall time and peak resident size (KiB) of one run. GNU time forks the
    shell from its own small process and reports that child's peak: a
    child of this interpreter would start with its pages counted."""
    null = os.open(os.devnull, os.O_RDWR)
    t0 = time.monotonic()
    try:
        pid = os.posix_spawn(TIME, [TIME, "-f", "%M", "-o", rss, shell] + args, ENV,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                           (os.POSIX_SPAWN_DUP2, null, 1)])
    finally:
        os.close(null)
    _, status, use = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s %s failed: %r" % (shell, args, status))
    with open(rss) as f:
        return use.ru_utime + use.ru_stime, wall, int(f.read().split()[-1])


def measure(shells, name, args, cwd, runs):
    """Runs the shells ({"ours", "dash"} and maybe "before") in rounds, each
    round in another order. Prints the median processor times, the median
    of the rounds' ratios to dash (and of the wall times'), the most memory
    of any run; returns ours' ratio."""
    rss = os.path.join(cwd, ".rss")
    os.chdir(cwd)
    names = list(shells)
    cpu = {n: [] for n in names}
    peak = {n: 0 for n in names}
    ratios = {n: [] for n in names}
    wall_ratios = []
    for i in range(runs):
        got = {}
        for n in names[i % len(names):] + names[:i % len(names)]:
            got[n] = run_once(shells[n], args, rss)
            cpu[n].append(got[n][0])
            peak[n] = max(peak[n], got[n][2])
        for n in names:
            ratios[n].append(got[n][0] / got["dash"][0])
        wall_ratios.append(got["ours"][1] / got["dash"][1])
    ratio = statistics.median(ratios["ours"])
    line = "%-26s %8.1f %8.1f %6.2f %6.2f %8d %8d %6.2f" % (
        name, statistics.median(cpu["ours"]) * 1e3, statistics.median(cpu["dash"]) * 1e3, ratio,
        statistics.median(wall_ratios), peak["ours"], peak["dash"], peak["ours"] / peak["dash"])
    if "before" in shells:
        line += " %8.1f %6.2f %8d" % (statistics.median(cpu["before"]) * 1e3,
                                       statistics.median(ratios["before"]), peak["before"])
    print(line, flush=True)
    return ratio


def callgrind(shell, args, cwd, out, dash):
    # Debian's valgrind is a script for "/bin/sh", which is ours here.
    r = subprocess.run([dash, "/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] +
                       [shell] + args, cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("callgrind of %s failed:\n%s" % (shell, r.stderr))
    text = subprocess.run(["callgrind_annotate", "--threshold=100", out],
                          capture_output=True, text=True, check=True).stdout
    total, funcs = 0, []
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?)(?: \[.*\])?$", line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        if m.group(2) == "PROGRAM TOTALS":
            total = n
        else:
            funcs.append((n, m.group(2).split(":", 1)[-1]))
    return total, funcs


# Functions of the cost centres followed from one change to the next.
GROUPS = [("arena", re.compile(r"msh::(\(anonymous namespace\)::)?(getcell|release_cell|"
                              r"release_area|merge_free_cells|set_cell_area|absorbed|count_in|"
                              r"count_out|alloc_space|area_copy_text|forget_low|newer_cells|"
                              r"search|search_keeping|indexed_search|end_round|"
                              r"make_released_set)\b")),
          ("variable lookup", re.compile(r"msh::(\(anonymous namespace\)::)?(lookup|"
                                         r"find_variable|name_matches|variable_value|"
                                         r"make_table|table_put|table_add)\b"))]


def profile(sh, dash, name, args, cwd, before=None):
    o, funcs = callgrind(sh, args, cwd, os.path.join(cwd, ".cg-ours"), dash)
    s, _ = callgrind(dash, args, cwd, os.path.join(cwd, ".cg-dash"), dash)
    line = "%s: %d instructions, dash %d, ratio %.2f" % (name, o, s, o / s)
    if before:
        b, before_funcs = callgrind(before, args, cwd, os.path.join(cwd, ".cg-before"), dash)
        line += "; before %d, ratio %.2f, ours/before %.3f" % (b, b / s, o / b)
    print(line)
    for group, pattern in GROUPS:
        n = sum(c for c, fn in funcs if pattern.match(fn))
        text = "    %5.1f%%  (%s)" % (100.0 * n / o, group)
        if before:
            n = sum(c for c, fn in before_funcs if pattern.match(fn))
            text += ", before %.1f%%" % (100.0 * n / b)
        print(text)
    for n, fn in funcs[:8]:
        print("    %5.1f%%  %s" % (100.0 * n / o, fn))
    sys.stdout.flush()


def inner(cfg):
    d = cfg["dir"]
    # Here-document bodies go to the same memory file system.
    ENV["TMPDIR"] = d
    only = [w for w in cfg["only"].split(",") if w]
    chosen = [w for w in workloads(d) if not only or any(o in w[0] for o in only)]
    if cfg["profile"]:
        for name, script, cwd in chosen:
            profile(cfg["sh"], cfg["dash"], name, [script], cwd, cfg["before"])
        return
    shells = {"ours": cfg["sh"], "dash": cfg["dash"]}
    head = "%-26s %8s %8s %6s %6s %8s %8s %6s" % (
        "workload", "ours ms", "dash ms", "ratio", "wall", "ours KiB", "dash KiB", "ratio")
    if cfg["before"]:
        shells["before"] = cfg["before"]
        head += " %8s %6s %8s" % ("before", "ratio", "KiB")
    print(head, flush=True)
    ratios = [measure(shells, name, [script], cwd, cfg["runs"]) for name, script, cwd in chosen]
    if len(ratios) > 1:
        print("geometric mean of the time ratios: %.2f" % statistics.geometric_mean(ratios))


def main():
    from benchenv import use_build
    use_build()
    import qvkit
    sh = os.path.join(os.environ["QV_LINKS"], "sh")
    if not os.path.exists(sh):
        sys.exit("shell: %s not built (cmake --build --preset default)" % sh)
    cpu = os.environ.get("QV_BENCH_CPU", str(max(os.sched_getaffinity(0))))
    profiling = "--profile" in sys.argv[1:]
    before = os.environ.get("QV_BENCH_BEFORE")
    if before:
        before = os.path.join(os.path.abspath(before), "links", "sh")
    with qvkit.Sandbox(binsh=True, timeout=3600) as sb:
        work = os.path.join(sb.dir, "work")
        sb.mount("tmpfs", work, "tmpfs", "mode=755")
        cfg = {"sh": sh, "dash": sb.dash, "dir": work,
               "runs": int(os.environ.get("QV_BENCH_RUNS", "11")),
               "only": os.environ.get("QV_BENCH_ONLY", ""), "profile": profiling,
               "before": before}
        print("shell against dash on processor %s%s" % (
            cpu, ", callgrind" if profiling else ", %d rounds" % cfg["runs"]), flush=True)
        p = sb.spawn(["/usr/bin/taskset", "-c", cpu, "/usr/bin/python3",
                      os.path.abspath(__file__), "--inner", json.dumps(cfg)], env=ENV)
        shown = 0
        while p.p.poll() is None:
            time.sleep(0.5)
            out = p.stdout
            sys.stdout.write(out[shown:].decode())
            sys.stdout.flush()
            shown = len(out)
        sys.stdout.write(p.stdout[shown:].decode())
        if p.p.returncode != 0:
            sys.exit("shell benchmark failed:\n" + p.stderr.decode())


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inner"]:
        inner(json.loads(sys.argv[2]))
    else:
        main()
