"""reboot and init -q: finding the running init (or linuxrc) through /proc,
the delay, "no process killed", and the usage text."""
import signal
import time

import pytest

import qvkit
from kit_init import InitRoot

REBOOT_USAGE = qvkit.usage("reboot", "[-d<delay>]\n\nReboot the system.\nOptions:\n"
                           "\t-d\t\tdelay interval for rebooting.")


@pytest.mark.parametrize("args, least, most", [
    # seconds the run takes: at least; at most, beyond what a run costs
    (["-d", "2"], 1.95, 15),
    (["-d2"], 1.95, 15),
    (["-d", "x"], 0, 1.5),
    (["-d", "-5"], 0, 1.5),
])
def test_reboot_delay(args, least, most):
    with InitRoot(inittab=b"") as ir:
        ir.console.expect(b"init started")
        # What a run costs here and now without any wait (a usage error
        # leaves init alone): a loaded machine's slow start is no wait.
        t0 = time.monotonic()
        assert ir.run(["/sbin/reboot", "-x"]).status == 1
        cost = time.monotonic() - t0
        t0 = time.monotonic()
        r = ir.run(["/sbin/reboot"] + args)
        took = time.monotonic() - t0
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
        assert least <= took < most + cost, (took, cost)
        ir.console.expect(b"\rThe system is going down NOW !!\r\n")


def test_no_process_killed():
    # Process 1 is neither init nor linuxrc; init -q must not find itself.
    with InitRoot(argv=("/bin/idle",), programs=["/bin/idle"], stubs={"idle": "spin\n"}) as ir:
        ir.wait_calls("idle")
        for args, name in ((["/sbin/reboot"], b"reboot"), (["/sbin/init", "-q"], b"init")):
            r = ir.run(args)
            assert (r.status, r.stdout, r.stderr) == (1, b"", name + b": no process killed\n")
        assert ir.running()


def test_signal_refused_by_init_gives_255():
    with InitRoot(inittab=b"") as ir:
        ir.console.expect(b"init started")
        for args in (["/sbin/reboot"], ["/sbin/init", "-q"]):
            r = ir.run(args, uid=65534, gid=65534)
            assert (r.status, r.stdout, r.stderr) == (255, b"", b""), args
        # Neither request reached init; one from root still does.
        qvkit.stays(lambda: b"going down" not in ir.console.transcript and
                    not [d for d in ir.log.datagrams() if b"Reloading" in d],
                    0.5, then=ir.responds, what="init left alone")


def test_linuxrc_is_found_and_reboots():
    with InitRoot(argv=("/linuxrc",), trace=True) as ir:
        ir.console.expect(b"\r\nPlease press Enter to activate this console. ")
        assert ir.log.records()[0][1] == b"linuxrc"
        r = ir.run(["/sbin/init", "-q"])
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
        ir.log.wait_for(b"Reloading /etc/inittab")
        assert (30, b"linuxrc", b"\rReloading /etc/inittab") in ir.log.records()
        r = ir.run(["/sbin/reboot"])
        assert r.status == 0
        assert ir.wait(40).signal == signal.SIGHUP
        assert ir.reboot_commands()[-1] == "LINUX_REBOOT_CMD_RESTART"


def test_reboot_unknown_option_prints_usage():
    with InitRoot(inittab=b"") as ir:
        ir.console.expect(b"init started")
        r = ir.run(["/sbin/reboot", "-x"])
        assert r.status == 1 and r.stdout == b""
        assert r.stderr.endswith(b"\n" + REBOOT_USAGE)
        qvkit.stays(lambda: b"going down" not in ir.console.transcript, 0.5,
                    then=ir.responds, what="no shutdown")
