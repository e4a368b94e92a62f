"""Command substitution: output as fields or as one quoted field, trailing
newlines, nesting through a second expansion or a sourced file, the
child's view of the shell, parameters that hold shell syntax, and a fork
that fails for a while."""
import pytest

import qvkit
import kit_shell
from kit_shell import Case

NESTED = {"f": b"echo inner `echo nested`\n"}

CASES = [
    Case("fields-and-quoted", 'sh_args `echo a b` "`echo a b`"', "<a>\n<b>\n<a b>\n", posix=True),
    Case("trailing-newlines-dropped", "x=`printf 'a\\n\\nb\\n\\n'`; sh_args \"$x\" `printf 'a\\nb\\n\\n'`",
         "<a\n\nb>\n<a>\n<b>\n", posix=True),
    Case("empty-output", 'sh_args `true` "`true`"', "<>\n", posix=True),
    Case("inside-word", "sh_args x`echo a`y \"p`echo ' b '`q\"", "<xay>\n<p b q>\n", posix=True),
    Case("in-assignment-not-split", "x=`echo '1  2'`; sh_args \"$x\"", "<1  2>\n", posix=True),
    Case("in-default-word", "sh_args ${x-`echo dflt`} ${y=`echo set`} $y", "<dflt>\n<set>\n<set>\n",
         posix=True),
    Case("in-case-word", "case `echo abc` in a*) echo yes;; esac", "yes\n", posix=True),
    Case("in-redirection-target", "echo hi > `echo f`; cat f", "hi\n", posix=True),
    Case("output-globbed-unquoted", "touch a1 a2; sh_args `echo 'a*'` \"`echo 'a*'`\"",
         "<a1>\n<a2>\n<a*>\n", posix=True),
    Case("escaped-in-double-quotes", 'sh_args "`echo \\"a  b\\"`" "`echo \\$HOME`"',
         "<a  b>\n</>\n", posix=True),
    # The child is a copy of this shell: variables, parameters, options.
    Case("child-sees-the-shell", "v=1; set -- p q; x=`echo $v $1 $# $$`; set -- $x; echo $1 $2 $3;"
         " test $4 = $$ && echo same-pid", "1 p 2\nsame-pid\n", posix=True),
    Case("child-changes-stay-there", "v=1; x=`v=2; cd /; echo $v`; echo $x $v;"
         " case `pwd` in /) echo moved;; *) echo stayed;; esac", "2 1\nstayed\n", posix=True),
    Case("nested-through-eval", "y='`echo in`'; x=`eval echo $y`; echo $x", "in\n", posix=True),
    Case("nested-in-sourced-file", "x=`. ./f`; echo $x", "inner nested\n", files=NESTED,
         posix=True),
    # Parameters holding shell syntax stay data in the child.
    Case("parameter-stays-data", 'x=`echo "$1"`; sh_args "$x"; y=`echo $2`; sh_args "$y"',
         "<; echo INJECT>\n<`echo no`>\n", args=["; echo INJECT", "`echo no`"], posix=True),
    Case("status-of-assignment", "x=`false`; echo $?", "0\n"),
    Case("exit-in-child", "x=`echo a; exit 3; echo b`; echo $x", "a\n", posix=True),
    Case("error-in-child-ends-child", "x=`echo ${u?}; echo b`; echo \"[$x]\"", "[]\n",
         "missing value for u\n"),
    Case("unclosed-backquote", "echo `echo a", err="no closing `\n", status=255),
    # Much output, none of it kept: all read, nobody blocked.
    Case("big-output", "x=`head -c 200000 /dev/zero | tr '\\\\0' '\\\\n'`; echo \"[$x]\"", "[]\n",
         posix=True),
    # Its end is reaped: no report of the child later.
    Case("child-reaped", "x=`exec sh_killself 15`; true & wait; echo done", "done\n"),
    Case("trap-not-in-child", "trap 'echo bye' 0; x=`echo a`; echo $x", "a\nbye\n", posix=True),
    Case("traps-reset-in-child", "trap 'echo T' 15; x=`kill -15 $$ 2>/dev/null; echo alive`; echo $x",
         "T\nalive\n"),
]


results, test_table = kit_shell.table(CASES)


def traced(sb, inject, text):
    """The shell run by strace with its clone calls failing as inject
    says (each process counts its own calls)."""
    return sb.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=clone",
                   "-e", "inject=clone:" + inject, "/bin/sh", "-c", text],
                  env=kit_shell.environment())


sb = kit_shell.sandbox_fixture()


def test_fork_retried_while_out_of_processes(sb):
    # The substitution's fork fails with EAGAIN twice and is tried again
    # after a pause (so is the vfork of echo in its child).
    r = traced(sb, "error=EAGAIN:when=1..2", "x=`echo ok`; echo $x")
    assert (r.stdout, r.stderr, r.status) == (b"ok\n", b"", 0)


def test_fork_that_keeps_failing(sb):
    r = traced(sb, "error=EAGAIN", "x=`echo ok`; echo not")
    assert (r.stdout, r.stderr, r.status) == (b"", b"memory exhausted\n", 255)
