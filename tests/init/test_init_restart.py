"""init's restart (SIGQUIT, and SIGHUP while the start-up entries run),
ctrl-alt-del entries, and the pause of SIGTSTP until SIGCONT."""
import os
import signal
import time

import pytest

import qvkit
from kit_init import InitRoot

PROMPT = b"\r\nPlease press Enter to activate this console. "
DOWN = [b"The system is going down NOW !!", b"Sending SIGTERM to all processes.",
        b"Sending SIGKILL to all processes."]
HALT = b"The system is halted. Press Reset or turn off power"


def con(text):
    return b"\r" + text + b"\r\n"


def test_quit_without_restart_entry_changes_nothing():
    with InitRoot(inittab=b"::respawn:/bin/keeper\n", stubs={"keeper": "spin\n"},
                  programs=["/bin/keeper"]) as ir:
        ir.wait_calls("keeper")
        ir.signal(signal.SIGQUIT)
        qvkit.stays(lambda: b"going down" not in ir.console.transcript and
                    [c.get("event") for c in ir.calls("keeper")] == [None],
                    1.5, then=lambda: ir.respawns("keeper"), what="nothing changed")


def test_quit_restarts_init_through_the_restart_entry():
    with InitRoot(trace=True, stubs={"sh": "spin\n"}) as ir:
        ir.console.expect(PROMPT)
        ir.signal(signal.SIGQUIT)
        # A reboot asked for while the shutdown runs must not reach the
        # program that takes init's place.
        ir.console.expect(con(DOWN[1]))
        ir.signal(signal.SIGTERM)
        again = con(b"init started:  " + qvkit.VERSION)
        ir.console.expect(con(DOWN[2]) + again)
        assert b"".join(con(t) for t in DOWN) + again in ir.console.transcript
        at = ir.console.mark
        ir.console.expect(PROMPT)
        assert len(ir.starts("rcS")) == 2
        # The restart terminal does not stay init's controlling terminal:
        # the console's session gets it, and a ^C typed there is no
        # ctrl-alt-del for init.
        rcs = ir.starts("rcS")[1]
        assert rcs["fg"] == rcs["sid"]
        ir.console.write(b"\r")
        sh = ir.wait_calls("sh")[0]
        assert sh["tty"] == "/dev/console" and sh["fg"] == sh["pid"]
        ir.console.write(b"\x03")
        qvkit.stays(lambda: b"going down" not in ir.console.transcript[at:], 1.5,
                    then=ir.responds, what="no shutdown on ^C")
        assert ir.reboot_commands() == ["LINUX_REBOOT_CMD_CAD_OFF", "LINUX_REBOOT_CMD_CAD_ON",
                                        "LINUX_REBOOT_CMD_CAD_OFF"]


def test_hangup_during_start_up_restarts():
    with InitRoot(stubs={"rcS": "waitfile /tmp/go\n"}) as ir:
        ir.wait_calls("rcS")
        ir.signal(signal.SIGHUP)
        ir.console.expect(con(DOWN[2]) + con(b"init started:  " + qvkit.VERSION))
        # The first rcS was ended by the shutdown; the new init runs it again.
        assert len(ir.wait_calls("rcS", 2)) == 2
        ir.write("/tmp/go", b"")
        ir.console.expect(PROMPT)


def test_restart_command_that_cannot_run_halts():
    tab = b"::restart:/sbin/init single\n::respawn:/bin/keeper\n"
    with InitRoot(trace=True, inittab=tab, stubs={"keeper": "spin\n"},
                  programs=["/bin/keeper"]) as ir:
        ir.wait_calls("keeper")
        ir.signal(signal.SIGQUIT)
        res = ir.wait(40)
        assert res.signal == signal.SIGINT
        fail = b"exec of '/sbin/init single' failed: No such file or directory"
        assert ir.console.transcript.endswith(b"".join(con(t) for t in DOWN) + con(fail))
        assert (30, b"init", b"\r" + fail) in ir.log.records()
        assert ir.reboot_commands() == ["LINUX_REBOOT_CMD_CAD_OFF", "LINUX_REBOOT_CMD_CAD_ON",
                                        "LINUX_REBOOT_CMD_HALT"]


@pytest.mark.parametrize("make, fail", [
    (os.unlink, b"device '/dev/ttyR' does not exist."),
    (lambda p: (os.unlink(p), os.mkdir(p)), b"Bummer, can't open /dev/ttyR"),
], ids=["missing", "unopenable"])
def test_restart_terminal_that_cannot_be_opened_halts(make, fail):
    tab = b"ttyR::restart:/bin/newinit\n::respawn:/bin/keeper\n"
    with InitRoot(trace=True, inittab=tab, stubs={"keeper": "spin\n"},
                  programs=["/bin/keeper", "/bin/newinit"], files={"/dev/ttyR": b""}) as ir:
        ir.wait_calls("keeper")
        make(ir.host_path("/dev/ttyR"))
        ir.signal(signal.SIGQUIT)
        res = ir.wait(40)
        assert res.signal == signal.SIGINT
        down = b"".join(con(t) for t in DOWN)
        assert ir.console.transcript.endswith(down + con(fail) + down + con(HALT))
        assert (30, b"init", b"\r" + fail) in ir.log.records()
        assert ir.starts("newinit") == []
        assert ir.reboot_commands() == ["LINUX_REBOOT_CMD_CAD_OFF", "LINUX_REBOOT_CMD_CAD_ON",
                                        "LINUX_REBOOT_CMD_CAD_ON", "LINUX_REBOOT_CMD_HALT"]


def test_ctrlaltdel_entries_run_once_until_reread():
    tab = b"::ctrlaltdel:/bin/cad\n::respawn:/bin/keeper\n"
    with InitRoot(inittab=tab, stubs={"keeper": "spin\n", "cad": "waitfile /tmp/cad-go\n"},
                  programs=["/bin/keeper", "/bin/cad"]) as ir:
        ir.wait_calls("keeper")
        ir.signal(signal.SIGINT)
        ir.wait_calls("cad")
        # Re-read, while init waits for the entry, a table that drops it.
        ir.write("/etc/inittab", b"::respawn:/bin/keeper\n")
        assert ir.run(["/sbin/init", "-q"]).status == 0
        ir.log.wait_for(b"Reloading /etc/inittab")
        ir.write("/tmp/cad-go", b"")
        qvkit.wait_until(lambda: any(c.get("event") == "exit" for c in ir.calls("cad")),
                         what="end of cad")
        ir.signal(signal.SIGINT)

        def brought_back():
            # A re-read that lists it again brings it back, once.
            ir.write("/etc/inittab", tab)
            assert ir.run(["/sbin/init", "-q"]).status == 0
            qvkit.wait_until(lambda: len([d for d in ir.log.datagrams() if b"Reloading" in d]) == 2,
                             what="second re-read")
            ir.signal(signal.SIGINT)
            ir.wait_calls("cad", 2)
        qvkit.stays(lambda: len(ir.starts("cad")) == 1, 1.2, then=brought_back,
                    what="no second run")
        ir.signal(signal.SIGINT)
        qvkit.stays(lambda: len(ir.starts("cad")) == 2 and len(ir.starts("keeper")) == 1, 1.2,
                    then=ir.responds, what="no third run")


def test_stop_pauses_until_continue():
    with InitRoot(trace=True, inittab=b"::respawn:/bin/quick\n", stubs={"quick": "exit 0\n"},
                  programs=["/bin/quick"]) as ir:
        ir.wait_calls("quick", 2, timeout=20)
        ir.signal(signal.SIGTSTP)
        # A start already under way may still show; then nothing more. It
        # has settled once every child of init has ended (a paused init
        # reaps none) and the count holds.
        deadline = time.monotonic() + 20
        while True:
            n = len(ir.starts("quick"))
            time.sleep(1.3)
            settled = all(c[2] == "Z" for c in ir.children())
            if (settled and len(ir.starts("quick")) == n) or time.monotonic() > deadline:
                break

        def continues():
            ir.signal(signal.SIGCONT)
            ir.wait_calls("quick", n + 1)
        qvkit.stays(lambda: len(ir.starts("quick")) == n, 2, then=continues, what="paused")
        # Other requests are still acted on while init is paused.
        ir.signal(signal.SIGTSTP)
        time.sleep(0.6)
        ir.signal(signal.SIGUSR2)
        res = ir.wait(40)
        assert res.signal == signal.SIGINT
        assert ir.reboot_commands()[-1] == "LINUX_REBOOT_CMD_POWER_OFF"
