"""Mistakes that must fail the build rather than ship: an applet entry
that does not match the one table (it would leave the placeholder in the
executable), and an option bit for a letter its option text lacks."""
import os
import subprocess

import pytest

import qvkit


def _compiles(code):
    # The build's compiler and the product code's own warning set (clang
    # names the warning otherwise).
    clang = "Clang" in os.environ["QV_CXX_ID"]
    missing = "-Wmissing-prototypes" if clang else "-Wmissing-declarations"
    r = subprocess.run([os.environ["QV_CXX"], "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", missing,
                        "-D_GNU_SOURCE", "-I", qvkit.SRC, "-x", "c++", "-"],
                       input=code.encode(), capture_output=True)
    return r.returncode == 0, r.stderr.decode()


ENTRY = '#include "core/entries.h"\n'
OPTS = '#include "lib/options.h"\n'


@pytest.mark.parametrize("code,ok", [
    (ENTRY + "int ls_main(int, char **argv) { return argv != nullptr; }", True),
    (ENTRY + "int ls_main(int, const char **argv) { return argv != nullptr; }", False),
    (ENTRY + "int lss_main(int, char **argv) { return argv != nullptr; }", False),
    # Without the header even the right entry is refused.
    ("int ls_main(int, char **argv) { return argv != nullptr; }", False),
    (OPTS + "static_assert(qv_opt_bit(\"fiRr\", 'R') == 4);", True),
    (OPTS + "static_assert(qv_opt_bit(\"d:s:u\", 'u') == 4);", True),
    (OPTS + "constexpr u32 bit = qv_opt_bit(\"fiRr\", 'x');", False),
    (OPTS + "constexpr u32 bit = qv_opt_bit(\"abcdefghijklmnopqrstuvwxyzABCDEFG\", 'G');", False),
])
def test_build_refuses(code, ok):
    compiled, err = _compiles(code)
    assert compiled == ok, err
