"""Here-documents: every form of delimiter, substitution in the body,
bodies over 64 KiB, several on one line, in loops, in -c, eval and trap
texts, unclosed ones, and their files: unlinked at once, never left
behind, made in TMPDIR, else /tmp, else the current folder."""
import os

import pytest

import qvkit
import kit_shell
from kit_shell import Case

BODY = "v=1; cat <<%s\n$v `echo s` \\$v\nEND\n"
BIG = "".join("%05d %s\n" % (i, "x" * 90) for i in range(800))  # 77,600 bytes

CASES = [
    Case("unquoted-substitutes", BODY % "END", "1 s $v\n"),
    Case("unquoted-substitutes-posix", "v=1; cat <<END\n$v `echo s` x\nEND\n", "1 s x\n",
         posix=True),
    Case("single-quoted", BODY % "'END'", "$v `echo s` \\$v\n", posix=True),
    Case("double-quoted", BODY % '"END"', "$v `echo s` \\$v\n", posix=True),
    Case("backslashed", BODY % "\\END", "$v `echo s` \\$v\n", posix=True),
    Case("partly-quoted", BODY % "E'N'D", "$v `echo s` \\$v\n", posix=True),
    Case("delimiter-must-be-whole-line", "cat <<E\n E\nE \nEx\nE\n", " E\nE \nEx\n", posix=True),
    Case("body-over-64k", "cat <<E | wc -c\n" + BIG + "E\n", "%d\n" % len(BIG), posix=True),
    Case("body-over-64k-substituted", "x=y; cat <<E | tail -1\n" + BIG + "$x\nE\n", "y\n",
         posix=True),
    Case("two-on-one-line", "cat <<A; cat <<B\na\nA\nb\nB\n", "a\nb\n", posix=True),
    Case("two-on-one-command", "cat <<A 3<<B - /dev/fd/3\na\nA\nb\nB\n", "a\nb\n", posix=True),
    Case("in-a-loop", "for i in 1 2 3; do cat <<E\nline $i\nE\ndone", "line 1\nline 2\nline 3\n",
         posix=True),
    Case("into-compound", "{ read a; read b; echo $b$a; } <<E\n1\n2\nE\n", "21\n", posix=True),
    Case("in-eval", "eval 'cat <<E\nin eval\nE\necho after'", "in eval\nafter\n", posix=True),
    # Consumed from the trap's text, not run as commands.
    Case("in-trap", "trap 'cat <<E\necho not-run\nE' 0; echo x", "x\necho not-run\n", posix=True),
    Case("pipe-wins-over-here-document", "echo piped | cat <<E\nbody\nE\n", "piped\n"),
    Case("unclosed", "cat <<E\nbody\n", err="here document `E' unclosed\n", status=255),
    Case("unclosed-in-eval", "eval 'cat <<E\nx'; echo not", err="here document `E' unclosed\n",
         status=255),
    Case("last-line-delimiter-without-newline", "cat <<E\nbody\nE", "body\n",
         modes=("file", "stdin")),
    # The delimiter as the last line of an eval or trap text.
    Case("delimiter-ends-a-text", "trap 'cat <<E\nin trap\nE' 0; eval 'cat <<E\nin eval\nE';"
         " eval 'cat <<E' '\nargs\nE'", "in eval\nargs\nin trap\n", posix=True),
    # A line too long for the buffer: the body is read to its delimiter and
    # the line reported; without the delimiter the body is unclosed.
    Case("line-too-long", "cat <<E\n" + "x" * 2200 + "\nE\necho not", err="input line too long\n",
         status=255),
    Case("line-too-long-unclosed", "cat <<E\n" + "x" * 2200 + "\n",
         err="here document `E' unclosed\n", status=255),
    # The longest line, of bytes that each take two in the shell's text.
    Case("longest-line-eight-bit", b"cat <<E\n" + b"\xe9" * 2100 + b"\nE\ncat <<'E'\n" +
         b"\xe9" * 2100 + b"\nE\n", b"\xe9" * 2100 + b"\n" + b"\xe9" * 2100 + b"\n", posix=True),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


def test_in_c_text_with_a_terminal_on_stdin(sb):
    r = sb.run(["/bin/sh", "-c", "cat <<E\nfrom the text\nE\necho end"], pty=True,
               env=kit_shell.environment())
    assert (r.output, r.status) == (b"from the text\r\nend\r\n", 0)


def test_interactive_line_too_long_body_never_runs(sb):
    # The error abandons the body, but its lines are still read as body,
    # not run as commands.
    text = b"cat <<E\n" + b"x" * 2200 + b"\necho BODY\nE\necho after\n"
    r = sb.run(["/bin/sh", "-i"], stdin=text, env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (
        b"after\n", b"input line too long\nhere file: cannot open\n", 0)


def test_interactive_error_in_eval_drops_its_here_document(sb):
    # The here-document of the abandoned eval text is not read from the
    # lines that follow (its record went with the eval's storage).
    r = sb.run(["/bin/sh", "-i"], stdin=b'eval "cat <<E )"; echo next\necho after\n',
               env=kit_shell.environment())
    assert (r.stdout, r.stderr, r.status) == (b"next\nafter\n", b"syntax error\n", 0)


def folder(sb, name):
    d = os.path.join(sb.dir, qvkit.unique(name))
    os.makedirs(d)
    return d


@pytest.mark.parametrize("text,status", [
    ("cat <<E\nbody\nE\n", 0),
    ("cat <<E\nbody\nE\necho ${x?}", 255),
    ("cat <<E > /dev/null\n`echo sub`\nE\nexit 3", 3),
])
def test_nothing_left_behind(sb, text, status):
    t = folder(sb, "tmp")
    r = sb.run(["/bin/sh", "-c", text], env=kit_shell.environment({"TMPDIR": t}))
    assert r.status == status
    assert os.listdir(t) == []


def test_nothing_left_behind_a_killed_shell(sb):
    t = folder(sb, "tmp")
    with qvkit.Fifo(sb.dir) as fifo:
        p = sb.spawn(["/bin/sh", "-c", '{ echo ready > %s; sleep 30; } <<E\nbody\nE\n' % fifo.path],
                     env=kit_shell.environment({"TMPDIR": t}))
        fifo.expect("ready")
        # While the body is in use its file has no name already.
        assert os.listdir(t) == []
        p.signal(15)
        r = p.wait()
    assert r.signal == 15
    assert os.listdir(t) == []


def test_files_in_tmpdir_else_tmp_else_current_folder():
    qvkit.require_root()
    text = "cat <<E\nbody\nE\n"
    # /run is a tmpfs of the sandbox's own; /run/ro a read-only one.
    with qvkit.Sandbox(binsh=True, tmpfs=("/run",)) as sb:
        def sh(cwd, tmpdir, script=text, trace=None):
            pre = ["/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,unlink", "-o", trace] \
                if trace else []
            extra = {} if tmpdir is None else {"TMPDIR": tmpdir}
            return sb.run(pre + ["/bin/sh", "-c", script], cwd=cwd,
                          env=kit_shell.environment(extra))

        def made_in(cwd, tmpdir):
            """The folders the body's files were made in."""
            r = sh(cwd, tmpdir, trace="/run/trace")
            assert (r.stdout, r.status) == (b"body\n", 0)
            trace = sb.read("/run/trace").decode()
            return {l.split('"')[1].rpartition("/")[0] for l in trace.splitlines()
                    if "openat(" in l and ".msh_" in l}
        sb.run(["/bin/mkdir", "/run/ro", "/run/w"])
        # TMPDIR unset (the usual case) or empty: /tmp, not the current
        # folder.
        assert made_in("/run/w", None) == {"/tmp"}
        assert made_in("/run/w", "") == {"/tmp"}
        assert made_in("/run/w", "/run/w") == {"/run/w"}
        sb.run(["/bin/mount", "-t", "tmpfs", "-o", "ro", "tmpfs", "/run/ro"])
        # A read-only current folder does not matter; a TMPDIR that cannot
        # take the file gives way to /tmp.
        r = sh("/run/ro", "/run/ro")
        assert (r.stdout, r.stderr, r.status) == (b"body\n", b"", 0)
        # The file is made where asked, exclusively, and unlinked at once.
        r = sh("/run/ro", "/run/w", trace="/run/trace")
        assert r.stdout == b"body\n"
        trace = sb.read("/run/trace").decode()
        made = [l for l in trace.splitlines() if '"/run/w/.msh_' in l]
        assert made and "O_EXCL" in made[0], trace
        assert os.listdir(sb.host_path("/run/w")) == []
        # With /tmp read-only too, the current folder takes it.
        # (made read-only in place: the build may live under /tmp)
        sb.run(["/bin/mount", "--bind", "/tmp", "/tmp"])
        sb.run(["/bin/mount", "-o", "remount,bind,ro", "/tmp"])
        assert sb.run(["/usr/bin/touch", "/tmp/.qv-ro-check"]).status != 0
        r = sh("/run/w", "/run/ro")
        assert (r.stdout, r.status) == (b"body\n", 0)
        assert os.listdir(sb.host_path("/run/w")) == []
        # Nowhere to make it: the body is still read, never run.
        r = sh("/run/ro", "/run/ro", "cat <<E\necho not-run\nE\necho after")
        assert (r.stdout, r.stderr) == (b"after\n", b"here file: cannot open\n")
