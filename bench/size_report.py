"""Stripped size of the executable, section by section, in the three
forms built: native (the default build), the MIPS test build (static) and
mips-shared, the form a router image ships (goal: at most 300 KiB,
307,200 bytes). Beside each, the figures recorded in bench/size_before.txt
(the tree before the executable's own symbols were hidden). Each file is
stripped into a temporary folder; the builds are read where their presets
put them and never built here (scripts/test builds all three).
Nothing is asserted."""
import os
import subprocess
import sys
import tempfile

from benchenv import SRC, use_build

GOAL = 307200
BEFORE = os.path.join(SRC, "bench", "size_before.txt")
BUILDS = (
    ("native", use_build(sys.argv[1] if len(sys.argv) > 1 else None), "strip"),
    ("mips", os.path.join(SRC, "build", "mips"), "mips-linux-gnu-strip"),
    ("mips-shared", os.path.join(SRC, "build", "mips-shared"), "mips-linux-gnu-strip"),
)
# Sections that hold nothing when the program runs (left by strip).
UNLOADED = "other sections (not loaded)"
HEADERS = "ELF headers and alignment"
TOTAL = "file (stripped)"


def sections(path):
    """{row: bytes} of a stripped file, in file order; .bss, which takes
    no room in the file, with its memory size."""
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True,
                         check=True).stdout
    rows = {}
    in_file = 0
    for line in out.splitlines():
        if "]" not in line or not line.lstrip().startswith("["):
            continue
        f = line.split("]", 1)[1].split()
        if len(f) < 6 or f[0] == "Name" or f[1] == "NULL":
            continue
        name, kind, size = f[0], f[1], int(f[4], 16)
        flags = f[6] if len(f) > 9 else ""
        if kind != "NOBITS":
            in_file += size
        if "A" not in flags:
            rows[UNLOADED] = rows.get(UNLOADED, 0) + size
        else:
            rows[name] = size
    total = os.path.getsize(path)
    rows[HEADERS] = total - in_file
    rows[TOTAL] = total
    return rows


def measure(tmp, label, build, strip):
    exe = os.path.join(build, "qorvane")
    if not os.path.isfile(exe):
        return None
    out = os.path.join(tmp, label)
    subprocess.run([strip, "-o", out, exe], check=True)
    return sections(out)


def recorded():
    table = {}
    if os.path.isfile(BEFORE):
        with open(BEFORE) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    label, size, row = line.rstrip("\n").split(None, 2)
                    table.setdefault(label, {})[row] = int(size)
    return table


def main():
    before = recorded()
    now = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, build, strip in BUILDS:
            now[label] = measure(tmp, label, build, strip)
            if now[label] is None:
                print("%s: %s/qorvane not built (cmake --preset %s && cmake --build --preset %s)"
                      % (label, build, label if label != "native" else "default",
                         label if label != "native" else "default"))
    labels = [b[0] for b in BUILDS]
    order = []
    for label in reversed(labels):
        for table in (now.get(label), before.get(label)):
            for row in table or {}:
                if row not in order and row not in (UNLOADED, HEADERS, TOTAL):
                    order.append(row)
    order += [UNLOADED, HEADERS, TOTAL]

    def cell(table, row):
        if table is None:
            return "-"
        return str(table[row]) if row in table else ""

    print("stripped size in bytes, section by section (.bss: memory, not in the file);")
    print("before: %s" % os.path.relpath(BEFORE, SRC))
    print("%-28s" % "" + "".join(" %21s" % label for label in labels))
    print("%-28s" % "section" + " %10s %10s" % ("before", "now") * len(labels))
    for row in order:
        line = "%-28s" % row[:28]
        for label in labels:
            line += " %10s %10s" % (cell(before.get(label), row), cell(now.get(label), row))
        print(line)
    shared = now.get("mips-shared")
    if shared:
        size = shared[TOTAL]
        print()
        print("mips-shared: %d bytes (%.1f KiB), goal %d (300 KiB): %s by %d bytes"
              % (size, size / 1024, GOAL, "under" if size <= GOAL else "OVER", abs(GOAL - size)))
        out = subprocess.run(["readelf", "--dyn-syms", "-W", os.path.join(SRC, "build",
                                                                           "mips-shared", "qorvane")],
                             capture_output=True, text=True, check=True).stdout
        syms = [l.split() for l in out.splitlines() if l.strip()[:1].isdigit()]
        own = sum(1 for s in syms if len(s) >= 8 and s[6] != "UND")
        print("mips-shared dynamic symbols: %d, of them defined in the executable: %d"
              % (len(syms), own))
    native = os.path.join(BUILDS[0][1], "qorvane")
    if os.path.isfile(native):
        nm = subprocess.run(["nm", "-C", native], capture_output=True, text=True).stdout
        left = {l.split(None, 2)[2] for l in nm.splitlines()
                if len(l.split(None, 2)) == 3 and l.split(None, 2)[1] == "W" and "_main(" in l}
        print("applets still placeholders: %d of 39" % len(left))


main()
