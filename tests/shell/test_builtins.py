"""Built-in commands: each one's normal case, its errors and edge cases,
and what a non-interactive and an interactive shell do after an error."""
import os

import pytest

import qvkit
import shkit
from shkit import Case

DIGITS = " ".join("0123456789")

CASES = [
    Case("colon", ": a b; echo $?", "0\n", posix=True),
    Case("cd", "cd /tmp; pwd; cd; pwd", "/tmp\n/\n", posix=True),
    Case("cd-bad", "cd /nonexistent; echo not", err="/nonexistent: bad directory\n", status=255),
    Case("eval", "x=1; eval 'x=2; echo $x' '&&' echo \\$x", "2\n2\n", posix=True),
    Case("eval-status", "eval false; echo $?; eval; echo $?", "1\n0\n", posix=True),
    Case("eval-lines", "eval 'echo a\necho b\nfor i in 1 2; do echo $i; done'", "a\nb\n1\n2\n",
         posix=True),
    Case("eval-second-expansion", "y=v; x='$y'; eval echo $x", "v\n", posix=True),
    Case("eval-syntax-error", "eval 'if'; echo not", err="syntax error\n", status=255),
    Case("exit-status", "exit 3; echo not", status=3, posix=True),
    Case("exit-last-status", "false; exit", status=1, posix=True),
    Case("exit-bad-number", "exit 1x", err="1x: bad number\n", status=255),
    # A variable exported while unset reaches children as "NAME=".
    Case("export-assign", "export A=5 B; sh -c 'echo $A; env | grep \"^B=\"'", "5\nB=\n"),
    Case("export-after-set", "C=1; export C; sh -c 'echo $C'", "1\n", posix=True),
    Case("export-bad-identifier", "export 1abc", err="1abc: bad identifier\n", status=255),
    Case("readonly", "readonly X=1 Y; echo $X; X=2; echo not", "1\n", "X is read-only\n", 255),
    Case("readonly-bad-identifier", "readonly 1abc", err="1abc: bad identifier\n", status=255),
    Case("readonly-listing", "readonly a; export a; readonly", "export readonly a\n"),
    Case("set-positional", "set a b c; shift 2; echo $1 $#", "c 1\n", posix=True),
    Case("set-dashdash", "set -- -x y; echo $1 $#; set --; echo $#", "-x 2\n2\n"),
    Case("set-trace-on-off", "set -x; echo a; set -; echo b", "a\nb\n", "+echo a\n+set -\n"),
    Case("set-listing-skips-specials", "x=1; set | grep -c '^[$?#-]='; set | grep '^x='", "0\nx=1\n"),
    # set in a long loop gives back the vector of the set before.
    Case("set-in-long-loop", "for a in %s; do for b in %s; do for c in %s; do"
         " set -- aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbb ccccccccccccccc $a$b$c;"
         " done; done; done; echo $4 $#" % (DIGITS, DIGITS, DIGITS), "999 4\n", posix=True),
    Case("shift-default", "shift; echo $1 $#", "b 1\n", args=["a", "b"], posix=True),
    Case("shift-too-many", "shift 5", err="nothing to shift\n", status=255, args=["a", "b"]),
    Case("shift-negative", "shift -1", err="-1: bad number\n", status=255, args=["a", "b"]),
    Case("shift-keeps-zero", "set a b; shift; echo $1", "b\n"),
]


@pytest.fixture(scope="module")
def results():
    return shkit.run_table(CASES)


@pytest.mark.parametrize("case,mode", shkit.params(CASES))
def test_table(results, case, mode):
    shkit.check(results, case, mode)


@pytest.fixture(scope="module")
def sb():
    with shkit.sandbox() as s:
        yield s


def test_export_listing_newest_first(sb):
    (r,) = sb.run_many([{"args": ["/bin/sh", "-c", "export X; readonly Y; export Y; export"],
                         "env": {}}])
    lines = [l for l in r.stdout.splitlines() if not l.endswith(b"SAN_OPTIONS")]
    assert lines == [b"export readonly Y", b"export X", b"export PATH", b"export HOME",
                     b"export SHELL"]


def test_interactive_errors_abandon_the_command_only(sb):
    # Each error abandons what it was in; the shell reads on.
    text = (b"cd /nonexistent; echo same-line\n"
            b"set a b; shift -1; echo $1 $#\n"
            b"shift 9; echo $#\n"
            b"break; echo after-break\n"
            b"readonly R=1; R=2; echo $R\n"
            b"exit 4\n")
    r = sb.run(["/bin/sh", "-i"], stdin=text, env=shkit.environment())
    assert r.stdout == b"same-line\na 2\n2\nafter-break\n1\n"
    assert r.stderr == (b"/nonexistent: bad directory\n-1: bad number\nnothing to shift\n"
                        b"bad break/continue level\nR is read-only\n")
    assert r.status == 4
