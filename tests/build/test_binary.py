"""What the shipped executable is made of: no static constructors in the
product code (it starts on small boards and as process 1)."""
import subprocess

import pytest

import qvkit


def _init_array_entries(path):
    out = subprocess.run(["readelf", "-W", "-S", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if " .init_array " in line:
            fields = line.split("]", 1)[1].split()
            # name type address offset size ...
            return int(fields[4], 16)
    return 0


def test_no_static_constructors():
    if qvkit.SANITIZE:
        pytest.skip("the sanitizers add their own constructors")
    size = _init_array_entries(qvkit.BIN)
    ptr = 4 if qvkit.ARCH == "mips" else 8
    # The C runtime's own frame_dummy entry is the only one allowed.
    assert size <= ptr, "%d bytes of .init_array: a global with a constructor crept in" % size
