"""Built-in commands: each one's normal case, its errors and edge cases,
and what a non-interactive and an interactive shell do after an error."""
import os

import pytest

import qvkit
import kit_shell
from kit_shell import Case

DIGITS = " ".join("0123456789")
HELP = ("\nBuilt-in commands:\n-------------------\n"
        "\t. : break cd continue eval exec exit export help login newgrp\n"
        "\tread readonly set shift times trap umask wait\n\n")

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
    # A number too long for an int wraps (and is no fault of the shell's).
    Case("exit-long-number", "exit 4294967299", status=3),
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
    Case("help", "help", HELP),
    Case("help-in-pipeline", "help | head -3 | tail -1", "-------------------\n"),
    Case("read-fields", "printf ' x  y\\n1 2\\n' | { read a b; sh_args \"$a\" \"$b\"; read c d e;"
         " sh_args \"$c\" \"$d\" \"$e\"; }", "<>\n<x  y>\n<1>\n<2>\n<>\n"),
    Case("read-other-ifs", "echo a:b:c | { IFS=:; read x y; echo $x-$y; }", "a-b c\n", posix=True),
    Case("read-end-of-input", "{ read a; echo $?; } < /dev/null; printf abc | { read x; echo $? \"[$x]\"; }",
         "1\n1 []\n"),
    # A line longer than read's buffer: its start is read, the rest of it
    # dropped (it came as lines of its own, its text the author's choice).
    Case("read-long-line", "{ read k v; echo \"$k\"; read k v; echo \"$k $v\"; read a; read b;"
         " echo \"$b\"; } < in", "key\nnormal line\nnext\n", posix=True,
         files={"in": ("key " + "x " * 2500 + "\nnormal line\n" + "y" * 5000 + "\nnext\n").encode()}),
    Case("read-long-first-field", "{ read a b; echo \"[$b]\"; read c; echo $c; } < in", "[]\nafter\n",
         files={"in": ("z" * 5000 + " tail\nafter\n").encode()}),
    Case("read-readonly", "readonly r; echo x | { read r; }; echo after", "after\n",
         "r is read-only\n"),
    Case("times-format", "times | grep -cE '^[0-9]+m[0-5]?[0-9]\\.[0-9]{6}s [0-9]+m[0-5]?[0-9]\\.[0-9]{6}s$'",
         "2\n"),
    Case("trap-listing", "trap 'echo T' 15; trap 'echo E' 0; trap; trap 15; trap",
         "E\n", "0: echo E\n15: echo T\n0: echo E\n"),
    Case("trap-bad-number", "trap 'echo x' 200", err="trap: bad signal number\n", status=255),
    Case("trap-bad-number-text", "trap 'echo x' 1x", err="1x: bad number\n", status=255),
    Case("umask", "umask 027; umask; umask 9; umask; umask 0755x; umask",
         err="0027\n0011\n0755\n"),
    Case("umask-bad-number", "umask 022; umask abc; echo not", err="abc: bad number\n", status=255),
    Case("exec-program", "exec sh_args a; echo no", "<a>\n", posix=True),
    # A program that cannot start: reported, and exec comes back with 1.
    Case("exec-not-found", "exec nosuch; echo $?", "1\n", "nosuch: not found\n"),
    Case("exec-builtin", "exec cd /; echo $?; pwd", "1\n/\n"),
    # Only redirections: made for the shell itself, status 0; one that
    # fails is reported and fails the command.
    Case("exec-redirections-only", "exec 3>>boot.log 2>&1 || exit 1; echo made $?; echo x >&3;"
         " cat boot.log", "made 0\nx\n", posix=True),
    Case("exec-redirection-fails", "exec 4</nonexistent || echo failed $?", "failed 4294967295\n",
         "/nonexistent: cannot open\n"),
    Case("exec-no-second-expansion", "x='$y'; y=bad; exec sh_args $x", "<$y>\n", posix=True),
    Case("login-not-found", "PATH=/nonexistent; login; echo not", err="login: not found\n",
         status=255),
    Case("newgrp-replaces-the-shell", "PATH=`pwd`:$PATH; newgrp a b; echo not", "newgrp a b\n",
         files={"newgrp": (b'/bin/echo newgrp "$@"\n', 0o755)}),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


def test_export_listing_newest_first(sb):
    (r,) = sb.run_many([{"args": ["/bin/sh", "-c", "export X; readonly Y; export Y; export"],
                         "env": {}}])
    lines = [l for l in r.stdout.splitlines() if not l.endswith(b"SAN_OPTIONS")]
    assert lines == [b"export readonly Y", b"export X", b"export PATH", b"export HOME",
                     b"export SHELL"]


def test_help_fills_a_file(sb):
    # Standard output is flushed before the shell ends.
    out = os.path.join(sb.dir, qvkit.unique("help"))
    r = sb.run(["/bin/sh", "-c", "exec /bin/sh -c help > %s" % out], env=kit_shell.environment())
    assert r.status == 0
    with open(out) as f:
        assert f.read() == HELP


def test_interactive_bad_trap_number_is_skipped(sb):
    # 200 and abc are reported and skipped (neither becomes the EXIT trap);
    # 15 is trapped.
    r = sb.run(["/bin/sh", "-i"], stdin=b"trap 'echo x' 200 abc 15\nkill -15 $$\necho after\n",
               env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (
        b"x\nafter\n", b"trap: bad signal number\nabc: bad number\n", 0)


def test_interactive_errors_abandon_the_command_only(sb):
    # Each error abandons what it was in; the shell reads on.
    text = (b"cd /nonexistent; echo same-line\n"
            b"set a b; shift -1; echo $1 $#\n"
            b"shift 9; echo $#\n"
            b"break; echo after-break\n"
            b"readonly R=1; R=2; echo $R\n"
            b"exit 4\n")
    r = sb.run(["/bin/sh", "-i"], stdin=text, env=kit_shell.environment())
    assert r.stdout == b"same-line\na 2\n2\nafter-break\n1\n"
    assert r.stderr == (b"/nonexistent: bad directory\n-1: bad number\nnothing to shift\n"
                        b"bad break/continue level\nR is read-only\n")
    assert r.status == 4


def test_interactive_shell_keeps_its_signals_after_a_failed_login(sb):
    # login gives the program the default interrupt and quit actions; when
    # there is no program the shell takes them back.
    text = (b"PATH=/nonexistent; login\n"
            b"PATH=/usr/bin:/bin; kill -3 $$\n"
            b"kill -2 $$\n"
            b"echo alive\n")
    r = sb.run(["/bin/sh", "-i"], stdin=text, env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.signal) == (b"alive\n", b"login: not found\n", None)
