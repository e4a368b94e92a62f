"""Background commands and wait, and "." files: the file of a "." line
(read whole, no PATH search) and the built-in "." that a substitution
reaches (found on PATH, read after the current line)."""
import re

import pytest

import qvkit
import kit_shell
from kit_shell import Case

LIB = {"lib/f": b"x=from-lib\necho in-f\n", "g": b"y=here\n"}

CASES = [
    Case("background-and-wait", "{ sleep 0.2; echo bg; } & echo fg; wait; echo waited",
         "fg\nbg\nwaited\n", posix=True),
    Case("bang-is-the-pid", 'echo "[$!]"; true & test "$!" -gt 1 && echo pid; wait', "[]\npid\n",
         posix=True),
    Case("background-status-zero", "false & echo $?; wait", "0\n", posix=True),
    Case("background-stdin-is-null", "echo input | { cat & wait; }", "", posix=True),
    Case("wait-for-one", "sleep 0.3 & p=$!; sleep 0.1 & wait $p; echo $?", "0\n", posix=True),
    Case("wait-status-reads-zero", "(exit 3) & wait; sh -c 'exit 4' & wait $!; echo $?", "0\n"),
    Case("wait-without-children", "wait; echo $?", "0\n", posix=True),
    Case("wait-zero", "wait 0; echo $?", "0\n"),
    Case("compound-background-does-not-hold", "for i in 1 2; do sleep 0.3; done & echo now; wait",
         "now\n", posix=True),
    Case("pipeline-in-background", "echo a | tr a b & wait", "b\n", posix=True),
    Case("background-changes-stay-apart", "x=1; { x=2; cd /; } & wait; echo $x", "1\n",
         posix=True),
    Case("dot-line", "x=old; . ./g; echo $y", "here\n", files=LIB, posix=True),
    Case("dot-line-no-path-search", "PATH=`pwd`/lib:$PATH; . f", err="f: cannot open\n",
         status=255, files=LIB),
    Case("dot-in-a-loop", "for i in 1 2 3 4 5 6 7 8 9 10; do . ./g; done; echo $y", "here\n",
         files=LIB, posix=True),
    Case("dot-missing", ". ./nosuch; echo not", err="./nosuch: cannot open\n", status=255),
    # The built-in pushes the file as the next input: it runs after the
    # current line.
    Case("dot-builtin-on-path", "PATH=`pwd`/lib:$PATH; d=.; $d f; echo line:$x\necho next:$x",
         "line:\nin-f\nnext:from-lib\n", files=LIB),
    Case("dot-builtin-not-found", "d=.; $d nosuch", err="nosuch: not found\n", status=255),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


def test_interactive_background_prints_the_pid(sb):
    r = sb.run(["/bin/sh", "-i"], stdin=b"true &\necho $! >&2\nwait\n", env=kit_shell.environment())
    first, second = r.stderr.split(b"\n")[:2]
    assert re.fullmatch(rb"[0-9]+", first) and first == second, r.stderr


def test_wait_when_the_parent_blocked_child_signals(sb):
    # A shell may inherit a signal mask that blocks SIGCHLD; wait still
    # sees its children end.
    start = ("import os, signal; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD});"
             " os.execv('/bin/sh', ['sh', '-c', 'sleep 0.1 & wait; echo waited'])")
    r = sb.run([qvkit.PYTHON, "-c", start], env=kit_shell.environment(), timeout=10)
    assert (r.stdout, r.stderr, r.status) == (b"waited\n", b"", 0)
