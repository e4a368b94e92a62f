"""login on a pty as the controlling terminal, inside sandboxes with
fixture passwd/shadow/group files and a log receiver at /dev/log."""
import os
import termios
import threading
import time

import pytest

import kit_login as lf
import qvkit

PROMPT = lf.HOSTNAME + " login: "
INCORRECT = b"\r\nLogin incorrect\r\n"
LOG_AUTH = 4 << 3
WARNING, ERR, INFO = 4, 3, 6


@pytest.fixture(autouse=True)
def _root():
    qvkit.require_root()


def onlcr(b):
    """What the bytes look like through the terminal's output processing."""
    return b.replace(b"\n", b"\r\n")


def login(sb, args=(), **kw):
    return sb.session(["login"] + list(args), **kw)


def answer(s, name, password=None):
    s.expect(PROMPT)
    s.write(name + "\n")
    if password is not None:
        s.expect("Password: ")
        s.write(password + "\n")


def expect_shell(s):
    """The report of the user's shell, and login's status."""
    out = s.expect("REPORT-END")
    assert s.wait() == 0
    return out


# -- the 60-second limit: started once at the start of this file, checked
# at its end, so the wait overlaps with every other test here.
_timeout = {}


def _timeout_case():
    try:
        with lf.sandbox() as sb:
            # From before login starts: its clock cannot have run longer.
            t0 = time.monotonic()
            s = login(sb)
            answer(s, "alice")
            s.expect("Password: ")
            while s.p.poll() is None and not _timeout_stop.is_set():
                time.sleep(0.2)
            if _timeout_stop.is_set():
                s.close()
                return
            _timeout["status"] = s.wait(timeout=90)
            _timeout["elapsed"] = time.monotonic() - t0
            _timeout["out"] = s.take()
            _timeout["lflag"] = s.pty.tcgetattr()[3]
            s.close()
    except BaseException as e:  # reported by the checking test
        _timeout["error"] = e


_timeout_thread = threading.Thread(target=_timeout_case, daemon=True)
_timeout_stop = threading.Event()


def setup_module():
    if os.geteuid() == 0:
        _timeout_thread.start()


def teardown_module():
    # When the checking test was not selected, do not wait out the minute.
    _timeout_stop.set()
    if _timeout_thread.is_alive():
        _timeout_thread.join(30)


# -- successful log-ins ----------------------------------------------------

SHELL_ENV = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}

GOOD = [
    # name, password (None: no prompt), uid, gid, groups, PATH
    ("alice", "alicepw", 1001, 1001, "1001,1100,1101", "/bin:/usr/bin"),
    ("bob", "bobpw", 1002, 1002, "1002", "/bin:/usr/bin"),
    ("nopass", None, 1003, 1003, "1003", "/bin:/usr/bin"),
    ("root", "rootpw", 0, 0, "0,10", "/usr/sbin:/bin:/usr/bin:/sbin"),
    (lf.LONG, "longpw", 1010, 1010, "1010", "/bin:/usr/bin"),
]


@pytest.mark.parametrize("name,password,uid,gid,groups,path", GOOD,
                         ids=[g[0][:8] for g in GOOD])
def test_log_in_hands_over_terminal_identity_and_environment(name, password, uid, gid, groups,
                                                             path):
    fx = lf.fixture()
    with lf.sandbox() as sb:
        pty = sb.pty()
        sb.write("/etc/securetty", "# root terminals\n\nconsole\n%s  \n" % pty.name)
        env = {"PATH": "/usr/bin:/bin", "TERM": "vt102", "JUNK": "1", "HOME": "/x"}
        s = login(sb, env=env, pty=pty)
        answer(s, name, password)
        out = expect_shell(s)
        if password is None:
            assert b"Password:" not in out
        assert out.startswith(b"\r\nMessage of the day\r\n" if password else
                              name.encode() + b"\r\nMessage of the day\r\n")
        info, env = lf.report(out)
        acct = fx.accounts[name]
        assert info["argv0"] == lf.shell_argv0(fx.shell) and "argv1" not in info
        assert (info["uid"], info["euid"], info["gid"], info["egid"]) == (str(uid),) * 2 + (str(gid),) * 2
        assert info["groups"] == groups
        assert info["cwd"] == acct.home_path
        assert env == {"HOME": acct.home_path, "LOGNAME": name, "USER": name, "PATH": path,
                       "SHELL": fx.shell, "TERM": "vt102"}
        assert (info["tty_uid"], info["tty_gid"], info["tty_mode"]) == (str(uid), str(gid), "600")
        if lf.NATIVE:  # the emulator keeps descriptors of its own
            assert info["fds"] == "0,1,2"
        assert pty.tcgetattr()[3] & termios.ECHO  # echo is back after the password
        s.close()


def test_every_hash_method_of_the_c_library():
    """One account per method that mkpasswd (and openssl) offer; a weak
    method the build's libcrypt leaves out is refused."""
    fx = lf.fixture()
    algs = lf.algorithm_hashes()
    assert len(algs) >= 5
    left_out = {"h_" + m for m in lf.NOT_ON_TARGET}

    def one(case):
        name, password, _ = case
        with lf.sandbox() as sb:
            s = login(sb)
            answer(s, name, password)
            if name in left_out:
                s.expect(INCORRECT)
            else:
                info, _ = lf.report(expect_shell(s))
                assert info["uid"] == str(fx.accounts[name].uid), name
            s.close()

    qvkit.parallel(one, list(algs))


def test_login_shell_default_is_bin_sh():
    with lf.sandbox() as sb:
        s = login(sb)
        answer(s, "defshell")
        s.expect("Message of the day")
        s.write("echo ARGV0=$0 USER=$USER; exit 7\n")
        s.expect("ARGV0=-sh USER=defshell")
        assert s.wait() == 7
        s.close()


def test_shell_that_cannot_run():
    with lf.sandbox() as sb:
        s = login(sb, ["badshell"])
        assert s.wait() == 1
        assert s.take() == (b"Message of the day\r\n"
                          b"login: cannot run /nonexistent-qv/sh: No such file or directory\r\n")
        s.close()


def test_missing_home_warns_and_starts_in_root_folder():
    with lf.sandbox() as sb:
        s = login(sb, ["-f", "nohome"])
        out = expect_shell(s)
        assert b"warning: cannot change to home directory\r\n" in out
        info, env = lf.report(out)
        assert info["cwd"] == "/" and env["HOME"] == "/nonexistent-qv"
        s.close()


@pytest.mark.parametrize("typed", [
    b"   nopass  and more words\n",
    b"nopass\0junk\n",          # a NUL (a BREAK on a serial line) ends the name
])
def test_name_is_first_word_after_blanks(typed):
    with lf.sandbox() as sb:
        s = login(sb)
        s.expect(PROMPT)
        s.write(typed)
        info, env = lf.report(expect_shell(s))
        assert env["USER"] == "nopass"
        s.close()


# -- -f, -h, operands --------------------------------------------------------

def test_f_as_root_skips_the_password_and_operand_gives_first_name():
    with lf.sandbox() as sb:
        sink = sb.log_sink("/dev/log")
        s = login(sb, ["-f", "root", "-h", "remote.example"])
        info, env = lf.report(expect_shell(s))
        assert info["uid"] == "0" and env["USER"] == "root"
        d = sink.wait_for(b"root login")
        assert qvkit.syslog_parts(d) == (LOG_AUTH | INFO, b"login",
                                         b"root login  on `%s' from `remote.example'\n"
                                         % s.pty.name.encode())
        s.close()
        # An operand names the user of the first attempt; with no -f a
        # password is asked for.
        s = login(sb, ["nopass"])
        info, env = lf.report(expect_shell(s))
        assert env["USER"] == "nopass"
        s.close()


@pytest.mark.parametrize("args,ruid,out", [
    (["-f", "root"], 1000, b"login: -f permission denied\r\n"),
    (["-froot"], None, b"Usage: login [OPTION]... [username]"),
    (["-x"], None, b"Usage: login [OPTION]"),
])
def test_f_refusals(args, ruid, out):
    with lf.sandbox() as sb:
        s = login(sb, args, ruid=ruid)
        assert s.wait() == 1
        rest = s.take()
        assert out in rest
        assert b"REPORT" not in rest and PROMPT.encode() not in rest
        s.close()


def test_f_does_not_unlock_unknown_or_locked_accounts():
    def one(name):
        with lf.sandbox() as sb:
            s = login(sb, ["-f", name])
            if name == "nosuchuser":
                # No longer pre-authenticated: asked like any unknown name.
                s.expect("Password: ")
                s.write("x\n")
            s.expect(b"Login incorrect\r\n")
            # The next attempt is an ordinary one.
            answer(s, "alice", "alicepw")
            lf.report(expect_shell(s))
            s.close()

    qvkit.parallel(one, ["nosuchuser", "locked", "slocked"])


@pytest.mark.parametrize("args", [["-f", ""], ["-f", "root", ""]])
def test_f_with_an_empty_name_does_not_pass_the_typed_name(args):
    """-f vouches for the name on the command line only: a name typed at
    the prompt is asked for its password."""
    with lf.sandbox() as sb:
        s = login(sb, args)
        answer(s, "alice", "wrong")
        s.expect(INCORRECT)
        assert b"REPORT" not in s.take()
        s.close()


def test_not_a_terminal_is_refused_silently():
    with lf.sandbox() as sb:
        r = sb.run(["login", "alice"], stdin=b"alicepw\n")
        assert (r.status, r.stdout, r.stderr) == (1, b"", b"")


# -- refusals ----------------------------------------------------------------

REFUSED = [
    # name typed, password typed, securetty text (None: no file; "DIR": unreadable)
    ("alice", "wrong", None),
    ("nosuchuser", "whatever", None),
    ("locked", "lockedpw", None),
    ("slocked", "slockedpw", None),
    ("sstar", "sstarpw", None),
    ("root", "rootpw", "console\nttyS0\n"),
    ("root", "rootpw", "DIR"),
    (lf.LONG + "b", "longpw", None),   # one character too many: not cut to LONG
    ("-froot", "rootpw", None),        # an option typed as a name is a name
    ("-f", "rootpw", None),
]


def test_refusals_ask_for_a_password_then_say_login_incorrect():
    def one(case):
        name, password, securetty = case
        with lf.sandbox(omit=["securetty"]) as sb:
            if securetty == "DIR":
                os.mkdir(sb.host_path("/etc/securetty"))
            elif securetty is not None:
                sb.write("/etc/securetty", securetty)
            s = login(sb)
            answer(s, name)
            s.expect("Password: ")
            # From the moment the password is typed: a loaded machine may
            # show the reply late, never early.
            t0 = time.monotonic()
            s.write(password + "\n")
            s.expect(INCORRECT)
            assert time.monotonic() - t0 >= 2.9, case
            s.expect(PROMPT)   # the next attempt
            s.close()

    qvkit.parallel(one, REFUSED)


def test_root_may_log_in_anywhere_without_securetty():
    with lf.sandbox(omit=["securetty"]) as sb:
        s = login(sb)
        answer(s, "root", "rootpw")
        info, _ = lf.report(expect_shell(s))
        assert info["uid"] == "0"
        s.close()


def test_shadow_entry_missing_ends_login():
    with lf.sandbox() as sb:
        s = login(sb)
        answer(s, "noshadow")
        assert s.wait() == 1
        assert s.take() == b"noshadow\r\nlogin: no valid shadow password\r\n"
        s.close()


def test_three_failures_then_warning_record():
    """The record names the account of the last attempt, or UNKNOWN: never
    text typed at the name prompt (it may be a password)."""
    def one(last):
        with lf.sandbox() as sb:
            sink = sb.log_sink("/dev/log")
            s = login(sb, ["-h", "remote.example"])
            times = []
            for name in ("alice", "hunter2", last):
                answer(s, name, "wrong")
                s.expect(INCORRECT)
                times.append(time.monotonic())
            assert s.wait() == 1
            assert s.take() == b""
            assert 2.5 < times[2] - times[1] < 10
            d = sink.wait_for(b"invalid password")
            who = "alice" if last == "alice" else "UNKNOWN"
            assert qvkit.syslog_parts(d) == (
                LOG_AUTH | WARNING, b"login",
                b"invalid password for `%s' on `%s' from `remote.example'\n"
                % (who.encode(), s.pty.name.encode()))
            assert all(b"hunter2" not in x for x in sink.datagrams())
            s.close()

    qvkit.parallel(one, ["alice", "s3cret"])


# -- the name prompt --------------------------------------------------------

@pytest.mark.parametrize("typed,prompts", [
    (b"\n" * 10, 10),               # ten empty names in a row
    (b"  \n\x04", 2),                # end of input
    (b"x" * 1100 + b"\n", 1),        # a line longer than the name buffer
])
def test_name_prompt_gives_up(typed, prompts):
    with lf.sandbox() as sb:
        s = login(sb)
        s.expect(PROMPT)
        s.write(typed)
        assert s.wait() == 1
        transcript = s.take()
        assert transcript.count(PROMPT.encode()) == prompts - 1
        assert b"Password" not in transcript
        s.close()


# -- /etc/nologin ------------------------------------------------------------

@pytest.mark.parametrize("who,nologin,shown,allowed", [
    ("nopass", b"Closed\nfor repairs\n", b"Closed\r\nfor repairs\r\n", False),
    ("root", b"Closed\nfor repairs\n",
     b"Closed\r\nfor repairs\r\n\r\n[Disconnect bypassed -- root login allowed.]\r\n", True),
    ("nopass", "DIR", b"\r\nSystem closed for routine maintenance.\r\n", False),
])
def test_nologin(who, nologin, shown, allowed):
    with lf.sandbox(etc={} if nologin == "DIR" else {"nologin": nologin}) as sb:
        if nologin == "DIR":
            os.mkdir(sb.host_path("/etc/nologin"))
        s = login(sb, ["-f", who] if who == "root" else [])
        if who != "root":
            answer(s, who)
        if allowed:
            out = expect_shell(s)
            assert out.startswith(onlcr(shown) + b"Message of the day\r\nREPORT-BEGIN")
        else:
            assert s.wait() == 1
            assert s.take() == who.encode() + b"\r\n" + onlcr(shown)
        s.close()


# -- the terminal ------------------------------------------------------------

def test_terminal_without_a_name_is_recorded_and_still_handed_over():
    """A pty of the machine's own devpts: inside the sandbox no name under
    /dev leads to it. login records that, and the terminal it hands over is
    still descriptor 0."""
    with lf.sandbox() as sb:
        sink = sb.log_sink("/dev/log")
        pty = qvkit.Pty()
        s = login(sb, ["-f", "alice"], pty=pty)
        info, _ = lf.report(expect_shell(s))
        assert (info["tty_uid"], info["tty_gid"], info["tty_mode"]) == ("1001", "1001", "600")
        s.close()
        d = sink.wait_for(b"unable to determine")
        assert qvkit.syslog_parts(d) == (LOG_AUTH | ERR, b"login",
                                         b"unable to determine TTY name, got /dev/UNKNOWN\n")


# -- an independent getty in front of login -----------------------------------

def test_util_linux_agetty_runs_our_login():
    """agetty reads the name and starts login with "--" and the name."""
    name, password = "alice", "alicepw"
    with lf.sandbox() as sb:
        pty = sb.pty()
        s = sb.session(["/sbin/agetty", "-J", "-i", "--nohints", "-l", qvkit.applet("login"),
                        pty.name, "9600", "vt102"], ctty=False, pty=pty)
        s.expect(PROMPT)
        s.write(name + "\r")
        s.expect("Password: ")
        s.write(password + "\r")
        info, env = lf.report(s.expect("REPORT-END"))
        assert env["USER"] == name and env["TERM"] == "vt102"
        assert info["argv0"] == lf.shell_argv0(lf.fixture().shell)
        assert (info["tty_uid"], info["tty_mode"]) == (str(lf.fixture().accounts[name].uid), "600")
        assert s.wait() == 0
        s.close()


def test_time_out_after_sixty_seconds_restores_echo():
    _timeout_thread.join(120)
    assert "error" not in _timeout, _timeout.get("error")
    assert _timeout["status"] == 0
    assert _timeout["out"] == b"\r\nLogin timed out after 60 seconds.\r\n"
    assert 59.5 < _timeout["elapsed"] < 80
    assert _timeout["lflag"] & termios.ECHO
