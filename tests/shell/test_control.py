"""Control structures: lists, and-or chains, pipelines, if, while, until,
for, case, braces and parentheses, break and continue, nesting limits."""
import os

import pytest

import qvkit
import kit_shell
from kit_shell import Case

CASES = [
    Case("list-and-or", "true && echo a; false && echo b; false || echo c; true || echo d",
         "a\nc\n", posix=True),
    Case("and-or-chain", "false && echo a || echo b && echo c", "b\nc\n", posix=True),
    Case("and-or-newline-continues", "true &&\n\necho a ||\necho b", "a\n", posix=True),
    Case("pipeline", "echo a | cat | tr a b", "b\n", posix=True),
    Case("pipeline-status-last", "true | false; echo $?; false | true; echo $?", "1\n0\n",
         posix=True),
    Case("pipe-newline-continues", "echo a |\n\ncat", "a\n", posix=True),
    # The command that must follow cannot be the end of the input.
    Case("and-or-at-end", "echo a &&\n", err="syntax error\n", status=255),
    Case("pipe-at-end", "echo a ||\necho b |", err="syntax error\n", status=255),
    Case("caret-is-pipe", "echo a ^ tr a b", "b\n"),
    Case("if-elif-else", "for x in 1 2 3; do if test $x = 1; then echo one; elif test $x = 2;"
         " then echo two; else echo other; fi; done", "one\ntwo\nother\n", posix=True),
    Case("if-status", "if false; then :; fi; echo $?; if true; then false; fi; echo $?",
         "0\n1\n", posix=True),
    Case("if-without-then", "if echo cond; fi; echo $?", "0\n"),
    Case("while-until", "i=a; while test $i != aaa; do i=${i}a; echo $i; done;"
         " until test $i = a; do i=a; echo u; done", "aa\naaa\nu\n", posix=True),
    Case("while-empty-body", "while false\ndone; echo ok", "ok\n"),
    Case("for-list", "for i in a 'b c' \"\"; do sh_args \"$i\"; done", "<a>\n<b c>\n<>\n",
         posix=True),
    Case("for-words-not-reserved", "for i in do done in; do echo $i; done", "do\ndone\nin\n",
         posix=True),
    # Words of the form NAME=value in a for list are values like any other.
    Case("for-assignment-words", "for i in a=1 b; do echo $i; done; echo ${a-unset}",
         "a=1\nb\nunset\n", posix=True),
    Case("for-positional", "for i; do echo $i; done", "a b\nc\n", args=["a b", "c"], posix=True),
    Case("for-positional-set-in-body", "for i; do set -- x; echo $i; done", "a\nb\n",
         args=["a", "b"], posix=True),
    Case("for-no-do", "for i in a; done", err="syntax error\n", status=255),
    Case("case-patterns", "for w in abc x- ]x b d '*'; do case $w in a*) echo A;;"
         " [a-] | b) echo B;; []x]*) echo C;; '*') echo S;; *) echo D;; esac; done",
         "A\nC\nC\nB\nD\nS\n", posix=True),
    Case("case-first-match-wins", "case ab in a*) echo 1;; *b) echo 2;; esac", "1\n",
         posix=True),
    Case("case-quoted-star", 'case x in "*") echo star;; *) echo other;; esac', "other\n",
         posix=True),
    Case("case-pattern-expansion", 'p="a*"; case abc in $p) echo m;; esac;'
         ' case abc in "$p") echo q;; *) echo n;; esac', "m\nn\n", posix=True),
    Case("case-newlines", "case a in\n\na)\necho a\n;;\n\nb) echo b\nesac", "a\n", posix=True),
    Case("case-last-arm-without-break", "case b in a) echo a;; b) echo b\nesac", "b\n",
         posix=True),
    Case("case-status", "case a in b) ;; esac; echo $?", "0\n", posix=True),
    Case("brace-group", "{ echo a; echo b; } | cat -n | tr -d ' \\t'", "1a\n2b\n", posix=True),
    # ( ) runs in the shell itself: what it changes stays.
    Case("parens-in-shell", "x=1; (x=2; cd /tmp); echo $x; pwd", "2\n/tmp\n"),
    Case("compound-in-pipe-gets-pipe", "{ echo a; echo b; } | { read x; read y; echo $y$x; }",
         "ba\n", posix=True),
    Case("nested-continue", "for i in 1 2; do for j in a; do echo $i$j; continue 2; done;"
         " echo no; done", "1a\n2a\n", posix=True),
    Case("break-levels", "for i in 1 2; do while :; do until false; do break 3; done; done; done;"
         " echo out", "out\n", posix=True),
    Case("break-from-eval", "for i in 1 2 3; do eval 'if test $i = 2; then break; fi'; echo $i;"
         " done", "1\n", posix=True),
    Case("continue-restores-each-pass", "for i in 1 2 3; do x=$i; test $i = 2 && continue;"
         " echo $x; done", "1\n3\n", posix=True),
    Case("break-outside-loop", "break; echo not", err="bad break/continue level\n", status=255),
    Case("continue-zero-is-too-many", "for i in 1; do continue 0; done",
         err="bad break/continue level\n", status=255),
    # A background or pipeline child has no loop of the parent to jump to.
    Case("break-in-background", "for i in 1 2; do break & wait; echo $i; done",
         "1\n2\n", "bad break/continue level\nbad break/continue level\n"),
    Case("break-in-pipeline", "for i in 1 2; do break | cat; echo $i; done", "1\n2\n",
         "bad break/continue level\nbad break/continue level\n"),
    Case("syntax-unexpected", "echo a )", err="syntax error\n", status=255),
    Case("dot-two-words", ". a b", err="syntax error\n", status=255),
    Case("long-script-lines", "".join("x%d=%d\n" % (i, i) for i in range(500)) + "echo $x499",
         "499\n", posix=True),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


# Run line by line, what follows the refused part would run.
DEEP = "if false; then\n" + "{\n" * 300 + "echo RAN\n" + "}\n" * 300 + "fi\n"
DEEP_LINE = "if false; then " + "{ " * 300 + "echo RAN; " + "}; " * 300 + "fi"


# Too deep a construct is an error of the whole text: nothing of it runs
# (the parse went on in the middle of the refused construct and ran what
# it found there), and a non-interactive shell ends.
@pytest.mark.parametrize("text", [
    pytest.param("(" * 5000 + "echo x" + ")" * 5000, id="parens"),
    pytest.param("if true; then " * 3000 + "echo x" + "; fi" * 3000, id="if"),
    pytest.param("while false; do " * 3000 + ":" + "; done" * 3000, id="while"),
    pytest.param("{ " * 3000 + "echo x" + "; }" * 3000, id="braces"),
    pytest.param(DEEP + "echo after", id="lines"),
])
def test_deep_nesting_is_refused(sb, text):
    r = sb.run(["/bin/sh", "-c", text], env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (b"", b"command line too complicated\n", 255)


@pytest.mark.parametrize("how", ["script", "dot"])
def test_deep_nesting_in_a_file_is_refused(sb, how):
    path = os.path.join(sb.dir, qvkit.unique("deep.sh"))
    with open(path, "w") as f:
        f.write(DEEP + "echo after-in-file\n")
    args = [path] if how == "script" else ["-c", ". %s; echo after" % path]
    r = sb.run(["/bin/sh"] + args, env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (b"", b"command line too complicated\n", 255)


def test_deep_nesting_interactive_drops_its_line(sb):
    # As a syntax error: the rest of the line goes, the shell reads on.
    text = DEEP_LINE + "; echo same-line\necho next\n"
    r = sb.run(["/bin/sh", "-i"], stdin=text.encode(), env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (b"next\n", b"command line too complicated\n", 0)


def test_moderate_nesting_runs(sb):
    text = "(" * 100 + "echo x" + ")" * 100 + "; " + "if true; then " * 100 + "echo y" + "; fi" * 100
    # A hundred nested subshells are a hundred forks: slow under emulation.
    r = sb.run(["/bin/sh", "-c", text], env=kit_shell.environment(), timeout=3 * qvkit.WAIT)
    assert (r.stdout, r.stderr, r.status) == (b"x\ny\n", b"", 0)
