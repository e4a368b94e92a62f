"""Start-up and dispatch of the executable against the system's programs:
`qorvane true` and a `true` link against /bin/true, `qorvane echo x` and
an `echo` link against /bin/echo. spawntime.c (built in a temporary
folder) runs every command once per round, in an order that rotates from
round to round, so drift of the machine falls on all alike, and reports
medians of the wall time, the child's processor time and its page faults.
Then the relocations the loader applies at every start. Nothing is
asserted; nothing is written outside a temporary folder."""
import os
import subprocess
import sys
import tempfile

from benchenv import SRC, use_build

BUILD = use_build(sys.argv[1] if len(sys.argv) > 1 else None)
BIN = os.path.join(BUILD, "qorvane")
RUNS = int(os.environ.get("QV_BENCH_RUNS", "2000"))
WARMUP = 200


def relocations(path):
    out = subprocess.run(["readelf", "-rW", path], capture_output=True, text=True,
                         check=True).stdout
    kinds = [l.split()[2] for l in out.splitlines() if " R_" in l]
    relative = sum(1 for k in kinds if k.endswith("_RELATIVE"))
    lazy = sum(1 for k in kinds if k.endswith("_JUMP_SLOT"))
    return relative, len(kinds) - relative - lazy, lazy


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit("dispatch: %s not built (run scripts/test or cmake --build --preset default)"
                 % BIN)
    with tempfile.TemporaryDirectory() as tmp:
        spawntime = os.path.join(tmp, "spawntime")
        subprocess.run(["cc", "-O2", "-o", spawntime, os.path.join(SRC, "bench", "spawntime.c")],
                       check=True)
        for name in ("true", "echo"):
            os.symlink(BIN, os.path.join(tmp, name))
        commands = [
            ("system /bin/true", ["/bin/true"], 0),
            ("qorvane true", [BIN, "true"], 0),
            ("true link", [os.path.join(tmp, "true")], 0),
            ("system /bin/echo x", ["/bin/echo", "x"], 3),
            ("qorvane echo x", [BIN, "echo", "x"], 3),
            ("echo link x", [os.path.join(tmp, "echo"), "x"], 3),
        ]
        argv = [spawntime, str(RUNS), str(WARMUP)]
        for i, (_, cmd, _) in enumerate(commands):
            argv += (["--"] if i else []) + cmd
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rows = [list(map(float, l.split())) for l in out.splitlines()]
    print("%d rounds; medians: wall and processor time in microseconds, page faults"
          % RUNS)
    print("%-20s %9s %9s %9s %7s %9s %7s %7s" % ("command", "wall", "q1", "q3", "ratio",
                                               "cpu", "ratio", "faults"))
    for (name, _, base), (med, q1, q3, cpu, faults) in zip(commands, rows):
        peer = rows[base]
        print("%-20s %9.1f %9.1f %9.1f %7.3f %9.1f %7.3f %7.0f"
              % (name, med, q1, q3, med / peer[0], cpu, cpu / peer[3], faults))
    print("(ratios against the system program of the same group)")
    print()
    print("relocations: relative and by symbol at start-up, by symbol at a first call")
    for path in ("/bin/true", BIN):
        print("  %-40s %6d %6d %6d" % ((path,) + relocations(path)))


main()
