"""Case tables for the shell, run inside a sandbox whose "/bin/sh" is the
shell under test. Each case runs as -c text, as a script file and from
standard input; dash (the machine's /bin/sh, kept reachable as sb.dash) is
the oracle for stdout and status of the cases marked posix."""
import os
import shutil

import pytest

import qvkit

MODES = ("c", "file", "stdin")
SH = "/bin/sh"


class Case:
    """One script and what it must leave. args: positional parameters
    (stdin mode then runs "sh - ARGS"); files: {name: bytes, or (bytes,
    mode)} made in the case's working folder first; modes: where it runs; posix: also
    compare stdout and status with dash; env: extra variables; signal:
    the shell must die of that signal (status is then not checked)."""

    def __init__(self, id, script, out=b"", err=b"", status=0, args=(), files=None,
                 modes=MODES, posix=False, env=None, signal=None):
        self.id = id
        self.script = script.encode() if isinstance(script, str) else script
        self.out = out.encode() if isinstance(out, str) else out
        self.err = err.encode() if isinstance(err, str) else err
        self.status = status
        self.args = list(args)
        self.files = files or {}
        self.modes = modes
        self.posix = posix
        self.env = env or {}
        self.signal = signal

    def __repr__(self):
        return self.id


def sandbox():
    qvkit.require_root()
    return qvkit.Sandbox(binsh=True, timeout=900)


# This folder's test programs, found on PATH by the scripts.
TOOLS = os.path.join(qvkit.TOOLS, "shell")


def environment(extra=None):
    env = {"PATH": "%s:/usr/bin:/bin" % TOOLS, "HOME": "/"}
    env.update(extra or {})
    return env


def spec(sb, case, mode, shell=SH, tag=""):
    """The run_many spec of one case in one mode, with its own folder."""
    d = os.path.join(sb.dir, "w%s-%s%s" % (qvkit.unique(), mode, tag))
    os.makedirs(d)
    for name, data in case.files.items():
        mode = 0o644
        if isinstance(data, tuple):
            data, mode = data
        p = os.path.join(d, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
    env = environment(case.env)
    if mode == "c":
        # dash takes the first argument after the text as $0.
        extra = ["sh"] if shell != SH and case.args else []
        return {"args": [shell, "-c", case.script] + extra + case.args, "cwd": d, "env": env}
    if mode == "file":
        path = os.path.join(d, "script")
        with open(path, "wb") as f:
            f.write(case.script)
        return {"args": [shell, path] + case.args, "cwd": d, "env": env}
    args = [shell, "-"] + case.args if case.args else [shell]
    return {"args": args, "cwd": d, "env": env, "stdin": case.script}


def run_table(cases):
    """Runs every case of a table (and dash on the posix ones) in one
    sandbox; returns {(case id, mode): Result} and {case id: dash Result}."""
    with sandbox() as sb:
        keys, specs = [], []
        for c in cases:
            for m in c.modes:
                keys.append((c.id, m))
                specs.append(spec(sb, c, m))
            if c.posix:
                keys.append((c.id, "dash"))
                specs.append(spec(sb, c, "c", shell=sb.dash, tag="dash"))
        results = sb.run_many(specs)
    ours = {}
    dash = {}
    for k, r in zip(keys, results):
        if k[1] == "dash":
            dash[k[0]] = r
        else:
            ours[k] = r
    return ours, dash


def params(cases):
    """pytest parameters: one per case and mode, and one per dash check."""
    out = []
    for c in cases:
        for m in c.modes:
            out.append(pytest.param(c, m, id="%s-%s" % (c.id, m)))
        if c.posix:
            out.append(pytest.param(c, "dash", id="%s-dash" % c.id))
    return out


def check(results, case, mode):
    ours, dash = results
    if mode == "dash":
        r = ours[(case.id, "c")]
        d = dash[case.id]
        assert (r.stdout, r.status) == (d.stdout, d.status), "dash: %r" % d
        return
    r = ours[(case.id, mode)]
    if case.signal:
        assert (r.stdout, r.stderr, r.signal) == (case.out, case.err, case.signal), r
        return
    assert (r.stdout, r.stderr, r.status) == (case.out, case.err, case.status), r


def table(cases):
    """A table's results (one sandbox for the module) and its test, one
    run per case and mode: results, test_table = kit_shell.table(CASES)."""
    @pytest.fixture(scope="module")
    def results():
        return run_table(cases)

    @pytest.mark.parametrize("case,mode", params(cases))
    def test_table(results, case, mode):
        check(results, case, mode)

    return results, test_table


def sandbox_fixture():
    """A module-scoped sandbox fixture: sb = kit_shell.sandbox_fixture()."""
    @pytest.fixture(scope="module")
    def sb():
        with sandbox() as s:
            yield s

    return sb
