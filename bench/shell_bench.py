"""Workloads for the shell and for dash, run alternately in one process
tree: median wall time and peak resident memory of each, and the ratio
ours / dash (at most 1.0 is the goal)."""
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
SH = os.environ.get("QV_BENCH_SH", os.path.join(SRC, "build/default/links/sh"))
DASH = "/usr/bin/dash"
TIME = "/usr/bin/time"
RUNS = int(os.environ.get("QV_BENCH_RUNS", "11"))

DIGITS = "0 1 2 3 4 5 6 7 8 9"


def nest(levels, body):
    """for loops over the ten digits, levels deep (10 ** levels passes)."""
    names = "abcd"[:levels]
    head = "".join("for %s in %s; do " % (n, DIGITS) for n in names)
    return head + body + "; done" * levels


def workloads(d):
    words = " ".join("w%03d" % i for i in range(400))
    with open(os.path.join(d, "long.sh"), "w") as f:
        for i in range(5000):
            f.write(["x%d=$y; y=${x%d-z}\n" % (i, i),
                     "if test a = b; then : one; elif false; then : two; fi\n",
                     "for i in a b c; do case $i in a) : a;; *) : other;; esac; done\n",
                     "while false; do :; done > /dev/null\n"][i % 4])
    glob = os.path.join(d, "glob")
    os.mkdir(glob)
    for i in range(10000):
        open(os.path.join(glob, "name%05d" % i), "w").close()
    with open(os.path.join(d, "dotted"), "w") as f:
        f.write("v=$a$b; w=${v-x}\n")
    return [
        ("built-ins and assignments", ["-c", nest(4, "x=$a$b; y=$c$d; : $x $y")], d),
        ("field splitting, parameters", ["-c", "list='%s'; %s" % (
            words, nest(2, "set -- $list; for w in $list; do v=${w}x; done"))], d),
        ("parse a 5,000-line script", ["-n", os.path.join(d, "long.sh")], d),
        ("fork/exec a program", ["-c", nest(3, "/bin/true")], d),
        ("command substitution", ["-c", nest(3, "x=`:`")], d),
        ("globbing 10,000 names", ["-c", nest(2, "set -- *99*")], glob),
        ("here-documents", ["-c", nest(3, "{ read l; } <<EOF\nline $a\nEOF\n:")], d),
        (". file", ["-c", nest(3, ". ./dotted")], d),
    ]


def run_once(shell, args, cwd):
    """Wall time and peak resident size (KiB) of one run. GNU time forks
    the shell from its own small process and reports that child's peak: a
    child of this interpreter would start with its pages counted."""
    rss = os.path.join(cwd, ".rss")
    null = os.open(os.devnull, os.O_RDWR)
    here = os.getcwd()
    os.chdir(cwd)
    t0 = time.monotonic()
    try:
        pid = os.posix_spawn(TIME, [TIME, "-f", "%M", "-o", rss, shell] + args, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                           (os.POSIX_SPAWN_DUP2, null, 1)])
    finally:
        os.chdir(here)
        os.close(null)
    _, status, _ = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s %s failed: %r" % (shell, args[:1], status))
    with open(rss) as f:
        return wall, int(f.read().split()[-1])


def main():
    if not os.path.exists(SH):
        sys.exit("shell: %s not built (cmake --build --preset default)" % SH)
    d = tempfile.mkdtemp(prefix="qvshbench-")
    try:
        print("%-30s %10s %10s %7s %9s %9s %7s" % (
            "workload", "ours ms", "dash ms", "ratio", "ours KiB", "dash KiB", "ratio"))
        for name, args, cwd in workloads(d):
            ours, dash, ours_rss, dash_rss = [], [], 0, 0
            for _ in range(RUNS):
                w, r = run_once(SH, args, cwd)
                ours.append(w)
                ours_rss = max(ours_rss, r)
                w, r = run_once(DASH, args, cwd)
                dash.append(w)
                dash_rss = max(dash_rss, r)
            o, s = statistics.median(ours), statistics.median(dash)
            print("%-30s %10.1f %10.1f %7.2f %9d %9d %7.2f" % (
                name, o * 1e3, s * 1e3, o / s, ours_rss, dash_rss, ours_rss / dash_rss))
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
