"""The line editor on a real pty, through the test program that reads
lines with it as the shell does (tool_cmdedit): byte-exact output for
keys (backspace runs, ANSI moves, the bell, wrapping, a window change),
the terminal given back on every way out, and the screen as tmux shows it
(wrapping, history, completion listings, a resize while editing)."""
import os
import signal

import pytest

import qvkit

PROMPT = b"$ "


def editor(tmp_path, rows=24, cols=80, args=(), env=None, cwd=None):
    """The editor on a new pty of the given size; returns the session
    and the path of its report (one line per line read)."""
    report = str(tmp_path / ("report-" + qvkit.unique()))
    s = qvkit.session([qvkit.tool("cmdedit"), "-o", report] + list(args), rows=rows, cols=cols,
                      env=env, cwd=cwd)
    return s, report


def reported(path, n):
    """The first n report lines, once they are there."""
    def have():
        try:
            with open(path, "rb") as f:
                return f.read().count(b"\n") >= n
        except FileNotFoundError:
            return False
    qvkit.wait_until(have, what="%d report lines" % n)
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:n]


def program_dir(tmp_path, names):
    """A directory of empty executables for a PATH."""
    d = tmp_path / "bin"
    d.mkdir()
    for name in names:
        p = d / name
        p.write_bytes(b"")
        p.chmod(0o755)
    return str(d)


def steps(s, script):
    """Write each step's keys; the editor must answer with exactly the
    step's bytes, nothing before them and (at the end) nothing after."""
    for keys, want in script:
        s.write(keys)
        got = s.expect(want)
        assert got == want, "after %r: %r" % (keys, got)
    assert s.quiet(0.2) == b""


# -- byte-exact, on a pty -----------------------------------------------------

def test_editing_keys_and_history(tmp_path):
    s, report = editor(tmp_path, cols=20)
    with s:
        s.expect(PROMPT)
        steps(s, [
            (b"echo hi", b"echo hi"),
            (b"\x1b[D", b"\b"),
            (b"\x1b[D\x1b[D\x1b[D\x1b[D", b"\b\b\b\b"),
            (b"X", b"Xho hi\x1b[5D"),          # insert: tail redrawn, back 5
            (b"\x01", b"\b\b\b"),              # Ctrl-A, 3 back: backspaces
            (b"\x05", b"ecXho hi"),            # Ctrl-E redraws the cells passed
            (b"\x17", b"\b \b\b \b"),          # Ctrl-W erases "hi"
            (b"\r", b"\r\n" + PROMPT),
            (b"\x1b[A", b"\r$ ecXho \x1b[J"),  # up: the line redrawn
            (b"\x1b[A", b"\x07"),              # nothing older
            (b"\x1b[B", b"\r$ \x1b[J"),        # down: back to the new line
            (b"\x1b[B", b"\x07"),              # nothing newer
            (b"\x1b[2~\x1b[5~", b"\x07\x07"),  # insert, page up: bell
            (b"\x1bOA", b"\r$ ecXho \x1b[J"),  # up in application mode
            (b"\x15", b"\r$ \x1b[J"),          # Ctrl-U
            (b"\x04", b"exit\r\n"),            # Ctrl-D on an empty line
        ])
        assert s.wait() == 0
        assert reported(report, 1) == [b"line 7: ecXho \\n"]
        assert s.pty.cooked()


def test_wrapped_rows(tmp_path):
    # {columns, prompt, steps, the line read}
    cases = [
        (10, "$ ", [
            (b"abcdefgh", b"abcdefgh \b"),       # the row is full: wrap now
            (b"ij", b"ij"),
            (b"\x01", b"\r\x1b[1A\x1b[2C"),      # start of the line, a row up
            (b"\x05", b"abcdefgh \bij"),
            (b"\x02\x02", b"\b\b"),
            (b"\x02", b"\x1b[1A\x1b[9C"),        # from column 0 to the row above
        ], b"abcdefghij"),
        # Back by an exact number of rows: that many up, no column move.
        (10, "", [
            (b"0123456789abcdefghij", b"0123456789 \babcdefghij \b"),
            (b"\x01", b"\x1b[2A"),
        ], b"0123456789abcdefghij"),
    ]
    for cols, prompt, script, line in cases:
        s, report = editor(tmp_path, cols=cols, args=["-p", prompt])
        with s:
            # Nothing to see with an empty prompt: wait for the raw mode.
            qvkit.wait_until(lambda: not s.pty.cooked(), what="raw mode")
            s.expect(prompt)
            steps(s, script)
            s.write(b"\r")
            assert reported(report, 1) == [b"line %d: %s\\n" % (len(line) + 1, line)]


def test_window_change_redraws_in_the_key_loop(tmp_path):
    s, report = editor(tmp_path, cols=20)
    with s:
        s.expect(PROMPT)
        steps(s, [(b"0123456789abcde", b"0123456789abcde")])
        # At 10 columns the cursor (17 cells on) is a row down: up one,
        # prompt and line again, clear the rest.
        s.resize(24, 10)
        assert s.expect(b"\x1b[J") == b"\x1b[1A\r$ 01234567 \b89abcde\x1b[J"
        steps(s, [(b"\x01", b"\r\x1b[1A\x1b[2C")])  # moves use the new width
        s.write(b"\r")
        assert reported(report, 1) == [b"line 16: 0123456789abcde\\n"]


def test_terminal_given_back_on_every_way_out(tmp_path):
    # {how the line ends, report line}
    cases = [
        ("enter", b"line 4: abc\\n"),
        ("sigint", b"interrupted"),
        ("ctrl-d", None),
    ]
    for how, line in cases:
        s, report = editor(tmp_path, args=["-n", "1"])
        with s:
            s.expect(PROMPT)
            steps(s, [(b"abc\x1b[D", b"abc\b")])
            assert not s.pty.cooked()
            if how == "enter":
                s.write(b"\r")
            elif how == "sigint":
                # The handler only sets the flag; the editor draws the
                # line end, gives the terminal back and returns.
                s.signal(signal.SIGINT)
            else:
                s.write(b"\x01\x04\x04\x04\x04")
            assert s.wait() == 0, how
            if line is not None:
                assert reported(report, 1) == [line], how
            assert s.pty.cooked(), how
            if how == "sigint":
                assert s.transcript.endswith(b"abc\bc\r\n")


def test_terminal_given_back_when_a_library_routine_ends_the_shell(tmp_path):
    # The shell's exit hook ends with _exit, so no exit handler of the
    # editor's runs: the editor must give everything back before the hook.
    s, report = editor(tmp_path, args=["-x"])
    with s:
        s.expect(PROMPT)
        steps(s, [(b"abc", b"abc")])
        assert not s.pty.cooked()
        s.write(b"\x1c")
        assert s.wait() == 1
        assert reported(report, 1) == [b"ended: 1"]
        assert s.pty.cooked()


def test_completion_and_listing(tmp_path):
    env = {"PATH": program_dir(tmp_path, ["prog", "progtwo"]), "TERM": "vt102"}
    s, report = editor(tmp_path, cols=40, env=env)
    with s:
        s.expect(PROMPT)
        steps(s, [
            (b"pro", b"pro"),
            # Two candidates: bell, the common prefix put in, line redrawn.
            (b"\t", b"\x07\b\b\b\r$ prog\x1b[J"),
            # The second Tab lists them under the line, then redraws it.
            (b"\t", b"\r\nprog      progtwo \r\n\r$ prog\x1b[J"),
            (b"t\t", b"t\x1b[5D\r$ progtwo \x1b[J"),
            (b"\r", b"\r\n" + PROMPT),
        ])
        assert reported(report, 1) == [b"line 9: progtwo \\n"]


# -- the screen, through tmux --------------------------------------------------

def screen(tmp_path, rows=8, cols=20, env=None, cwd=None):
    report = str(tmp_path / ("report-" + qvkit.unique()))
    sc = qvkit.screen([qvkit.tool("cmdedit"), "-o", report], rows=rows, cols=cols, env=env,
                      cwd=cwd)
    sc.wait_for("$")
    return sc, report


def test_screen_wrapping_and_editing(tmp_path):
    sc, report = screen(tmp_path)
    with sc:
        text = "".join(chr(ord("a") + i % 26) for i in range(45))
        sc.send(text)
        sc.wait_for(lambda s: s.cursor() == (7, 2))
        assert sc.lines()[:3] == ["$ " + text[:18], text[18:38], text[38:]]
        sc.keys("Home")
        sc.wait_for(lambda s: s.cursor() == (2, 0))
        sc.send("X")
        sc.wait_for(lambda s: s.cursor() == (3, 0))
        assert sc.lines()[:3] == ["$ X" + text[:17], text[17:37], text[37:]]
        sc.keys("End")
        sc.keys(*["BSpace"] * 10)
        # 36 characters left: the cursor ends on the second row.
        sc.wait_for(lambda s: s.cursor() == (18, 1))
        assert sc.lines()[:3] == ["$ X" + text[:17], text[17:35], ""]
        sc.keys("C-l")
        sc.wait_for(lambda s: s.lines()[1] == text[17:35] and s.cursor() == (18, 1))
        sc.keys("Enter")
        assert reported(report, 1) == [b"line 37: X" + text[:35].encode() + b"\\n"]


def test_screen_history_recall(tmp_path):
    sc, report = screen(tmp_path, cols=30)
    with sc:
        for line in ("first line", "second"):
            sc.send(line)
            sc.keys("Enter")
        sc.wait_for(lambda s: s.lines()[2] == "$")
        sc.keys("Up", "Up")
        sc.wait_for(lambda s: s.lines()[2] == "$ first line")
        sc.keys("Up")  # the bell; nothing changes
        sc.keys("Down")
        sc.wait_for(lambda s: s.lines()[2] == "$ second" and s.cursor() == (8, 2))
        sc.keys("Enter")
        assert reported(report, 3)[2] == b"line 7: second\\n"


def test_screen_completion_listing(tmp_path):
    env = {"PATH": program_dir(tmp_path, ["cmd%02d" % i for i in range(1, 13)]),
           "TERM": "screen"}
    sc, report = screen(tmp_path, rows=10, cols=40, env=env)
    with sc:
        sc.send("cm")
        sc.keys("Tab")
        sc.wait_for(lambda s: s.lines()[0] == "$ cmd")
        sc.keys("Tab")
        # Cells of 8 columns, 5 to a row: 3 rows, filled column by column.
        sc.wait_for(lambda s: s.lines()[4] == "$ cmd")
        assert sc.lines()[:5] == [
            "$ cmd",
            "cmd01   cmd04   cmd07   cmd10",
            "cmd02   cmd05   cmd08   cmd11",
            "cmd03   cmd06   cmd09   cmd12",
            "$ cmd",
        ]
        assert sc.cursor() == (5, 4)
        sc.send("1")
        sc.keys("Tab")
        sc.wait_for(lambda s: s.lines()[4] == "$ cmd1")
        sc.send("1")
        sc.keys("Tab")
        sc.wait_for(lambda s: s.lines()[4] == "$ cmd11" and s.cursor() == (8, 4))
        sc.keys("Enter")
        assert reported(report, 1) == [b"line 7: cmd11 \\n"]


@pytest.mark.parametrize("cols,new_cols", [(40, 16), (16, 40)])
def test_screen_resize_while_editing(tmp_path, cols, new_cols):
    sc, report = screen(tmp_path, rows=10, cols=cols)
    with sc:
        sc.send("first")
        sc.keys("Enter")
        text = "".join(chr(ord("A") + i % 26) for i in range(50))
        sc.send(text)
        sc.keys("Left", "Left", "Left")
        want = 2 + 47
        sc.wait_for(lambda s: s.cursor() == (want % cols, 1 + want // cols))
        sc.resize(10, new_cols)
        shown = "$ " + text

        def redrawn(s):
            lines = s.lines()
            rows = [shown[i:i + new_cols] for i in range(0, len(shown), new_cols)]
            for top in range(len(lines)):
                if lines[top:top + len(rows)] == rows:
                    col, row = s.cursor()
                    return row == top + want // new_cols and col == want % new_cols
            return False
        sc.wait_for(redrawn)
        # Still one line to the program, and still editable.
        sc.send("x")
        sc.keys("Enter")
        assert reported(report, 2)[1] == ("line 52: %sx%s\\n" % (text[:47], text[47:])).encode()
