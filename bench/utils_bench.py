"""ls, ps and test against their usual peers, side by side in one run:

- `ls -l` of a folder of 10,000 entries (tmpfs) against coreutils `ls -ln`
  (numeric owners, as ours prints) and `ls -l`, `ls -C` in columns, and
  `ls` alone (one name per line);
- `ps` over 2,000 processes of a PID namespace against procps `ps ax`;
- `test -f FILE` run 1,000 times from a dash loop, ours against coreutils'
  test binary;
- the peak resident memory of one run of each (GNU time).

Everything runs inside one kit sandbox (its own PID and mount
namespaces); nothing is asserted, it prints times and ratios."""
import json
import os

from benchenv import use_build  # noqa: E402

BUILD = use_build()

import qvkit  # noqa: E402

qvkit.LINKS = os.environ["QV_LINKS"]
qvkit.BUILD = BUILD
ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C", "TZ": "UTC0"}
ENTRIES = int(os.environ.get("ENTRIES", "10000"))
PROCS = int(os.environ.get("PROCS", "2000"))
LOOPS = int(os.environ.get("LOOPS", "1000"))

def hyperfine(sb, pairs, runs):
    out = os.path.join(sb.dir, qvkit.unique("hf") + ".json")
    cmd = ["/usr/bin/hyperfine", "-N", "--warmup", "3", "--min-runs", str(runs), "--export-json", out]
    for name, command in pairs:
        cmd += ["-n", name, command]
    r = sb.run(cmd, env=ENV, timeout=900)
    if r.status != 0:
        raise RuntimeError(r.stderr.decode())
    with open(out) as f:
        return {x["command"]: (x["mean"], x["median"]) for x in json.load(f)["results"]}


def peak_kib(sb, argv):
    # GNU time: a small parent, so the figure is the program's own.
    r = sb.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr"] + argv, env=ENV, timeout=300)
    return int(r.stderr.split()[-1])


def report(title, times, peaks, ours, peer):
    # Means and medians: on a busy machine a few slow runs move the mean.
    print(title)
    print("  %-28s %10s %10s %8s %10s" % ("command", "mean ms", "median ms", "ratio", "peak KiB"))
    for name, (mean, median) in times.items():
        print("  %-28s %10.2f %10.2f %8.2f %10d" % (name, mean * 1e3, median * 1e3,
                                                    mean / times[peer][0], peaks.get(name, 0)))
    print("  ratio %s / %s: time %.2f (medians %.2f), memory %.2f" % (
        ours, peer, times[ours][0] / times[peer][0], times[ours][1] / times[peer][1],
        peaks[ours] / peaks[peer]))


def bench_ls(sb):
    d = os.path.join(sb.dir, "many")
    sb.mount("tmpfs", d, "tmpfs", "mode=755")
    host = sb.host_path(d)
    for i in range(ENTRIES):
        with open(os.path.join(host, "file-%05d.dat" % i), "wb") as f:
            f.write(b"x" * (i % 500))
    ls = qvkit.applet("ls")
    pairs = [("qorvane ls -l", "%s -l %s" % (ls, d)),
             ("coreutils ls -ln", "/bin/ls -ln %s" % d),
             ("coreutils ls -l", "/bin/ls -l %s" % d)]
    means = hyperfine(sb, pairs, 20)
    peaks = {n: peak_kib(sb, c.split()) for n, c in pairs}
    report("ls -l of %d entries" % ENTRIES, means, peaks, "qorvane ls -l", "coreutils ls -ln")
    pairs = [("qorvane ls -C", "%s -C -w 80 %s" % (ls, d)),
             ("coreutils ls -C", "/bin/ls -C -w 80 %s" % d)]
    means = hyperfine(sb, pairs, 20)
    peaks = {n: peak_kib(sb, c.split()) for n, c in pairs}
    report("ls -C of %d entries" % ENTRIES, means, peaks, "qorvane ls -C", "coreutils ls -C")
    # Without options, into a pipe: one name per line.
    pairs = [("qorvane ls", "%s %s" % (ls, d)), ("coreutils ls", "/bin/ls %s" % d)]
    means = hyperfine(sb, pairs, 20)
    peaks = {n: peak_kib(sb, c.split()) for n, c in pairs}
    report("ls of %d entries" % ENTRIES, means, peaks, "qorvane ls", "coreutils ls")


def bench_ps(sb):
    # The sleepers are children of one shell in the sandbox.
    sp = sb.spawn(["/bin/sh", "-c", "for i in $(seq %d); do sleep 1000 & done; wait" % PROCS])
    qvkit.wait_until(lambda: len(sb.pids("sleep")) >= PROCS, timeout=120, what="sleepers")
    ps = qvkit.applet("ps")
    pairs = [("qorvane ps", ps), ("procps ps ax", "/bin/ps ax")]
    means = hyperfine(sb, pairs, 10)
    peaks = {n: peak_kib(sb, c.split()) for n, c in pairs}
    report("ps over %d processes" % PROCS, means, peaks, "qorvane ps", "procps ps ax")
    sp.kill()


def bench_test(sb):
    loop = ('i=0; while [ $i -lt %d ]; do "$0" -f /etc/passwd; i=$((i+1)); done' % LOOPS)
    pairs = [("qorvane test", "/bin/dash -c '%s' %s" % (loop, qvkit.applet("test"))),
             ("coreutils test", "/bin/dash -c '%s' /usr/bin/test" % loop)]
    means = hyperfine(sb, [(n, c) for n, c in pairs], 5)
    peaks = {"qorvane test": peak_kib(sb, [qvkit.applet("test"), "-f", "/etc/passwd"]),
             "coreutils test": peak_kib(sb, ["/usr/bin/test", "-f", "/etc/passwd"])}
    report("test -f in a dash loop of %d" % LOOPS, means, peaks, "qorvane test", "coreutils test")


def main():
    with qvkit.Sandbox(timeout=1800) as sb:
        bench_ls(sb)
        print()
        bench_test(sb)
        print()
        bench_ps(sb)


if __name__ == "__main__":
    main()
