"""Time from Tab Tab to the end of the candidate listing (the line drawn
again under it) on a pty, for the line editor (through the test program
that reads lines with it) and for bash's readline, over the same trees: a
PATH directory of 5,000 programs (command completion) and a working
directory of 10,000 files (file-name completion). Both run side by side in
one run; the ratio is editor / bash (below 1: the editor is faster).
Nothing is asserted."""
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

from benchenv import use_build  # noqa: E402

BUILD = use_build()

import qvkit  # noqa: E402

TRIALS = int(os.environ.get("TRIALS", "15"))
PROGRAMS = 5000
FILES = 10000

INPUTRC = """set completion-query-items 0
set page-completions off
set bell-style none
set show-all-if-ambiguous off
"""


def make_trees(root):
    progs = os.path.join(root, "progs")
    files = os.path.join(root, "files")
    os.mkdir(progs)
    os.mkdir(files)
    for i in range(PROGRAMS):
        p = os.path.join(progs, "prog%04d" % i)
        with open(p, "w"):
            pass
        os.chmod(p, 0o755)
    for i in range(FILES):
        with open(os.path.join(files, "file%05d" % i), "w"):
            pass
    return progs, files


def measure(s, typed, last, trials):
    """Seconds from Tab Tab to the line drawn again after the listing."""
    end = re.compile(re.escape(last) + rb"[^$]*\$ " + re.escape(typed))
    times = []
    for _ in range(trials):
        s.write(typed)
        s.expect(typed)
        t0 = time.monotonic()
        s.write(b"\t\t")
        s.expect(end, timeout=60)
        times.append(time.monotonic() - t0)
        s.write(b"\x15")  # Ctrl-U: the line emptied for the next round
        s.quiet(0.2)
    return times


def run(name, argv, env, cwd, cases):
    s = qvkit.session(argv, rows=50, cols=120, env=env, cwd=cwd)
    try:
        s.expect(b"$ ")
        s.quiet(0.2)
        return {c[0]: measure(s, c[1], c[2], TRIALS) for c in cases}
    finally:
        s.close()


def main():
    tool = qvkit.tool("cmdedit")
    if not os.path.exists(tool):
        print("cmdedit bench: %s not built (cmake --build --preset default)" % tool,
              file=sys.stderr)
        return 1
    if not shutil.which("bash"):
        print("cmdedit bench: bash not found", file=sys.stderr)
        return 1
    root = tempfile.mkdtemp(prefix="qvbench-cmdedit-")
    try:
        progs, files = make_trees(root)
        inputrc = os.path.join(root, "inputrc")
        with open(inputrc, "w") as f:
            f.write(INPUTRC)
        env = {"PATH": progs, "TERM": "vt102", "HOME": root}
        cases = [
            ("commands (5,000 on PATH)", b"prog", b"prog4999"),
            ("files (10,000 in the directory)", b"cat file0", b"file09999"),
        ]
        ours = run("editor", [tool, "-o", os.devnull], env, files, cases)
        bash_env = dict(env, INPUTRC=inputrc, PS1="$ ")
        theirs = run("bash", ["/bin/bash", "--norc", "--noprofile", "-i"], bash_env, files,
                     cases)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("Tab Tab to the listing, median of %d (ms)" % TRIALS)
    print("%-34s %10s %10s %8s" % ("case", "editor", "bash", "ratio"))
    for name, _, _ in cases:
        a = statistics.median(ours[name]) * 1000
        b = statistics.median(theirs[name]) * 1000
        print("%-34s %10.1f %10.1f %8.2f" % (name, a, b, a / b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
