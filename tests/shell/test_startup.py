"""Start-up of the shell: how it takes its text (-c, a script file,
standard input), its options, positional parameters, the variables it
imports and defaults, and its exit status."""
import os

import pytest

import qvkit
import kit_shell
from kit_shell import Case

CASES = [
    Case("positional", 'echo "$1|$2|$#"', "a|b c|2\n", args=["a", "b c"], posix=True),
    # Arguments that look like assignments are parameters, never variables.
    Case("assignment-args-stay-parameters", 'echo "$1 $2 [$x] [$PATH]"',
         "x=1 PATH=/x [] [%s:/usr/bin:/bin]\n" % kit_shell.TOOLS, args=["x=1", "PATH=/x"], posix=True),
    Case("last-line-without-newline", "echo a\necho b", "a\nb\n", posix=True),
    # A NUL byte in a script is skipped, not the end.
    Case("nul-skipped", b"echo a\0b\necho c\n", "ab\nc\n", modes=("file", "stdin")),
    Case("eight-bit", "echo \xc3\xa9 '\xc3\xa9' \"\xc3\xa9x\"; x=\xc3\xa9; echo $x",
         "\xc3\xa9 \xc3\xa9 \xc3\xa9x\n\xc3\xa9\n", posix=True),
    Case("exit-status-last", "false", status=1, posix=True),
    Case("exit-status-error", "echo ${x?}; echo not", err="missing value for x\n", status=255),
    # The whole line is parsed before any of it runs.
    Case("syntax-error", "echo a; if", "", "syntax error\n", 255),
    Case("syntax-error-next-line", "echo a\nif", "a\n", "syntax error\n", 255),
    # Input that ends inside a construct, a quote or a here-document is an
    # error, not a quiet end.
    Case("unclosed-if", "if true; then echo a", "", "syntax error\n", 255),
    Case("unclosed-quote", "echo 'a", "", "no closing '\n", 255),
    Case("unclosed-here-document", "cat <<E\nbody", "", "here document `E' unclosed\n", 255),
    Case("exit-255-statuses", "nosuch; echo $?", "255\n", "nosuch: not found\n"),
    Case("status-text-of-minus-one", "echo ${x?}", err="missing value for x\n", status=255),
    Case("shell-pid", 'case $$ in [1-9]*) echo num;; esac', "num\n"),
    Case("dash-variable", "set -x; set -u; echo $-", "ux\n", "+set -u\n+echo ux\n"),
    Case("ifs-not-imported", 'x=a:b; sh_args $x', "<a:b>\n", env={"IFS": ":"}),
    Case("env-imported-and-exported", 'echo $FOO; sh -c "echo \\$FOO"', "bar\nbar\n",
         env={"FOO": "bar"}),
    Case("invalid-env-name-exported-unset", "env | grep '^A-B='", "A-B=\n", env={"A-B": "x"}),
    Case("defaults", 'sh_args "$SHELL" "$IFS"', "</bin/sh>\n< \t\n>\n"),
    Case("ps2", 'echo "[$PS2]"', "[]\n", modes=("c", "file")),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


def sh(sb, args, **kw):
    kw.setdefault("env", kit_shell.environment())
    return sb.run(["/bin/sh"] + args, **kw)


def test_dollar_zero_of_each_way(sb):
    path = os.path.join(sb.dir, "zero")
    with open(path, "w") as f:
        f.write('echo "$0 $1"\n')
    r = sh(sb, ["-c", 'echo "$0 $1"', "a", "b"])
    assert (r.stdout, r.status) == (b"/bin/sh a\n", 0)
    r = sh(sb, ["-c", 'echo "$0 $1"', "a"], argv0="sh")
    assert r.stdout == b"sh a\n"
    r = sh(sb, [path, "x"])
    assert r.stdout == ("%s x\n" % path).encode()
    r = sh(sb, ["-", "y"], stdin=b'echo "$0 $1"\n')
    assert r.stdout == b"- y\n"


def test_script_not_found(sb):
    r = sh(sb, ["/nonexistent/script"])
    assert (r.stdout, r.stderr, r.status) == (b"", b"/nonexistent/script: cannot open\n", 255)
    r = sh(sb, ["-i", "/nonexistent/script"])
    assert (r.stderr, r.status) == (b"/nonexistent/script: cannot open\n", 1)


@pytest.mark.parametrize("opts,text,out,err,status", [
    # Only the first argument holds options; c, q, s and t are not counted.
    ("-xc", "echo hi", b"hi\n", b"+echo hi\n", 0),
    ("-euc", "echo $-", b"eu\n", b"", 0),
    ("-sqc", "echo [$-]", b"[]\n", b"", 0),
    ("-Xc", "echo [$-]", b"[]\n", b"", 0),
    # -n parses without running; errors neither end nor unwind.
    ("-nc", "echo hi", b"", b"", 0),
    ("-nc", "echo ${x?}; if", b"", b"syntax error\n", 255),
    # -e: a reported error or warning leaves; a failing command does not,
    # nor a program's redirection, which fails in its child.
    ("-ec", "false; echo on; cat < /nonexistent; echo on; { echo x; } > /no/f; echo off",
     b"on\non\n", b"/nonexistent: cannot open\n/no/f: cannot create\n", 255),
    ("-uc", "echo $nosuch; echo not", b"", b"unset variable: nosuch\n", 255),
    ("-vc", "echo a", b"a\n", b"echo a\n", 0),
])
def test_options(sb, opts, text, out, err, status):
    r = sh(sb, [opts, text])
    assert (r.stdout, r.stderr, r.status) == (out, err, status)


def test_line_mode_reads_one_line(sb):
    r = sh(sb, ["-t"], stdin=b"echo a; echo b\necho c\n")
    assert (r.stdout, r.status) == (b"a\nb\n", 0)


def test_interactive_without_terminal_goes_on_after_errors(sb):
    r = sh(sb, ["-i"], stdin=b"cd /nonexistent\necho ${x?}; echo no\necho after\n")
    # The failed word abandons its command; the line goes on.
    assert r.stdout == b"no\nafter\n"
    assert r.stderr == b"/nonexistent: bad directory\nmissing value for x\n"
    assert r.status == 0


def test_defaults_when_unset(sb):
    r = sb.run(["/bin/sh", "-c", 'echo "$PATH|$HOME|$SHELL|$PS1"'], env={})
    assert r.stdout == b"/sbin:/bin:/usr/sbin:/usr/bin|/|/bin/sh|\n"
    # A user other than root gets the shorter PATH and "$ " as PS1.
    r = sb.run(["/bin/sh"], env={}, stdin=b'echo "$PATH|$PS1"\n', uid=65534, gid=65534)
    assert r.stdout == b"/bin:/usr/bin|$ \n"
    r = sb.run(["/bin/sh"], env={"PS1": "x> "}, stdin=b'echo "$PS1"; env | grep PS1\n')
    assert r.stdout == b"# \n"


def test_login_shell_reads_profiles(sb):
    home = os.path.join(sb.dir, "home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write("echo home profile\n")
    cwd = os.path.join(sb.dir, "elsewhere")
    os.makedirs(cwd, exist_ok=True)
    with open(os.path.join(cwd, ".profile"), "w") as f:
        f.write("echo wrong profile\n")
    with qvkit.Sandbox(binsh=True, etc={"profile": b"echo etc profile\n"}) as s2:
        r = s2.run(["/bin/sh"], argv0="-sh", cwd=cwd, env=kit_shell.environment({"HOME": home}),
                   stdin=b"echo input\n")
    assert r.stdout == b"etc profile\nhome profile\ninput\n"


def test_banner_on_a_terminal(sb):
    r = sb.run(["/bin/sh"], pty=True, stdin=b"exit 3\n", env=kit_shell.environment())
    assert (
        b"\r\n\r\nQorvane v1.01 (2012.11.01-11:18+0000) Built-in shell (msh)\r\n"
        b"Enter 'help' for a list of built-in commands.\r\n\r\n") in r.output
    assert r.status == 3
    # With -c a terminal does not make the shell interactive.
    r = sb.run(["/bin/sh", "-c", "echo x"], pty=True, env=kit_shell.environment())
    assert r.output == b"x\r\n"
