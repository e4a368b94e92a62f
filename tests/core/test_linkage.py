"""The native executable needs nothing beyond the C library: the password
hash is linked in, so no applet's start loads it."""
import re
import subprocess

import pytest

import qvkit


def test_needed_libraries():
    if qvkit.ARCH == "mips":
        pytest.skip("the target build is static")
    if qvkit.SANITIZE:
        pytest.skip("the sanitizers bring their own libraries")
    out = subprocess.run(["readelf", "-d", qvkit.BIN], capture_output=True, text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    assert needed == ["libc.so.6"], needed
