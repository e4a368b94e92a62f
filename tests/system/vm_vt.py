"""The router on a real kernel whose console is a virtual terminal: init
picks the active terminal and TERM=linux, its messages and the log-in
prompt appear on that screen; then a power-off ends the machine."""

import qvkit
import qvvm


def test_virtual_terminal_console_then_power_off():
    qvkit.require_root()
    img = qvvm.Image(inittab_extra=b"::once:%s/guest_agent report /tmp/console\n"
                     % qvvm.GUEST_TOOLS.encode())
    with qvvm.Guest(img, console="vt") as g:
        g.ready()
        a = g.agent
        # The "once" entry runs beside the agent: its report comes when it
        # comes.
        got = qvkit.wait_until(lambda: a.read("/tmp/console") if a.run(["cat", "/tmp/console"]).stdout
                               else b"", timeout=60, what="/tmp/console").decode().splitlines()
        assert got[0] == "tty=/dev/tty1"
        assert "env TERM=linux" in got
        # The screen of that terminal (its text, row by row): init's
        # banner and getty's prompt. The serial line had neither.
        qvkit.wait_until(lambda: b"login:" in a.read("/dev/vcs1"), timeout=60,
                         what="log-in prompt on tty1")
        assert b"init started:  Qorvane v1.01" in a.read("/dev/vcs1")
        assert b"init started:" not in g.console.all
        assert b"login:" not in g.console.all
        a.kill("USR2", 1)
        assert g.wait_end(120) == 0
        # The kernel's last word went to the serial line too.
        assert b"reboot: Power down" in g.console.all
