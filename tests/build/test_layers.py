"""Who may call whom, read from the product's object files: the library
calls nothing outside lib/, each applet subsystem only lib/ and itself,
and core/ only lib/ and the applets' entries."""
import os
import subprocess
from collections import defaultdict

import pytest

import qvkit

OBJECTS = os.path.join(qvkit.BUILD, "qvcode_objects.txt")


def _symbols():
    """{subsystem: (defined, undefined)} over the product's objects."""
    table = defaultdict(lambda: (set(), set()))
    with open(OBJECTS) as f:
        objects = f.read().split()
    for obj in objects:
        sub = os.path.basename(os.path.dirname(obj))
        out = subprocess.run([os.environ["QV_NM"], "-P", obj], capture_output=True, text=True,
                             check=True).stdout
        defined, undefined = table[sub]
        for line in out.splitlines():
            name, kind = line.split()[:2]
            (undefined if kind == "U" else defined).add(name)
    return table


def _demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(sorted(names)), capture_output=True,
                         text=True).stdout
    return out.split("\n")


def test_each_part_calls_only_what_it_may():
    table = _symbols()
    assert "lib" in table and "core" in table, sorted(table)
    owner = {}
    for sub, (defined, _) in table.items():
        for name in defined:
            owner.setdefault(name, sub)
    entries = {n for n in table["core"][1] if n.endswith("_mainiPPc")}
    wrong = {}
    for sub, (_, undefined) in table.items():
        allowed = {"lib", sub}
        for name in undefined:
            where = owner.get(name)
            if where is None or where in allowed:
                continue
            if sub == "core" and name in entries:
                continue
            wrong.setdefault("%s -> %s" % (sub, where), set()).add(name)
    assert not wrong, {k: _demangle(v) for k, v in wrong.items()}
