"""Redirection, program search and the wait: files opened for the
command, descriptor duplication and closing, redirections of compound
commands, the PATH search with its error texts, files without an
executable format, and the reports of children that die by a signal."""
import os
import re

import pytest

import qvkit
import kit_shell
from kit_shell import Case

SCRIPT = {"t": (b'/bin/echo "$0 $1 $#"\n', 0o755)}

CASES = [
    Case("out-in-append", "echo a > f; echo b >> f; echo c >> g; cat < f; cat g", "a\nb\nc\n",
         posix=True),
    Case("truncate", "echo xyz > f; > f; wc -c < f", "0\n", posix=True),
    Case("assignment-with-redirection", "x=1 > f; echo $x; test -f f && echo made", "1\nmade\n",
         posix=True),
    Case("dup-and-close", "echo out 2>&1; echo err 1>&2; { echo gone >&-; } 2>/dev/null; echo $?",
         "out\n1\n", "err\n", posix=True),
    Case("unit-only-when-adjacent", "sh_args 2 > f; cat f", "<2>\n", posix=True),
    Case("missing-input", "cat < missing; echo $?", "255\n", "missing: cannot open\n"),
    Case("cannot-create", "echo x > /; echo $?", "255\n", "/: cannot create\n"),
    Case("illegal-dup", "echo hi >& x; echo after", "after\n", "x: illegal >& argument\n"),
    # A program's failing redirection is reported where its standard error
    # goes at that point: the redirections before it count.
    Case("failure-text-follows-stderr", "sh_args 2>/dev/null < missing; echo $?;"
         " sh_args 2>&1 < missing | tr m M; sh_args 2>&- > /; echo $?;"
         " sh_args 2>/dev/null >& x; echo $?", "255\nMissing: cannot open\n255\n255\n"),
    Case("two-writers-append", "for i in 1 2 3; do echo $i >> log & echo x$i >> log; done; wait;"
         " sort log | tr -d '\\n'", "123x1x2x3", posix=True),
    # The pipe wins over a redirection of the same descriptor.
    Case("pipe-wins", "echo f > f; echo a | cat < f; echo b > g | cat; test -f g || echo no-g",
         "a\nb\nno-g\n"),
    Case("builtin-refuses-redirection", "cd / > x", err="cd: cannot redirect shell command\n",
         status=255),
    Case("exec-redirects-the-shell", "exec 3>&1 > f; echo $?; echo a; exec >&3; cat f", "0\na\n",
         posix=True),
    # Redirections of compound commands apply to all their commands, and
    # the shell's own descriptors come back afterwards.
    Case("while-from-file", "printf 'a\\nb\\n' > f; while read l; do echo \"<$l>\"; done < f;"
         " echo end", "<a>\n<b>\nend\n", posix=True),
    Case("brace-to-file", "{ echo a; echo b; } > f; echo c; cat f", "c\na\nb\n", posix=True),
    Case("if-to-null", "if true; then echo x; fi > /dev/null; echo $?", "0\n", posix=True),
    Case("for-to-file", "for i in 1 2; do echo $i; done > f; cat f", "1\n2\n", posix=True),
    Case("parens-to-file", "(echo x) > f; cat f", "x\n", posix=True),
    Case("compound-stderr", "{ echo e >&2; } 2>&1 | tr e E", "E\n", posix=True),
    Case("compound-redirection-fails", "{ echo a; } > /nonexistent/f; echo $?",
         "4294967295\n", "/nonexistent/f: cannot create\n"),
    Case("break-out-of-redirected-loop", "for i in 1 2; do echo $i; break; done > f; echo after;"
         " cat f", "after\n1\n", posix=True),
    # Program search.
    Case("not-found", "PATH=/nonexistent; sh_args; /bin/echo $?", "255\n",
         "sh_args: not found\n"),
    # An empty element is the current folder; the file has no executable
    # format, so "/bin/sh" runs it with its path as $0.
    Case("empty-path-element", "PATH=:/nonexistent; ./t a; t b", "./t a 1\nt b 1\n",
         files=SCRIPT),
    Case("slash-never-searched", "mkdir sub; cp t sub/; sub/t c; PATH=$PWD/sub:$PATH nosuch/t",
         "sub/t c 1\n", "nosuch/t: not found\n", 255, files=SCRIPT),
    Case("cannot-execute", "chmod -x t; ./t; /tmp", "",
         "./t: cannot execute\n/tmp: cannot execute\n", 255, files=SCRIPT),
    Case("exports-of-assignment-persist", "FOO=bar env | grep '^FOO='; sh -c 'echo $FOO'",
         "FOO=bar\nbar\n"),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


def sh(sb, text, **kw):
    kw.setdefault("env", kit_shell.environment())
    return sb.run(["/bin/sh", "-c", text], **kw)


def test_argument_list_too_long(sb):
    # With a 1 MiB stack the kernel takes 256 KiB of arguments and
    # environment: the shell starts with 228 KB and exports 40 KB more.
    env = kit_shell.environment({"E%d" % i: "x" * 19000 for i in range(12)})
    text = "a=%s; %s; sh_args a; exit $?" % (
        "y" * 2000, "; ".join("export v%d=$a" % i for i in range(20)))
    (r,) = sb.run_many([{"args": ["/usr/bin/prlimit", "--stack=1048576", "/bin/sh", "-c", text],
                         "env": env}])
    assert (r.stdout, r.stderr, r.status) == (b"", b"sh_args: argument list too long\n", 255)


# Numbers whose meaning is the same on x86 and MIPS; the signals that dump
# core may add " - core dumped", as the system's core settings say. (The
# killed program's own stderr is quiet: qemu reports there.)
@pytest.mark.parametrize("n,text", [
    (1, b"Hangup"), (3, b"Quit"), (4, b"Illegal instruction"), (6, b"Abort"),
    (9, b"Killed"), (14, b"Alarm clock"), (15, b"Terminated"), (40, b"Signal 40 "),
])
def test_signal_death_reports(sb, n, text):
    r = sh(sb, "sh_killself %d 2>/dev/null; echo $?" % n)
    assert (r.stdout, r.status) == (b"4294967295\n", 0)
    assert re.fullmatch(re.escape(text) + rb"( - core dumped)?\n", r.stderr), r.stderr


# Signals by their meaning on the target, where x86 and MIPS number them
# differently (BUS is 7 and 10, USR1 10 and 16, SYS 31 and 12).
@pytest.mark.parametrize("name,text", [
    ("BUS", b"Bus error"), ("FPE", b"Floating Point Exception"), ("SEGV", b"SIGSEGV"),
    ("TRAP", b"Trace/BPT trap"), ("USR1", b"SIGUSR1"), ("USR2", b"SIGUSR2"),
    ("SYS", b"Signal %d " % (12 if qvkit.ARCH == "mips" else 31)),
])
def test_signal_death_reports_by_meaning(sb, name, text):
    r = sh(sb, "sh_killself %s 2>/dev/null; echo $?" % name)
    assert (r.stdout, r.status) == (b"4294967295\n", 0)
    assert re.fullmatch(re.escape(text) + rb"( - core dumped)?\n", r.stderr), r.stderr


@pytest.mark.parametrize("n", [2, 13])
def test_interrupt_and_broken_pipe_deaths_are_quiet(sb, n):
    r = sh(sb, "sh_killself %d 2>/dev/null; echo $?" % n)
    assert (r.stdout, r.stderr, r.status) == (b"4294967295\n", b"", 0)


def test_background_death_reported_with_pid(sb):
    r = sh(sb, "sh_killself 15 & p=$!; wait; echo $p")
    pid = r.stdout.strip()
    assert r.stderr == pid + b": Terminated\n"
    # A pipeline member's death is reported by the wait for the last one
    # (which reads until the member has gone, so it always ends later).
    r = sh(sb, "sh_killself 9 | cat")
    assert re.fullmatch(rb"[0-9]+: Killed\n", r.stderr), r.stderr


def test_wait_reaps_normal_children_quietly(sb):
    r = sh(sb, "true & false & wait; echo $?")
    assert (r.stdout, r.stderr) == (b"0\n", b"")


@pytest.mark.parametrize("text,reports", [
    ("sh_args a", 1), ("sh_args b | sh_args c", 2), ("sh_args d &", 1),
])
def test_a_command_without_a_child_fails(sb, text, reports):
    # Every try to make a child fails (vfork natively, clone under qemu):
    # each command is reported and its status is the error status, so the
    # shell does not end in success.
    r = sb.run(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=vfork,clone",
                "-e", "inject=vfork,clone:error=EAGAIN", "/bin/sh", "-c", text],
               env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (b"", b"memory exhausted\n" * reports, 255)


def test_programs_get_no_descriptor_of_the_shell(sb):
    # The shell's own descriptors (the script, saved copies, pipes, here
    # and input files, a substitution's pipe) are all at 10 and above and
    # close on exec; the lister sees only 0-2 and its own.
    lister = "ls /proc/self/fd | tr '\\n' ' '"
    text = "\n".join([
        lister + "; echo",
        "{ %s; echo; } > f; cat f" % lister,
        "while read l; do %s; echo; done < f" % lister,
        "%s | cat; echo" % lister,
        "cat <<E | { %s; echo; }\nbody\nE" % lister,
        "echo `%s`" % lister,
        ". ./g",
    ]) + "\n"
    d = os.path.join(sb.dir, qvkit.unique("fds"))
    os.makedirs(d)
    with open(os.path.join(d, "script"), "w") as f:
        f.write(text)
    with open(os.path.join(d, "g"), "w") as f:
        f.write(lister + "; echo\n")
    r = sh(sb, "/bin/sh ./script", cwd=d)
    lines = r.stdout.decode().splitlines()
    assert (len(lines), r.stderr, r.status) == (7, b"", 0), r
    for line in lines:
        assert all(int(fd) < 10 for fd in line.split()), lines
