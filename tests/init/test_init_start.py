"""init as process 1: start-up, console choice, the entry table (built-in
or /etc/inittab), how commands are started, respawn and the re-read."""
import re

import pytest

import qvkit
from kit_init import InitRoot

PROMPT = b"\r\nPlease press Enter to activate this console. "
FIXED_ENV = {"HOME": "/", "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "SHELL": "/bin/sh",
             "USER": "root"}


def con(text):
    """A log line as the console pty shows it (the terminal maps the
    newline to CR LF)."""
    return b"\r" + text + b"\r\n"


def rec(text):
    """A syslog record of init: daemon facility, info level."""
    return (30, b"init", b"\r" + text)


def events(ir):
    out = []
    for c in ir.calls():
        out.append((c["key"], "start" if "argv" in c else c.get("event")))
    return out


def test_builtin_entries_and_askfirst():
    with InitRoot(ttys=("tty2",), trace=True) as ir:
        ir.console.expect(PROMPT)
        ir.ttys["tty2"].expect(PROMPT)
        text = ir.console.transcript
        assert text.startswith(con(b"init started:  " + qvkit.VERSION))
        rcs = ir.starts("rcS")
        assert len(rcs) == 1
        assert rcs[0]["argv"] == ["/etc/init.d/rcS"]
        assert rcs[0]["tty"] == "/dev/console"
        # The sysinit entry has ended before the askfirst entries ask.
        assert ("rcS", "exit") in events(ir)
        # Nothing runs on a console before Enter is pressed there.
        def enter_starts_it():
            ir.ttys["tty2"].write(b"\r")
            return ir.wait_calls("sh")[0]
        sh = qvkit.stays(lambda: ir.starts("sh") == [], 0.5, then=enter_starts_it,
                         what="no shell before Enter")
        assert ("/bin/sh", ["-sh"]) in ir.exec_calls()
        assert sh["tty"] == "/dev/tty2"
        # Its own session, with its terminal as controlling terminal.
        assert sh["sid"] == sh["pid"] and sh["fg"] == sh["pid"]
        ir.log.wait_for(b"Starting pid %d, console /dev/tty2: '/bin/sh'" % sh["pid"])
        texts = ir.log.records()
        assert texts[0] == rec(b"init started:  " + qvkit.VERSION)
        assert rec(b"Starting pid %d, console /dev/console: '/etc/init.d/rcS'" % rcs[0]["pid"]) in texts
        assert rec(b"Starting pid %d, console /dev/tty2: '/bin/sh'" % sh["pid"]) in texts
        # "Starting" lines go to the system log only.
        assert b"Starting pid" not in ir.console.transcript


@pytest.mark.parametrize("keys", [b"\x04", b"some words\r"], ids=["end-of-input", "text-enter"])
def test_askfirst_starts_on_enter_or_end_of_input(keys):
    with InitRoot(inittab=b"::askfirst:/bin/asker\n", programs=["/bin/asker"],
                  stubs={"asker": "readline\nspin\n"}) as ir:
        ir.console.expect(PROMPT)

        def keys_start_it():
            ir.console.write(keys)
            return ir.wait_calls("asker")[0]
        a = qvkit.stays(lambda: ir.starts("asker") == [], 0.3, then=keys_start_it,
                        what="nothing started before the keys")
        assert (a["argv"], a["tty"]) == (["/bin/asker"], "/dev/console")
        # The prompt took its line and nothing more: the next one is the
        # program's.
        ir.console.write(b"next\r")
        qvkit.wait_until(lambda: [c for c in ir.calls("asker") if "read" in c],
                         what="the program's line")
        assert [c["read"] for c in ir.calls("asker") if "read" in c] == ["next"]


LONG_HEAD = b"::once:/bin/a" + b"x" * (255 - len(b"::once:/bin/a"))
INITTAB = (b"# comment\n"
           b"   # indented comment\n"
           b"\t \n"
           b"::sysinit:/bin/first\n"
           b"::wait:/bin/second\n"
           b"::once:/bin/third\n"
           b"::once:/bin/echo a:b\n"
           b"::once:/bin/ls  -l\n"
           b"::once:/bin/echo $HOME\n"
           b"::once:ls\n"
           b"::respawn:/bin/keeper\n"
           b"null::respawn:/bin/nullkeeper\n"
           b"null::askfirst:/bin/nullask\n"
           b"tty9::respawn:/bin/missingtty\n"
           b"ttyS0::respawn:/bin/getty ttyS0 115200\n"
           b"/dev/ttyS0::respawn:/bin/getty ttyS0 115200\n"
           + b"a" * 26 + b"b" * 14 + b"::respawn:/bin/longtty\n"
           b"::Respawn:/bin/sh\n"
           b"::respawn:\n"
           b"tty1:respawn:/bin/sh\n"
           b"::once: \t \n"
           + LONG_HEAD + b"::once:/bin/tail\n"
           b"   ")
BAD = [b"::Respawn:/bin/sh", b"::respawn:", b"tty1:respawn:/bin/sh", b"::once: \t ", LONG_HEAD]


def test_inittab_actions_order_and_bad_lines():
    spin = "spin\n"
    stubs = {"first": "sleep 0.3\n", "second": "sleep 0.3\n", "keeper": spin,
             "nullkeeper": spin, "getty": spin, "longtty": spin}
    programs = ["/bin/first", "/bin/second", "/bin/third", "/bin/echo", "/bin/ls", "/bin/keeper",
                "/bin/nullkeeper", "/bin/nullask", "/bin/missingtty", "/bin/getty",
                "/bin/longtty", "/bin/tail"]
    with InitRoot(inittab=INITTAB, stubs=stubs, programs=programs,
                  ttys=("ttyS0", "a" * 26)) as ir:
        for key in ("keeper", "nullkeeper", "getty", "longtty", "third", "echo", "ls", "sh"):
            ir.wait_calls(key)
        ir.console.expect(con(b"Bummer, could not run 'ls': No such file or directory"))
        ir.log.wait_for(b"Bummer, could not run 'ls'")
        # Nothing more is started meanwhile, while init still respawns.
        qvkit.stays(lambda: len(ir.starts("getty")) == 1 and
                    not any(ir.starts(k) for k in ("nullask", "missingtty", "tail")),
                    1.5, then=lambda: ir.respawns("keeper"), what="no further starts")

        ev = [e for e in events(ir) if e[0] in ("first", "second", "third")]
        assert ev[:5] == [("first", "start"), ("first", "exit"), ("second", "start"),
                          ("second", "exit"), ("third", "start")]
        assert [c["argv"] for c in ir.starts("echo")] == [["/bin/echo", "a:b"]]
        assert [c["argv"] for c in ir.starts("ls")] == [["/bin/ls", "-l"]]
        assert [c["argv"] for c in ir.starts("sh")] == [["/bin/sh", "-c", "exec /bin/echo $HOME"]]
        assert ir.starts("keeper")[0]["tty"] == "/dev/console"
        assert ir.starts("nullkeeper")[0]["tty"] is None  # /dev/null is no terminal
        getty = ir.starts("getty")
        assert len(getty) == 1 and getty[0]["tty"] == "/dev/ttyS0"
        assert getty[0]["argv"] == ["/bin/getty", "ttyS0", "115200"]
        assert ir.starts("longtty")[0]["tty"] == "/dev/" + "a" * 26
        for key in ("nullask", "missingtty", "tail"):
            assert ir.starts(key) == [], key

        console = ir.console.transcript
        assert re.findall(rb"\rBad inittab entry: (.*?)\r\n", console) == BAD
        logged = [t for t in ir.log.records() if t[2].startswith(b"\rBad inittab entry: ")]
        assert logged == [rec(b"Bad inittab entry: " + b) for b in BAD]
        assert rec(b"Bummer, could not run 'ls': No such file or directory") in ir.log.records()


def test_respawn_after_exit_is_logged():
    with InitRoot(inittab=b"::respawn:/bin/quick\n", stubs={"quick": "exit 3\n"},
                  programs=["/bin/quick"]) as ir:
        runs = ir.wait_calls("quick", 2, timeout=20)
        first = runs[0]["pid"]
        msg = b"Process '/bin/quick' (pid %d) exited.  Scheduling it for restart." % first
        ir.log.wait_for(msg)
        assert rec(msg) in ir.log.records()
        assert b"Scheduling" not in ir.console.transcript
        assert runs[1]["pid"] != first


@pytest.mark.parametrize("env, ttys, console, tty, term", [
    ({}, (), True, "/dev/console", "linux"),
    ({"CONSOLE": "/dev/ttyS1"}, ("ttyS1",), True, "/dev/ttyS1", "linux"),
    ({"console": "/dev/ttyS1"}, ("ttyS1",), True, "/dev/ttyS1", "linux"),
    ({"CONSOLE": "/dev/ttyS1", "console": "/dev/ttyS2"}, ("ttyS1", "ttyS2"), True, "/dev/ttyS1", "linux"),
    ({"CONSOLE": "/dev/ttyS7"}, (), True, "/dev/console", "linux"),
    ({"TERM": "vt220", "FOO": "bar", "HOME": "/root", "PATH": "/x"}, (), True, "/dev/console", "vt220"),
    ({}, (), False, None, None),
])
def test_console_choice_and_environment(env, ttys, console, tty, term):
    with InitRoot(env=env, ttys=ttys, console=console, inittab=b"::sysinit:/bin/first\n",
                  programs=["/bin/first"]) as ir:
        c = ir.wait_calls("first")[0]
        assert c["tty"] == tty
        got = dict(e.split("=", 1) for e in c["env"])
        want = dict(ir.init_env)
        want.update(FIXED_ENV)
        if term:
            want["TERM"] = term
        assert got == want
        if console:
            # Log lines always go to /dev/console, whatever the console.
            ir.console.expect(con(b"init started:  " + qvkit.VERSION))


@pytest.mark.parametrize("arg", ["single", "-s", "1"])
def test_single_user(arg):
    with InitRoot(argv=("/sbin/init", arg), inittab=b"::sysinit:/bin/first\n", trace=True,
                  programs=["/bin/first"], stubs={"sh": "exit 0\n"}) as ir:
        runs = ir.wait_calls("sh", 2, timeout=20)
        assert all(r["tty"] == "/dev/console" for r in runs)
        assert [c for c in ir.exec_calls() if c[0] == "/bin/sh"][:2] == [("/bin/sh", ["-sh"])] * 2
        assert ir.starts("first") == []
        ir.log.wait_for(b"Process '-/bin/sh' (pid %d) exited.  Scheduling it for restart."
                    % runs[0]["pid"])


def test_reload_with_init_q():
    v1 = b"::respawn:/bin/old\n::respawn:/bin/stay\n"
    v2 = b"::respawn:/bin/stay\n::respawn:/bin/new\n::sysinit:/bin/first\n::once:/bin/third\n"
    stubs = {"old": "waitfile /tmp/old-go\n", "stay": "spin\n", "new": "spin\n"}
    with InitRoot(inittab=v1, stubs=stubs,
                  programs=["/bin/old", "/bin/stay", "/bin/new", "/bin/first", "/bin/third"]) as ir:
        ir.wait_calls("old")
        ir.wait_calls("stay")
        ir.write("/etc/inittab", v2)
        r = ir.run(["/sbin/init", "-q"])
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
        ir.log.wait_for(b"Reloading /etc/inittab")
        assert rec(b"Reloading /etc/inittab") in ir.log.records()
        ir.wait_calls("new")
        old = ir.starts("old")[0]["pid"]
        ir.write("/tmp/old-go", b"")
        ir.log.wait_for(b"Process '/bin/old' (pid %d) exited." % old)
        # The dropped entry is not started again, the others not twice,
        # while init still respawns what is listed.
        qvkit.stays(lambda: [len(ir.starts(k)) for k in ("old", "stay", "new", "first", "third")]
                    == [1, 1, 1, 0, 0], 2.2, then=lambda: ir.respawns("new"),
                    what="starts after the re-read")
        assert b"Reloading" not in ir.console.transcript


def test_not_process_one_prints_usage():
    with InitRoot(inittab=b"") as ir:
        ir.console.expect(b"init started")
        r = ir.run(["/sbin/init"])
        assert r.status == 1
        assert r.stdout == b""
        assert r.stderr == qvkit.usage("init", "\n\nInit is the parent of all processes.")


def test_failed_fork_is_retried_and_never_waited_for():
    # Each process's second and third fork fail: init's first is the
    # ctrl-alt-del setting, so the sysinit entry's and keeper's fail.
    tab = b"::sysinit:/bin/first\n::respawn:/bin/keeper\n::respawn:/bin/later\n"
    with InitRoot(inittab=tab, programs=["/bin/first", "/bin/keeper", "/bin/later"],
                  stubs={"keeper": "spin\n", "later": "spin\n"},
                  inject=["clone:error=EAGAIN:when=2..3"]) as ir:
        ir.wait_calls("later")
        # Started again on a later turn, though no child ends meanwhile.
        ir.wait_calls("keeper", timeout=20)
        fails = [b"Can't fork '/bin/first': Resource temporarily unavailable",
                 b"Can't fork '/bin/keeper': Resource temporarily unavailable"]
        assert re.findall(rb"\rCan't fork .*?\r\n", ir.console.transcript) == [con(f) for f in fails]
        ir.log.wait_for(fails[1])
        assert [t for t in ir.log.records() if b"Can't fork" in t[2]] == [rec(f) for f in fails]
        assert ir.starts("first") == []


def test_orphans_are_reaped():
    # maker leaves a child behind; once it ends it is init's to reap,
    # though no entry knows it.
    with InitRoot(inittab=b"::once:/bin/maker\n::respawn:/bin/keeper\n",
                  programs=["/bin/maker", "/bin/orph", "/bin/keeper"],
                  stubs={"maker": "fork /bin/orph\n", "orph": "sleep 0.3\n", "keeper": "spin\n"}) as ir:
        ir.wait_calls("keeper")
        orph = ir.wait_calls("orph")[0]
        qvkit.wait_until(lambda: any(c.get("event") == "exit" for c in ir.calls("orph")),
                         timeout=15, what="end of orph")
        qvkit.wait_until(lambda: [c[2] for c in ir.children()] == ["S"], timeout=15,
                         what="only keeper left (children: %r)" % (ir.children(),))
        assert not [t for t in ir.log.records() if b"(pid %d)" % orph["pid"] in t[2]]


def test_stalled_log_daemon_does_not_stop_init():
    # Nobody reads /dev/log: once its queue is full, a log line must not
    # block init (or a child before its exec) for good.
    bad = [b"bad line %d" % i for i in range(11)]
    tab = b"".join(b + b"\n" for b in bad) + b"::respawn:/bin/keeper\n"
    with InitRoot(inittab=tab, programs=["/bin/keeper"], stubs={"keeper": "spin\n"},
                  log_reader=False) as ir:
        ir.wait_calls("keeper", timeout=60)
        console = ir.console.transcript
        assert re.findall(rb"\rBad inittab entry: (.*?)\r\n", console) == bad
