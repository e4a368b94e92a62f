"""getty on a pty of a sandbox's own devpts, driving a stub login program
that records what it was given; failures are checked in the system log
(a receiver at /dev/log)."""
import os
import re
import termios as T
import time

import pytest

import kit_login as lf
import qvkit

PROMPT = lf.HOSTNAME + " login: "
LOG_AUTH_ERR = (4 << 3) | 3
ISSUE = b"\r\nWelcome to " + lf.HOSTNAME.encode() + b"\n\r"
LFLAGS = T.ICANON | T.ISIG | T.ECHO | T.ECHOE | T.ECHOK | T.ECHOKE
USAGE = (qvkit.usage("getty") + b"[OPTIONS]... baud_rate,... line [termtype]\n\nOpens a tty, prompts "
         b"for a login name, then invokes /bin/login\n")


@pytest.fixture(autouse=True)
def _root():
    qvkit.require_root()


def getty(sb, args, program=None, stdin=None, env=None, pty=None, nohup=False):
    """Start getty with args, where "TTY" stands for the pty's name."""
    pty = pty or sb.pty()
    rep = os.path.join(sb.dir, qvkit.unique("report"))
    e = {"PATH": "/usr/bin:/bin", "LOGIN_STUB_REPORT": rep, "TERM": "dumb"}
    e.update(env or {})
    args = [a.replace("TTY", pty.name) for a in args]
    s = sb.session(["getty", "-l", program or lf.fixture().stub] + args, env=e, ctty=False,
                   pty=pty, stdin=stdin, nohup=nohup)
    s.report_path = rep
    return s


def stub_report(s):
    """What the stub login recorded, once it has run."""
    qvkit.wait_until(lambda: os.path.exists(s.report_path) and
                     open(s.report_path).read().endswith("END\n"), timeout=20,
                     what="stub report")
    out = {}
    with open(s.report_path) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            out[k] = v
    return out


def argv_of(r):
    return [r["argv%d" % i] for i in range(int(r["argc"]))]


def settings(s):
    """The terminal settings getty left, as the test's side sees them."""
    return s.pty.tcgetattr()


# -- reading the name and the settings it leaves -----------------------------

def par(text, parity):
    """The letters of text with the parity bit that makes each byte's count
    of 1 bits even ("even") or odd ("odd")."""
    out = bytearray()
    for ch in text.encode():
        ones = bin(ch).count("1")
        bit = (ones % 2 == 1) if parity == "even" else (ones % 2 == 0)
        out.append(ch | (0x80 if bit else 0))
    return bytes(out)


NAMES = [
    # typed, name sent, echoed, erase, kill, ended by CR, parity set, caps
    (b"alice\r", "alice", b"alice", 0x7F, 0x15, True, 0, False),
    (b"alice\n", "alice", b"alice", 0x7F, 0x15, False, 0, False),
    (b"abc#d\r", "abd", b"abc\b \bd", ord("#"), 0x15, True, 0, False),
    (b"a\x08\x08\x08xy\r", "xy", b"a\b \bxy", 0x08, 0x15, True, 0, False),
    (b"ab\x7fc\r", "ac", b"ab\b \bc", 0x7F, 0x15, True, 0, False),
    (b"ab@cd\r", "cd", b"ab\b \b\b \bcd", 0x7F, ord("@"), True, 0, False),
    (b"ab\x15c\r", "c", b"ab\b \b\b \bc", 0x7F, 0x15, True, 0, False),
    (b"\x01b\x1bo\x02b\r", "bob", b"bob", 0x7F, 0x15, True, 0, False),
    (b"ROOT\r", "root", b"ROOT", 0x7F, 0x15, True, 0, True),
    (b"R2D2\r", "r2d2", b"R2D2", 0x7F, 0x15, True, 0, True),
    (b"Root\r", "Root", b"Root", 0x7F, 0x15, True, 0, False),
    (par("abd", "even") + b"\r", "abd", par("abd", "even"), 0x7F, 0x15, True, 2, False),
    (par("ab", "even") + par("#", "even") + b"d\r", "ad",
     par("ab", "even") + b"\x88\xa0\x88d", ord("#"), 0x15, True, 2, False),
    (par("cef", "odd") + b"\r", "cef", par("cef", "odd"), 0x7F, 0x15, True, 1, False),
    (par("a", "even") + par("c", "odd") + b"\r", "ac", par("a", "even") + par("c", "odd"),
     0x7F, 0x15, True, 3, False),
    (b"a\x00b\r", "ab", b"ab", 0x7F, 0x15, True, 0, False),  # NUL with one speed: ignored
]


def test_name_learning_and_final_settings():
    qvkit.parallel(check_name, NAMES)


def check_name(case):
    typed, name, echoed, erase, kill, cr, parity, caps = case
    with lf.sandbox() as sb:
        s = getty(sb, ["TTY", "9600"])
        assert s.expect(PROMPT) == ISSUE + PROMPT.encode()
        s.write(typed)
        r = stub_report(s)
        assert argv_of(r) == [lf.fixture().stub, "--", name]
        assert s.wait() == 0
        # The last line feed goes out with the final settings.
        assert s.take() == echoed + (b"\r\n" if cr else b"\n")
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = settings(s)
        want_i = T.IXON | T.IXOFF | (T.ICRNL if cr else 0) | (T.IUCLC if caps else 0)
        want_o = T.OPOST | (T.ONLCR if cr else 0) | (T.OLCUC if caps else 0)
        # A pty keeps CS8 and drops PARENB whatever it is told, so of the
        # parity settings only the input flags and PARODD show here.
        want_c = T.B9600 | T.HUPCL | T.CREAD | T.CS8
        if parity in (1, 2):
            want_i |= T.INPCK | T.ISTRIP
        if parity == 1:
            want_c |= T.PARODD
        assert (iflag, oflag, cflag, lflag) == (want_i, want_o, want_c,
                                                LFLAGS | (T.XCASE if caps else 0))
        assert ospeed == T.B9600
        want_cc = {T.VINTR: 3, T.VQUIT: 0x1C, T.VEOF: 4, T.VEOL: 10, T.VSWTC: 0,
                   T.VERASE: erase, T.VKILL: kill, T.VMIN: 1, T.VTIME: 0}
        assert {k: ord(cc[k]) if isinstance(cc[k], bytes) else cc[k] for k in want_cc} == want_cc
        assert (r["tty_uid"], r["tty_gid"], r["tty_mode"]) == ("0", "0", "600")
        if lf.NATIVE:
            assert r["ctty"] == "1"  # the line is the controlling terminal
            # The line is handed over on 0-2 only (the emulator keeps
            # descriptors of its own).
            assert r["fds"] == "0,1,2"
        s.close()


# -- options and operands ------------------------------------------------------

OPTIONS = [
    # args, argv after the program, TERM, extra control flags, speed, transcript before typing
    (["TTY", "9600"], ["--", "x"], "dumb", 0, T.B9600, ISSUE + PROMPT.encode()),
    (["115200", "TTY", "vt100"], ["--", "x"], "vt100", 0, T.B115200, ISSUE + PROMPT.encode()),
    (["-L", "-h", "TTY", "38400"], ["--", "x"], "dumb", T.CLOCAL | T.CRTSCTS, T.B38400,
     ISSUE + PROMPT.encode()),
    (["-H", "somehost", "TTY", "0x12c"], ["--", "x"], "dumb", 0, T.B300, ISSUE + PROMPT.encode()),
    (["-i", "TTY", "9600"], ["--", "x"], "dumb", 0, T.B9600, PROMPT.encode()),
    (["-f", "/etc/other-issue", "TTY", "9600"], ["--", "x"], "dumb", 0, T.B9600,
     b"\r\nOther \\ %\n\r" + PROMPT.encode()),
    (["-I", "AT\\r\\x41\\101\\q\\", "TTY", "9600"], ["--", "x"], "dumb", 0, T.B9600,
     b"AT\rAA\\q\\" + ISSUE + PROMPT.encode()),
]


def test_options():
    qvkit.parallel(check_options, OPTIONS)


def check_options(case):
    args, argv, term, cflags, speed, before = case
    with lf.sandbox(etc={"other-issue": b"Other \\\\ %%\n"}) as sb:
        s = getty(sb, args)
        assert s.expect(PROMPT) == before
        s.write("x\r")
        r = stub_report(s)
        assert argv_of(r)[1:] == argv and r["TERM"] == term
        assert s.wait() == 0
        cflag, ospeed = settings(s)[2], settings(s)[5]
        assert cflag == speed | T.CS8 | T.HUPCL | T.CREAD | cflags and ospeed == speed
        s.close()


def test_no_prompt_hands_over_at_once():
    with lf.sandbox() as sb:
        s = getty(sb, ["-n", "TTY", "9600"])
        r = stub_report(s)
        assert argv_of(r) == [lf.fixture().stub, "--"]
        assert s.wait() == 0
        assert s.take() == b"\r\n"
        iflag, oflag = settings(s)[:2]
        assert iflag == T.IXON | T.IXOFF | T.ICRNL and oflag == T.OPOST | T.ONLCR
        s.close()


def test_line_already_open_as_standard_input():
    with lf.sandbox() as sb:
        s = getty(sb, ["-", "19200"])
        s.expect(PROMPT)
        s.write("x\r")
        r = stub_report(s)
        assert argv_of(r)[1:] == ["--", "x"]
        # Not opened by name: its owner and mode stay as they were.
        assert (r["tty_uid"], r["tty_mode"]) == ("0", "620")
        assert settings(s)[5] == T.B19200
        s.close()


def test_break_cycles_through_the_speeds():
    with lf.sandbox() as sb:
        s = getty(sb, ["TTY", "9600,19200,38400"])
        s.expect(PROMPT)
        seen = [settings(s)[5]]
        for _ in range(3):
            s.write(b"\0")
            assert s.expect(PROMPT) == ISSUE + PROMPT.encode()
            seen.append(settings(s)[5])
        assert seen == [T.B9600, T.B19200, T.B38400, T.B9600]
        s.write(b"\0")
        s.expect(PROMPT)
        s.write("x\r")
        stub_report(s)
        assert settings(s)[5] == T.B19200
        s.close()


def test_empty_name_prompts_again_and_control_d_ends_quietly():
    with lf.sandbox() as sb:
        s = getty(sb, ["TTY", "9600"])
        s.expect(PROMPT)
        s.write(b"\r")
        assert s.expect(PROMPT) == ISSUE + PROMPT.encode()
        s.write(b"ab\x04")
        assert s.wait() == 0
        assert not os.path.exists(s.report_path)
        s.close()


def test_hang_up_at_the_prompt_ends_quietly():
    """With SIGHUP ignored the hang-up reaches getty as end of input."""
    with lf.sandbox() as sb:
        s = getty(sb, ["TTY", "9600"], nohup=True)
        s.expect(PROMPT)
        s.pty.hang_up()
        t0 = time.monotonic()
        assert s.p.wait(20) == 0
        # Not by way of a logged failure, which pauses ten seconds.
        assert time.monotonic() - t0 < 9
        s.close()


def test_time_limit_ends_getty_by_sigalrm():
    with lf.sandbox() as sb:
        # The alarm starts before the one-second pause and the prompt: give
        # a loaded machine room to show the prompt in time.
        s = getty(sb, ["-t", "4", "TTY", "9600"])
        s.expect(PROMPT)
        t0 = time.monotonic()
        st = s.wait(timeout=15)
        assert st in (-14, 128 + 14), st
        assert time.monotonic() - t0 < 7
        assert not os.path.exists(s.report_path)
        s.close()


def test_wait_for_cr_before_the_issue():
    with lf.sandbox() as sb:
        s = getty(sb, ["-w", "TTY", "9600"])
        # Once the line is set up its input has been flushed: only then can
        # the test's line reach getty.
        qvkit.wait_until(lambda: settings(s)[3] == 0, timeout=20, what="line set up")

        def greets():
            s.write(b"junk\n")
            return s.expect(PROMPT)
        assert qvkit.stays(lambda: s.pty.transcript == b"", 1.5, then=greets,
                           what="nothing shown before a line is typed") == ISSUE + PROMPT.encode()
        s.close()


MODEM = [
    (b"CONNECT 19200", T.B19200),
    (b"\r\nCONNECT 19200\r\n", T.B19200),   # the reply ends with CR LF
    (b"ATDT5551234\r\r\nCONNECT 38400/ARQ\r\n", T.B38400),
    (b"CONNECT 12345\r\n", T.B9600),        # no such rate: unchanged
    (b"NO CARRIER\r\n", T.B9600),
]


def test_modem_connect_speed():
    qvkit.parallel(check_modem, MODEM)


def check_modem(case):
    modem, speed = case
    with lf.sandbox() as sb:
        s = getty(sb, ["-m", "-I", "\\001", "TTY", "9600"])
        s.expect(b"\x01")
        s.write(modem)
        s.expect(PROMPT)
        assert settings(s)[5] == speed
        s.write("x\r")
        stub_report(s)
        assert settings(s)[5] == speed
        s.close()


# -- the greeting ------------------------------------------------------------

ISSUE_ESCAPES = (b"s=\\s n=%n r=\\r v=\\v m=\\m h=\\h D=\\D o=%o l=\\l d=\\d t=%t "
                 b"pct=%% bs=\\\\ q=\\q\nline2\\\nline3\\")


@pytest.mark.parametrize("hostname", [lf.HOSTNAME, "h" * 64])
def test_issue_escapes_and_prompt(hostname):
    u = os.uname()
    machine = "mips" if qvkit.ARCH == "mips" else u.machine
    with lf.sandbox(etc={"issue": ISSUE_ESCAPES}, hostname=hostname) as sb:
        s = getty(sb, ["TTY", "9600"])
        prompt = hostname + " login: "
        out = s.expect(prompt).decode()
        want = ("\r\ns=Linux n=%s r=%s v=%s m=%s h=%s D=%s o=%s l=%s d=(.*) t=(.*) "
                "pct=%% bs=\\\\ q=q\n\rline2\nline3%s") % tuple(
                    re.escape(x) for x in (hostname, u.release, u.version, machine, hostname,
                                           lf.DOMAIN, lf.DOMAIN, s.pty.name, prompt))
        m = re.fullmatch(want, out, re.S)
        assert m, out
        assert re.fullmatch(r"[A-Z][a-z]+day, \d\d [A-Z][a-z]+ \d{4}", m.group(1)), m.group(1)
        assert re.fullmatch(r"\d\d:\d\d:\d\d", m.group(2)), m.group(2)
        s.close()


def test_missing_issue_file_gives_only_the_line_break():
    with lf.sandbox(omit=["issue"]) as sb:
        s = getty(sb, ["TTY", "9600"])
        assert s.expect(PROMPT) == b"\r\n" + PROMPT.encode()
        s.close()


# -- usage and failures ----------------------------------------------------------

@pytest.mark.parametrize("args,before", [
    ([], b""),
    (["ttyS0"], b""),
    (["-z", "ttyS0", "9600"], b"getty: invalid option -- 'z'\n"),
])
def test_usage(args, before):
    r = qvkit.run(["getty"] + args, argv0="getty")
    assert r.status == 1 and r.stdout == b""
    assert r.stderr.startswith(before + USAGE)


FAILURES = [
    # args, typed at the prompt, message (TTY: the pty's name), stdin read-only
    (["-t", "0", "TTY", "9600"], None, "bad timeout value: 0", False),
    (["-t", "soon", "TTY", "9600"], None, "bad timeout value: soon", False),
    (["TTY", "9600,1234"], None, "bad speed: 1234", False),
    (["TTY", "0"], None, "bad speed: 0", False),
    (["TTY", "9600,,19200"], None, "bad speed: ", False),
    (["TTY", ",".join(["9600"] * 11)], None, "too many alternate speeds", False),
    (["nosuch", "9600"], None, "/dev/nosuch: No such file or directory", False),
    (["pts", "9600"], None, "/dev/pts: not a character device", False),
    (["-", "9600"], None, "-: not open for read/write", True),
    (["-l", "/nonexistent/login", "TTY", "9600"], b"x\r", "TTY: can't exec /nonexistent/login: No such file or directory", False),
    (["TTY", "9600"], b"a" * 4096, "TTY: input overrun", False),
]


def test_failures_go_to_the_system_log_only():
    def one(case):
        args, typed, msg, readonly = case
        with lf.sandbox() as sb:
            sink = sb.log_sink("/dev/log")
            pty = sb.pty()
            stdin = os.open(sb.host_path(pty.path), os.O_RDONLY | os.O_NOCTTY) if readonly else None
            prog = None
            if "-l" in args:
                prog = args[args.index("-l") + 1]
                args = [a for a in args if a not in ("-l", prog)]
            # From before the start: getty may reach its pause before the
            # session call returns.
            t0 = time.monotonic()
            s = getty(sb, args, program=prog, stdin=stdin, pty=pty)
            shown = b""
            if typed:
                shown = s.expect(PROMPT)
                s.write(typed)
            assert s.wait(timeout=30) == 1, case
            assert time.monotonic() - t0 >= 9, case
            msg = msg.replace("TTY", pty.name)
            d = sink.wait_for(lambda d: b"getty" in d)
            assert qvkit.syslog_parts(d) == (LOG_AUTH_ERR, b"getty", msg.encode()), case
            assert len(sink.datagrams()) == 1
            out = shown + s.take()
            if typed:
                assert out.startswith(ISSUE + PROMPT.encode()) and b"overrun" not in out
            else:
                assert out == b"", case
            s.close()
            if stdin is not None:
                os.close(stdin)

    qvkit.parallel(one, FAILURES)


# -- our getty in front of our login ------------------------------------------------

def test_getty_then_login_then_shell():
    with lf.sandbox() as sb:
        s = getty(sb, ["TTY", "9600", "vt220"], program=qvkit.applet("login"))
        s.expect(PROMPT)
        s.write("nopass\r")
        out = s.expect("REPORT-END")
        info, env = lf.report(out)
        assert env["USER"] == "nopass" and env["TERM"] == "vt220"
        assert info["argv0"] == lf.shell_argv0(lf.fixture().shell)
        assert (info["tty_uid"], info["tty_mode"]) == ("1003", "600")
        assert s.wait() == 0
        s.close()
