"""reboot and init -q: finding the running init (or linuxrc) through /proc,
the delay, "no process killed", and the usage text."""
import signal
import time

import pytest

from initroot import InitRoot, VERSION

REBOOT_USAGE = (VERSION + b"\n\nUsage: reboot [-d<delay>]\n\nReboot the system.\nOptions:\n"
                b"\t-d\t\tdelay interval for rebooting.\n\n")


@pytest.mark.parametrize("args, least, most", [
    (["-d", "2"], 1.95, 15),
    (["-d2"], 1.95, 15),
    (["-d", "x"], 0, 1.5),
    (["-d", "-5"], 0, 1.5),
])
def test_reboot_delay(args, least, most):
    with InitRoot(inittab=b"") as ir:
        ir.expect_console(b"init started")
        t0 = time.monotonic()
        r = ir.run(["/sbin/reboot"] + args)
        took = time.monotonic() - t0
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
        assert least <= took < most
        ir.expect_console(b"\rThe system is going down NOW !!\r\n")


def test_no_process_killed():
    # Process 1 is neither init nor linuxrc; init -q must not find itself.
    with InitRoot(argv=("/bin/idle",), programs=["/bin/idle"], stubs={"idle": "spin\n"}) as ir:
        ir.wait_calls("idle")
        for args, name in ((["/sbin/reboot"], b"reboot"), (["/sbin/init", "-q"], b"init")):
            r = ir.run(args)
            assert (r.status, r.stdout, r.stderr) == (1, b"", name + b": no process killed\n")
        assert ir.proc.poll() is None


def test_signal_refused_by_init_gives_255():
    with InitRoot(inittab=b"") as ir:
        ir.expect_console(b"init started")
        for args in (["/sbin/reboot"], ["/sbin/init", "-q"]):
            r = ir.run(args, uid=65534)
            assert (r.status, r.stdout, r.stderr) == (255, b"", b""), args
        time.sleep(0.5)
        assert ir.proc.poll() is None
        assert b"going down" not in ir.console_text()
        assert not [d for d in ir.logs() if b"Reloading" in d]


def test_linuxrc_is_found_and_reboots():
    with InitRoot(argv=("/linuxrc",), trace=True) as ir:
        ir.expect_console(b"\r\nPlease press Enter to activate this console. ")
        assert ir.log_texts()[0][1] == b"linuxrc"
        r = ir.run(["/sbin/init", "-q"])
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
        ir.wait_log(b"Reloading /etc/inittab")
        assert (30, b"linuxrc", b"\rReloading /etc/inittab") in ir.log_texts()
        r = ir.run(["/sbin/reboot"])
        assert r.status == 0
        assert ir.wait(40).signal == signal.SIGHUP
        assert ir.reboot_commands()[-1] == "LINUX_REBOOT_CMD_RESTART"


def test_reboot_unknown_option_prints_usage():
    with InitRoot(inittab=b"") as ir:
        ir.expect_console(b"init started")
        r = ir.run(["/sbin/reboot", "-x"])
        assert r.status == 1 and r.stdout == b""
        assert r.stderr.endswith(b"\n" + REBOOT_USAGE)
        time.sleep(0.5)
        assert b"going down" not in ir.console_text()
