"""init's shutdown: reboot, halt and power-off on their signals, on the
reboot applet, and on ctrl-alt-del (whose built-in entry runs
/sbin/reboot while init waits for it). The reboot system call's command
is read from an strace of the namespace; the kernel ends a namespace's
init with SIGHUP for a restart and SIGINT for halt or power-off."""
import signal
import time

import pytest

from kit_init import InitRoot

PROMPT = b"\r\nPlease press Enter to activate this console. "
DOWN = [b"The system is going down NOW !!", b"Sending SIGTERM to all processes.",
        b"Sending SIGKILL to all processes."]
REBOOT = b"Please stand by while rebooting the system."
HALT = b"The system is halted. Press Reset or turn off power"


def con(text):
    return b"\r" + text + b"\r\n"


def rec(text):
    return (30, b"init", b"\r" + text)


@pytest.mark.parametrize("how, last, command, ends_with", [
    ("SIGTERM", REBOOT, "LINUX_REBOOT_CMD_RESTART", signal.SIGHUP),
    ("SIGUSR1", HALT, "LINUX_REBOOT_CMD_HALT", signal.SIGINT),
    ("SIGUSR2", HALT, "LINUX_REBOOT_CMD_POWER_OFF", signal.SIGINT),
    ("reboot", REBOOT, "LINUX_REBOOT_CMD_RESTART", signal.SIGHUP),
    ("SIGINT", REBOOT, "LINUX_REBOOT_CMD_RESTART", signal.SIGHUP),
])
def test_shutdown_sequence(how, last, command, ends_with):
    with InitRoot(trace=True, stubs={"sh": "spin\n"}) as ir:
        ir.console.expect(PROMPT)
        at = ir.console.mark
        ir.console.write(b"\r")
        sh = ir.wait_calls("sh")[0]
        t0 = time.monotonic()
        if how == "reboot":
            r = ir.run(["/sbin/reboot"])
            assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
        else:
            ir.signal(getattr(signal, how))
        res = ir.wait(40)
        took = time.monotonic() - t0
        assert res.signal == ends_with, ir.console.transcript
        # Two one-second pauses after the kills, two more before the call.
        assert took >= 3.9

        assert ir.console.transcript[at:] == b"\r\n" + b"".join(con(t) for t in DOWN + [last])
        assert ir.log.records()[-4:] == [rec(t) for t in DOWN + [last]]
        assert ir.reboot_commands() == ["LINUX_REBOOT_CMD_CAD_OFF", "LINUX_REBOOT_CMD_CAD_ON",
                                        command]
        # The shutdown entries ran one after the other, before the kills.
        ev = [(c["key"], c.get("event", "start")) for c in ir.calls()
              if c["key"] in ("umount", "swapoff") or c.get("event") == "SIGTERM"]
        assert ev == [("umount", "start"), ("umount", "exit"), ("swapoff", "start"),
                      ("swapoff", "exit"), ("sh", "SIGTERM")]
        assert ir.calls("umount")[0]["argv"] == ["/bin/umount", "-a", "-r"]
        assert ir.calls("swapoff")[0]["argv"] == ["/sbin/swapoff", "-a"]
        assert ir.calls("sh")[-1]["pid"] == sh["pid"]
        if how == "SIGINT":
            assert any(t[2].endswith(b": '/sbin/reboot'") for t in ir.log.records())
