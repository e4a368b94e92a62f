"""Who may call whom, read from the product's object files: the library
calls nothing outside lib/, each applet subsystem only lib/ and itself,
and core/ only lib/ and the applets' entries. Inside dhcp/ the server
(dhcp/server/) and the client (dhcp/client/) call only their own files
and the shared ones (dhcp/*.cpp), which call neither."""
import functools
import os
import subprocess
from collections import defaultdict

import pytest

import qvkit

OBJECTS = os.path.join(qvkit.BUILD, "qvcode_objects.txt")


def _folders(obj):
    """The object's source path below the tree as its folders:
    .../qvcode.dir/dhcp/server/main.cpp.o gives ["dhcp", "server"]."""
    rel = obj.split("/qvcode.dir/", 1)[1]
    return tuple(rel.split("/")[:-1])


@functools.lru_cache(maxsize=None)
def _object_symbols():
    """[(folders, defined, undefined)] for each product object, from one
    run of nm over all of them."""
    with open(OBJECTS) as f:
        objects = f.read().split()
    out = subprocess.run([os.environ["QV_NM"], "-P", "-A"] + objects, capture_output=True, text=True,
                         check=True).stdout
    seen = {obj: (set(), set()) for obj in objects}
    for line in out.splitlines():
        obj, rest = line.split(": ", 1)
        name, kind = rest.split()[:2]
        defined, undefined = seen[obj]
        (undefined if kind == "U" else defined).add(name)
    return [(_folders(obj), d, u) for obj, (d, u) in seen.items()]


def _symbols(place):
    """{place(folders): (defined, undefined)} over the product's objects."""
    table = defaultdict(lambda: (set(), set()))
    for folders, d, u in _object_symbols():
        defined, undefined = table[place(folders)]
        defined |= d
        undefined |= u
    return table


def _demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(sorted(names)), capture_output=True,
                         text=True).stdout
    return out.split("\n")


def _calls_outside(table, allowed):
    """{"from -> to": names} for every call of a place to one it may not call."""
    owner = {}
    for place, (defined, _) in table.items():
        for name in defined:
            owner.setdefault(name, place)
    wrong = {}
    for place, (_, undefined) in table.items():
        for name in undefined:
            where = owner.get(name)
            if where is None or allowed(place, where, name):
                continue
            wrong.setdefault("%s -> %s" % (place, where), set()).add(name)
    return {k: _demangle(v) for k, v in wrong.items()}


def test_each_part_calls_only_what_it_may():
    # A subsystem is the top-level folder, whatever folders it has inside.
    table = _symbols(lambda folders: folders[0])
    assert "lib" in table and "core" in table and "dhcp" in table, sorted(table)
    entries = {n for n in table["core"][1] if n.endswith("_mainiPPc")}
    wrong = _calls_outside(table, lambda sub, where, name: where in ("lib", sub) or
                           (sub == "core" and name in entries))
    assert not wrong, wrong


def test_dhcp_server_and_client_stay_apart():
    # dhcp/server and dhcp/client are rooms of their own; the shared files
    # of dhcp/ are "dhcp"; everything outside dhcp/ is left out.
    def room(folders):
        if folders[0] != "dhcp":
            return "other"
        return "/".join(folders[:2])

    table = _symbols(room)
    assert {"dhcp", "dhcp/server", "dhcp/client"} <= set(table), sorted(table)
    wrong = _calls_outside(table, lambda place, where, name: place == "other" or where in ("other", "dhcp", place))
    assert not wrong, wrong
