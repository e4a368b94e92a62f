"""logger through the C library's syslog client (/dev/log leads to
/var/log in the sandbox): the exact records it sends, its options and its
errors; klogd's command line."""
import re

import pytest

import qvkit
from kit_syslog import ENV, WAIT, Syslogd, line, link_dev_log, norm, sandbox

HDR = re.compile(rb"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.*)$", re.S)


@pytest.fixture(scope="module")
def sink_sb():
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        link_dev_log(sb)
        sink = sb.log_sink("/var/log")
        yield sb, sink


def records(sb, sink, args, stdin=b""):
    """Run logger; return (result, [(priority, text)] of the new datagrams)."""
    before = len(sink.datagrams())
    r = sb.run(["logger"] + args, stdin=stdin, env=ENV)
    if r.status == 0:
        # A marker from a second run shows that everything before it is in.
        sb.run(["logger", "-t", "end", "marker"], env=ENV)
        qvkit.wait_until(lambda: any(d.endswith(b"end: marker") for d in sink.datagrams()[before:]),
                         timeout=WAIT, what="marker record")
    got = sink.datagrams()[before:]
    out = []
    for d in got:
        if d.endswith(b"end: marker"):
            break
        m = HDR.match(d)
        assert m, d
        out.append((int(m.group(1)), m.group(2)))
    return r, out


@pytest.mark.parametrize("args,expected", [
    (["a", "b", "c"], [(13, b"root: a b c")]),
    (["-t", "tg", "hello"], [(13, b"tg: hello")]),
    (["-t", "x" * 200, "m"], [(13, b"x" * 127 + b": m")]),
    (["-p", "local3.err", "-t", "t", "m"], [(155, b"t: m")]),
    (["-p", "err", "-t", "t", "m"], [(11, b"t: m")]),
    (["-p", "7", "-t", "t", "m"], [(15, b"t: m")]),
    (["-p", "mail.info", "-t", "t", "m"], [(22, b"t: m")]),
    (["-p", "LOCAL0.Warning", "-t", "t", "m"], [(132, b"t: m")]),
    (["-p", "daemon.3", "-t", "t", "m"], [(27, b"t: m")]),
    (["-t", "t", "%s%n"], [(13, b"t: %s%n")]),
], ids=["words", "tag", "long-tag", "local3.err", "err", "number", "mail.info", "case", "fac.number",
        "not-a-format"])
def test_arguments(sink_sb, args, expected):
    sb, sink = sink_sb
    r, got = records(sb, sink, args)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert got == expected


def test_stdin_lines(sink_sb):
    sb, sink = sink_sb
    r, got = records(sb, sink, ["-t", "in"], stdin=b"one\n\ntwo\n" + b"q" * 2500)
    assert r.status == 0
    assert got == [(13, b"in: one"), (13, b"in: two"), (13, b"in: " + b"q" * 1023),
                   (13, b"in: " + b"q" * 1023), (13, b"in: " + b"q" * 454)]


def test_stderr_copy(sink_sb):
    sb, sink = sink_sb
    r, got = records(sb, sink, ["-s", "-t", "tg", "-p", "user.info", "both", "ways"])
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"tg: both ways\n")
    assert got == [(14, b"tg: both ways")]


@pytest.mark.parametrize("args,err", [
    (["-p", "foo.info", "x"], b"logger: unknown facility name: foo\n"),
    (["-p", "user.bogus", "x"], b"logger: unknown priority name: user.bogus\n"),
    (["-p", "bogus", "x"], b"logger: unknown priority name: bogus\n"),
])
def test_unknown_names(sink_sb, args, err):
    sb, sink = sink_sb
    r, got = records(sb, sink, args)
    assert (r.status, r.stdout, r.stderr, got) == (1, b"", err, [])


@pytest.mark.parametrize("applet,args,diag,usage", [
    ("logger", ["-x"], b"logger: invalid option -- 'x'\n", b"[OPTION]... [MESSAGE]\n"),
    ("klogd", ["-c", "9"], b"", b"[-c n] [-n]\n"),
    ("klogd", ["-c", "0"], b"", b"[-c n] [-n]\n"),
    ("klogd", ["-c", "12"], b"", b"[-c n] [-n]\n"),
    ("klogd", ["-c", ""], b"", b"[-c n] [-n]\n"),
    ("klogd", ["-z"], b"klogd: invalid option -- 'z'\n", b"[-c n] [-n]\n"),
])
def test_usage(sink_sb, applet, args, diag, usage):
    # Usage errors end before anything touches the kernel log; run in the
    # sandbox as an unprivileged user all the same, so that a klogd that
    # went on could neither read nor change it, and nothing it logged could
    # reach the machine's log.
    sb, sink = sink_sb
    before = len(sink.datagrams())
    r = sb.run([applet] + args, uid=65534, gid=65534, timeout=WAIT)
    assert r.status == 1 and r.stdout == b""
    assert sink.datagrams()[before:] == []
    assert r.stderr.startswith(diag + qvkit.usage(applet) + usage)


def test_end_to_end_through_syslogd():
    qvkit.require_root()
    with sandbox(dev=True) as sb:
        link_dev_log(sb)
        d = Syslogd(sb, ["-C"], offset=sb.boottime)
        r = sb.run(["logger", "-t", "e2e", "-p", "auth.crit", "end", "to", "end"], env=ENV)
        assert r.status == 0
        d.wait_receives(1)
        out = norm(d.stdout.split(b"allocated share memory \r\n")[1], clients=True)
        assert out == line("auth.crit", "e2e: end to end") + b"Receive message:<34>" + \
            re.search(rb"<34>(.{15}) e2e", d.stdout).group(1) + b" e2e: end to end.\n"
        assert norm(sb.run(["logread"]).stdout, clients=True) == line("auth.crit", "e2e: end to end")
