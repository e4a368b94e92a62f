"""The interactive shell on a terminal: the banner and the prompts drawn by
the line editor, errors and syntax errors that never end it, interrupts
while a line is read and while a command runs, Ctrl-D, background job
reports and a login shell's profiles; byte-exact on a pty (window size set
before the shell starts) and on the screen through tmux."""
import os
import re
import signal

import pytest

import qvkit
import kit_shell

BANNER = (b"\r\n\r\nQorvane v1.01 (2012.11.01-11:18+0000) Built-in shell (msh)\r\n"
          b"Enter 'help' for a list of built-in commands.\r\n\r\n")
NOBODY = 65534


@pytest.fixture(scope="module")
def sb():
    qvkit.require_root()
    with qvkit.Sandbox(binsh=True, dev=True, timeout=900) as s:
        yield s


def environment(extra=None):
    return kit_shell.environment(dict({"TERM": "vt102"}, **(extra or {})))


def shell(sb, prompt=b"# ", env=None, **kw):
    """The shell on a new pty of the sandbox; it must show exactly the
    banner and the prompt."""
    s = sb.session(["/bin/sh"], env=environment(env), **kw)
    try:
        got = s.expect(prompt)
        assert got == BANNER + prompt
    except BaseException:
        s.close()
        raise
    return s


def answer(s, keys, want):
    """Type keys; the shell must answer with exactly want (the echo of the
    line included), nothing before it."""
    s.write(keys)
    got = s.expect(want)
    assert got == want, "after %r: %r" % (keys, got)


def lines(s, script, prompt=b"# "):
    """Each (line, output) typed and answered: the line's echo, its output
    and the next prompt (PS2 when the output ends in it)."""
    for line, out in script:
        line, out = line.encode(), out.encode()
        if not out.endswith(b"> "):
            out = (out + b"\r\n" if out else b"") + prompt
        answer(s, line + b"\r", line + b"\r\n" + out)


def shell_files(pid):
    """Here-document files the process holds open."""
    fd_dir = "/proc/%d/fd" % pid
    names = []
    for fd in os.listdir(fd_dir):
        try:
            names.append(os.readlink(os.path.join(fd_dir, fd)))
        except FileNotFoundError:
            pass
    return [n for n in names if "/.msh_" in n]


# -- prompts -------------------------------------------------------------------

@pytest.mark.parametrize("uid,prompt", [(None, b"# "), (NOBODY, b"$ ")])
def test_prompts(sb, uid, prompt):
    # PS1 from the environment is replaced; an assignment changes the next
    # prompt; PS2 continues an open construct.
    s = shell(sb, prompt, env={"PS1": "env> "}, uid=uid, gid=uid)
    with s:
        lines(s, [
            ('echo "[$PS1][$PS2]"', "[%s][> ]" % prompt.decode()),
            ("for w in a b", "> "),
            ("do echo $w", "> "),
            ("done", "a\r\nb"),
        ], prompt)
        answer(s, b"PS1='new: '\r", b"PS1='new: '\r\nnew: ")
        answer(s, b"exit 3\r", b"exit 3\r\n")
        assert s.wait() == 3


# -- errors --------------------------------------------------------------------

def test_errors_do_not_end_it(sb):
    s = shell(sb, cols=100)
    with s:
        lines(s, [
            ("cd /nonexistent", "/nonexistent: bad directory"),
            ("echo $?", "1"),
            ("nosuch", "nosuch: not found"),
            ("echo $?", "255"),
            # An error in a word abandons its command; the line goes on.
            ("echo ${x?}; echo on", "missing value for x\r\non"),
            ("shift 5; echo $?", "nothing to shift\r\n1"),
            ("readonly R; R=1; echo on", "R is read-only\r\non"),
            ("exec nosuch; echo $?", "nosuch: not found\r\n1"),
            ("set -e; false; cd /x; echo on", "/x: bad directory\r\non"),
            # A syntax error drops the rest of its line: nothing of it runs.
            ("echo a; fi; echo b", "syntax error"),
            ("echo a > ", "syntax error"),
            ("if true", "> "),
            ("then", "> "),
            ("fi; echo b", "syntax error"),
            ("eval 'echo c; fi'", "syntax error"),
            # The failed parse of a text leaves no here-document for the
            # next line to read a body for (it did, from freed memory, and
            # the shell crashed).
            ("eval 'cat <<E; fi'", "syntax error"),
            ("echo E", "E"),
        ])


# -- interrupts ----------------------------------------------------------------

def test_interrupt_while_reading_drops_the_command(sb):
    s = shell(sb)
    with s:
        # The editor draws the line end and gives the line up; the shell
        # drops what it had read, with no second newline.
        answer(s, b"echo typed", b"echo typed")
        s.signal(signal.SIGINT)
        assert s.expect(b"# ") == b"\r\n# "
        # Inside an open construct, the whole construct goes.
        lines(s, [("if true", "> ")])
        s.signal(signal.SIGINT)
        assert s.expect(b"# ") == b"\r\n# "
        # In a here-document body its file is closed.
        lines(s, [("cat <<E", "> "), ("body", "> ")])
        assert len(shell_files(s.pid)) == 1
        s.signal(signal.SIGINT)
        assert s.expect(b"# ") == b"\r\n# "
        assert shell_files(s.pid) == []
        lines(s, [("echo on", "on")])


@pytest.mark.parametrize("command,running", [
    ("sleep 100", lambda sb, s: sb.pids("sleep")),
    ("while true; do :; done; echo no", lambda sb, s: True),
    ("read x; echo no", lambda sb, s: qvkit.reading(s.pid)),
])
def test_ctrl_c_interrupts_a_running_command(sb, command, running):
    s = shell(sb)
    with s:
        answer(s, command.encode() + b"\r", command.encode() + b"\r\n")
        # The editor has given the terminal back: the key sends SIGINT to
        # the shell and its command.
        qvkit.wait_until(lambda: s.pty.cooked() and running(sb, s), what="the command running")
        s.write(b"\x03")
        assert s.expect(b"# ") == b"^C# "
        lines(s, [("echo [$x]", "[]")])


def test_ctrl_c_key_while_reading(sb):
    s = shell(sb)
    with s:
        # A new prompt, the typed text gone; inside an open construct the
        # editor starts the continuation line again.
        answer(s, b"echo typed\x03", b"echo typed\r\n# ")
        answer(s, b"if true\r", b"if true\r\n> ")
        answer(s, b"echo x\x03", b"echo x\r\n> ")
        lines(s, [("then echo y", "> "), ("fi", "y")])


def test_ctrl_d_ends_it(sb):
    s = shell(sb)
    with s:
        lines(s, [("false", "")])
        answer(s, b"\x04", b"exit\r\n")
        assert s.wait() == 0


def test_signals_while_idle(sb):
    s = shell(sb)
    with s:
        # SIGTERM does not end an interactive shell; a trap for it runs
        # after the next command.
        s.signal(signal.SIGTERM)
        lines(s, [("echo alive", "alive"), ("trap 'echo T' 15", "")])
        s.signal(signal.SIGTERM)
        lines(s, [("echo x", "x\r\nT")])
        # A window change while reading redraws the prompt and line.
        s.resize(24, 40)
        assert s.expect(b"\x1b[J") == b"\r# \x1b[J"
        lines(s, [("echo y", "y")])


def test_background_job_reports_its_pid(sb):
    s = shell(sb)
    with s:
        s.write(b"sleep 100 &\r")
        got = s.expect(re.compile(rb"# $"))
        m = re.fullmatch(rb"sleep 100 &\r\n(\d+)\r\n# ", got)
        assert m, got
        pid = m.group(1).decode()
        # Its end by a signal is reported with its pid by the next wait.
        lines(s, [("echo $! $?", "%s 0" % pid), ("kill $!; wait", "%s: Terminated" % pid)])


# -- login shell ----------------------------------------------------------------

def test_login_shell_runs_the_profiles(sb):
    home = os.path.join(sb.dir, "home-" + qvkit.unique())
    os.makedirs(home)
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write("echo home profile\nPS1='home$ '\n")
    profile = b'echo "etc profile: [$PS1]"\n'
    with qvkit.Sandbox(binsh=True, dev=True, etc={"profile": profile}) as s2:
        # Started as a login shell by an unprivileged user: "/etc/profile"
        # first, then the user's own, then the terminal with its prompt.
        s = s2.session(["/bin/sh"], argv0="-sh", env=environment({"HOME": home}),
                       uid=NOBODY, gid=NOBODY)
        with s:
            want = BANNER + b"etc profile: [$ ]\r\nhome profile\r\nhome$ "
            assert s.expect(b"home$ ") == want
            lines(s, [("echo $PS1", "home$")], b"home$ ")


# -- the screen, through tmux ---------------------------------------------------

def test_screen_editing_history_and_completion(sb):
    bin_dir = os.path.join(sb.dir, "bin-" + qvkit.unique())
    os.makedirs(bin_dir)
    for name in ("qvtone", "qvttwo"):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write("echo ran %s\n" % name)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    sc = sb.screen(["/bin/sh"], rows=12, cols=30, env=environment({"TERM": "screen"}))
    with sc:
        sc.wait_for(lambda s: s.cursor() == (2, 7))
        sc.keys("C-l")  # the prompt on the top row, the rest cleared
        sc.wait_for(lambda s: s.cursor() == (2, 0) and s.lines()[1:] == [""] * 11)
        text = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"
        sc.send("echo " + text)
        sc.keys("Enter")
        # The command and its output wrap at 30 columns.
        first = ["# echo " + text[:23], text[23:], text[:30], text[30:]]
        sc.wait_for(lambda s: s.lines()[:5] == first + ["#"])
        # Up recalls it over two rows; an edit in the middle, then Enter.
        sc.keys("Up")
        sc.wait_for(lambda s: s.lines()[4:6] == first[:2] and s.cursor() == (17, 5))
        sc.keys("Left", "Left", "Left", "Left")
        sc.send("-")
        sc.keys("Enter")
        edited = text[:36] + "-" + text[36:]
        sc.wait_for(lambda s: s.lines()[6:9] == [edited[:30], edited[30:], "#"])
        # Ctrl-C while reading: a new prompt on the next row.
        sc.send("echo gone")
        sc.keys("C-c")
        sc.wait_for(lambda s: s.lines()[8:10] == ["# echo gone", "#"])
        # Completion searches the PATH the shell was given last.
        sc.send("PATH=%s:$PATH" % bin_dir)
        sc.keys("Enter")
        sc.send("qv")
        sc.keys("Tab")
        sc.wait_for(lambda s: s.lines()[s.cursor()[1]] == "# qvt")
        sc.keys("Tab")
        sc.wait_for(lambda s: s.lines()[s.cursor()[1] - 1:s.cursor()[1] + 1] == [
            "qvtone   qvttwo", "# qvt"])
        sc.send("t")
        sc.keys("Tab", "Enter")
        sc.wait_for(lambda s: s.lines()[s.cursor()[1] - 2:s.cursor()[1] + 1] == [
            "# qvttwo", "ran qvttwo", "#"])


# A word that does not fit the shell's buffer (a long key or address pasted
# at the terminal, quoted or not): one message, and the line is dropped,
# never run cut short; the shell reads on.
@pytest.mark.parametrize("word,message", [
    (b"x" * 3000, b"word too long"),
    (b'"' + b"x" * 3000 + b'"', b"input line too long"),
])
def test_too_long_word_drops_its_line(sb, word, message):
    s = shell(sb)
    with s:
        line = b"echo " + word + b"; echo same-line"
        s.write(line + b"\r")
        s.write(b"echo next\r")
        got = s.expect(b"next\r\n# ")
        # (the editor's drawing of the line before its newline)
        after = got.split(b"; echo same-line\r\n", 1)[1]
        assert after == message + b"\r\n# echo next\r\nnext\r\n# "
