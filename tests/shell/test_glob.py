"""Pathname expansion in a fixture folder: sorted names, hidden names,
no match, classes, several levels, quoted pattern characters, names that
hold pattern characters, bytes with bit 7 set."""
import pytest

import kit_shell
from kit_shell import Case

TREE = {name: b"" for name in ("b", "a", ".h", "a*b", "c1", "c10", "c2", "B", "\u00e9",
                               "dir/Makefile", "dir/x", "dir2/y", "d3/Makefile")}

CASES = [Case(id, text, out, files=TREE, posix=posix) for id, text, out, posix in [
    ("star-sorted", "sh_args *", "<B>\n<a>\n<a*b>\n<b>\n<c1>\n<c10>\n<c2>\n<d3>\n<dir>\n<dir2>\n"
     "<\u00e9>\n", True),
    ("hidden-need-dot", "sh_args .*", "<.>\n<..>\n<.h>\n", False),
    ("no-match-stays", "sh_args *.none x[", "<*.none>\n<x[>\n", True),
    ("quoted-stays", "sh_args \\* '*' \"a*\"", "<*>\n<*>\n<a*>\n", True),
    ("question", "sh_args c? ?", "<c1>\n<c2>\n<B>\n<a>\n<b>\n", True),
    ("classes", "sh_args c[0-9] c[!1]* [ab] [!a-z]", "<c1>\n<c2>\n<c2>\n<a>\n<b>\n<B>\n", True),
    ("unclosed-class", "sh_args c[1", "<c[1>\n", True),
    ("levels", "sh_args */Makefile d*/? */*", "<d3/Makefile>\n<dir/Makefile>\n<dir/x>\n<dir2/y>\n"
     "<d3/Makefile>\n<dir/Makefile>\n<dir/x>\n<dir2/y>\n", True),
    # A generated name is never expanded again.
    ("name-with-star", "sh_args a*", "<a>\n<a*b>\n", True),
    ("name-with-star-matched", "sh_args a\\**", "<a*b>\n", True),
    # "\xc3\xa9" is the name "\u00e9": each byte matches on its own.
    ("eight-bit-name", b"sh_args \xc3* ?\xa9 ??", b"<\xc3\xa9>\n<\xc3\xa9>\n<c1>\n<c2>\n<d3>\n<\xc3\xa9>\n", True),
    ("value-globbed-unquoted", "p='c*'; sh_args $p \"$p\"", "<c1>\n<c10>\n<c2>\n<c*>\n", True),
    ("assignment-not-globbed", "x=*; sh_args \"$x\"", "<*>\n", True),
    ("for-list", "for f in dir/*; do echo $f; done", "dir/Makefile\ndir/x\n", True),
    ("case-pattern-not-a-path", "case dir/x in */x) echo m;; esac", "m\n", True),
]]


results, test_table = kit_shell.table(CASES)
