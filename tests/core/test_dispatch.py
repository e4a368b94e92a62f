"""Starting the executable: applet names from argv[0], the multi-call
entry, --help, the applet list and its wrapping."""
import os
import re
import shutil
import tempfile

import pytest

import qvkit
from kit_named import run_as


# The list as the executable prints it, at a terminal's width: a line
# ends once it is longer than the width less 20.
HEAD = (qvkit.usage("qorvane") + b"[function] [arguments]...\n"
        b"   or: [function] [arguments]...\n\n"
        b"\tQorvane is a multi-call binary that combines many common Unix\n"
        b"\tutilities into a single executable.  Most people will create a\n"
        b"\tlink to qorvane for each function they wish to use and Qorvane\n"
        b"\twill act like whatever it was invoked as!\n\nCurrently defined functions:\n")
NAMES_AT = {
    80: b"""\
\t[, arping, brctl, cat, chmod, date, dazere, df, echo, false, getty,
\tifconfig, init, insmod, kill, klogd, linuxrc, logger, login, logread,
\tls, lsmod, mount, msh, ping, ps, qorvane, reboot, rm, rmmod, route,
\tsh, syslogd, test, tftp, true, umount, vavuve, vconfig
""",
    100: b"""\
\t[, arping, brctl, cat, chmod, date, dazere, df, echo, false, getty, ifconfig, init,
\tinsmod, kill, klogd, linuxrc, logger, login, logread, ls, lsmod, mount, msh, ping,
\tps, qorvane, reboot, rm, rmmod, route, sh, syslogd, test, tftp, true, umount, vavuve,
\tvconfig
""",
    200: b"""\
\t[, arping, brctl, cat, chmod, date, dazere, df, echo, false, getty, ifconfig, init, insmod, \
kill, klogd, linuxrc, logger, login, logread, ls, lsmod, mount, msh, ping, ps, qorvane, reboot,
\trm, rmmod, route, sh, syslogd, test, tftp, true, umount, vavuve, vconfig
""",
    40: b"""\
\t[, arping, brctl, cat,
\tchmod, date, dazere, df,
\techo, false, getty, ifconfig,
\tinit, insmod, kill, klogd,
\tlinuxrc, logger, login,
\tlogread, ls, lsmod, mount,
\tmsh, ping, ps, qorvane,
\treboot, rm, rmmod, route,
\tsh, syslogd, test, tftp,
\ttrue, umount, vavuve,
\tvconfig
""",
    # Every name on a line of its own.
    21: b"""\
\t[,
\tarping,
\tbrctl,
\tcat,
\tchmod,
\tdate,
\tdazere,
\tdf,
\techo,
\tfalse,
\tgetty,
\tifconfig,
\tinit,
\tinsmod,
\tkill,
\tklogd,
\tlinuxrc,
\tlogger,
\tlogin,
\tlogread,
\tls,
\tlsmod,
\tmount,
\tmsh,
\tping,
\tps,
\tqorvane,
\treboot,
\trm,
\trmmod,
\troute,
\tsh,
\tsyslogd,
\ttest,
\ttftp,
\ttrue,
\tumount,
\tvavuve,
\tvconfig
""",
}
LIST80 = HEAD + NAMES_AT[80] + b"\n"


ECHO_USAGE = qvkit.usage(b"echo", b"[ARG ...]\n\nPrints the specified ARGs to stdout\n\n")


def test_one_link_per_listed_applet():
    listed = re.split(rb",\s+", NAMES_AT[80].strip())
    assert len(listed) == 39
    assert sorted(os.listdir(qvkit.LINKS)) == sorted(n.decode() for n in listed)


@pytest.mark.parametrize("argv0,args,out,err,status", [
    # Name forms: one leading dash dropped, then the last path component.
    ("echo", ["x"], b"x\n", b"", 0),
    ("-echo", ["x"], b"x\n", b"", 0),
    ("/bin/echo", ["x"], b"x\n", b"", 0),
    ("-/bin/echo", ["x"], b"x\n", b"", 0),
    ("/no/such/dir/false", [], b"", b"", 1),
    # Only one dash is dropped: "-echo" is no applet, the multi-call entry
    # takes over.
    ("--echo", [], LIST80, b"", 0),
    ("--echo", ["x"], b"", b"x: applet not found\n", 1),
    # The multi-call entry under its own name.
    ("qorvane", [], LIST80, b"", 0),
    ("qorvane", ["echo", "a", "b"], b"a b\n", b"", 0),
    ("qorvane", ["--help"], LIST80, b"", 0),
    ("qorvane", ["--help", "nosuch"], LIST80, b"", 0),
    ("qorvane", ["qorvane"], LIST80, b"", 0),
    ("qorvane", ["qorvane", "echo", "x"], LIST80, b"", 0),
    ("qorvane", ["qorvane", "nosuch"], LIST80, b"", 0),
    ("qorvane", ["nosuch"], b"", b"nosuch: applet not found\n", 1),
    ("qorvane", ["nosuch", "echo"], b"", b"nosuch: applet not found\n", 1),
    ("/bin/qorvane", ["echo", "x"], b"x\n", b"", 0),
    # Any other name reaches the multi-call entry once.
    ("tool", [], LIST80, b"", 0),
    ("tool", ["echo", "x"], b"x\n", b"", 0),
    ("tool", ["nosuch"], b"", b"nosuch: applet not found\n", 1),
    ("tool", ["tool"], b"", b"tool: applet not found\n", 1),
    ("tool", ["qorvane", "echo"], LIST80, b"", 0),
    # --help only as the first argument, before anything else.
    ("echo", ["--help"], b"", ECHO_USAGE, 1),
    ("/bin/echo", ["--help", "x"], b"", ECHO_USAGE, 1),
    ("echo", ["x", "--help"], b"x --help\n", b"", 0),
    ("qorvane", ["--help", "echo"], b"", ECHO_USAGE, 1),
    ("tool", ["--help", "echo"], b"", ECHO_USAGE, 1),
    ("qorvane", ["echo", "--help"], b"", ECHO_USAGE, 1),
    ("qorvane", ["--help", "qorvane"], b"", qvkit.NO_HELP, 1),
    ("sh", ["--help"], b"", qvkit.NO_HELP, 1),
    ("[", ["--help"], b"", qvkit.NO_HELP, 1),
    ("linuxrc", ["--help"], b"", qvkit.NO_HELP, 1),
    ("true", ["--help"], b"", qvkit.usage(b"true", b"\n\nReturn an exit code of TRUE (0)."), 1),
    ("--help", [], LIST80, b"", 0),
])
def test_dispatch(argv0, args, out, err, status):
    r = run_as(argv0, args)
    assert (r.stdout, r.stderr, r.status) == (out, err, status)


def test_copy_under_another_name():
    d = tempfile.mkdtemp(prefix="qvcopy-")
    try:
        tool = os.path.join(d, "tool")
        shutil.copy(qvkit.BIN, tool)
        r = qvkit.run([tool])
        assert (r.stdout, r.status) == (LIST80, 0)
        r = qvkit.run([tool, "echo", "hi"])
        assert (r.stdout, r.stderr, r.status) == (b"hi\n", b"", 0)
        r = qvkit.run([tool, "nosuch"])
        assert (r.stdout, r.stderr, r.status) == (b"", b"nosuch: applet not found\n", 1)
    finally:
        shutil.rmtree(d)


@pytest.mark.parametrize("prefix", [[], ["qorvane"], ["nosuch-name"]])
def test_command_line_after_the_move(prefix):
    # The process's command line starts with the applet name.
    if qvkit.ARCH == "mips":
        pytest.skip("the emulator shows its own command line")
    argv0 = prefix[0] if prefix else "cat"
    args = prefix[1:] + (["cat"] if prefix else []) + ["/proc/self/cmdline"]
    r = run_as(argv0, args)
    assert r.status == 0, r
    assert r.stdout.rstrip(b"\0") == b"cat\0/proc/self/cmdline"


@pytest.mark.parametrize("cols,width", [(100, 100), (80, 80), (40, 40), (21, 21), (200, 200),
                                        # A width below 2 is no width: 80 then.
                                        (1, 80)])
def test_list_wraps_at_terminal_width(cols, width):
    r = qvkit.run([qvkit.BIN], pty=True, pty_size=(24, cols))
    assert r.status == 0
    assert r.output.replace(b"\r\n", b"\n") == HEAD + NAMES_AT[width] + b"\n"


def test_list_on_failing_output():
    # The list ends through the flush: a failing standard output gives 1.
    r = qvkit.run(["/bin/sh", "-c", 'exec "$0" >/dev/full', qvkit.BIN])
    assert r.status == 1


# Started by a path, every applet's option messages name the applet, as
# all its other messages do. Daemons run in a sandbox: a bad option must
# end them before they touch anything, but they never run on the machine.
OPTION_CASES = [
    ("cat", "-Z"), ("rm", "-Z"), ("reboot", "-Z"), ("getty", "-Z"), ("login", "-Z"),
    ("logger", "-Z"), ("klogd", "-Z"), ("syslogd", "-Z"), ("vavuve", "-Z"),
    ("date", "-Z"), ("df", "-Z"), ("ls", "-Z"), ("rmmod", "-Z"), ("route", "-Z"),
    ("tftp", "-Z"), ("arping", "-Z"),
]


def test_option_messages_name_the_applet():
    qvkit.require_root()
    with qvkit.Sandbox() as sb:
        for name, opt in OPTION_CASES:
            r = sb.run([name, opt], argv0="/some/dir/" + name)
            first = r.stderr.split(b"\n", 1)[0]
            assert first == name.encode() + b": invalid option -- 'Z'", (name, r.stderr)
            assert r.status == 1, (name, r)
