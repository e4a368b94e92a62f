"""Traps and signals: traps run after the command a signal interrupts,
each signal with its own pending flag; ignored and reset signals; the
EXIT trap and the exit status; signals the parent ignored stay so;
interrupts of non-interactive and interactive shells. A script says
through a FIFO when it is ready, and only then the test sends the signal.
(Signal numbers are those that x86 and MIPS share.)"""
import re
import subprocess

import pytest

import qvkit
import kit_shell
from kit_shell import Case

CASES = [
    Case("trap-by-number", "trap 'echo T' 15; kill -15 $$; echo after", "T\nafter\n", posix=True),
    Case("trap-runs-after-command", "trap 'echo T' 1; kill -1 $$; echo A; echo B", "T\nA\nB\n",
         posix=True),
    Case("ignored", "trap '' 15; kill -15 $$; echo alive", "alive\n", posix=True),
    # The shell ignores quits itself; a trap still catches them.
    Case("trap-quit", "trap 'echo Q' 3; kill -3 $$; echo after", "Q\nafter\n", posix=True),
    Case("reset", "trap 'echo T' 15; trap 15; kill -15 $$; echo not", signal=15),
    Case("exit-trap-on-exit", "trap 'echo bye' 0; exit 3", "bye\n", status=3, posix=True),
    Case("exit-trap-at-end", "trap 'echo bye' 0; echo x; false", "x\nbye\n", status=1, posix=True),
    # The EXIT trap leaves the status alone, unless it exits itself.
    Case("exit-trap-keeps-status", "trap 'echo bye; true' 0; exit 1", "bye\n", status=1,
         posix=True),
    Case("exit-trap-keeps-error-status", "trap 'echo bye' 0; echo ${x?}", "bye\n",
         "missing value for x\n", 255),
    Case("exit-trap-exits", "trap 'exit 7' 0; exit 3", status=7, posix=True),
    Case("exit-trap-once", "trap 'echo bye; exit' 0; exit 2", "bye\n", status=2, posix=True),
    Case("exit-trap-replaced", "trap 'echo one' 0; trap 'echo two' 0", "two\n", posix=True),
    Case("exit-trap-reset", "trap 'echo one' 0; trap 0", "", posix=True),
    Case("trap-text-expanded-when-run", "trap 'echo $v' 0; v=late", "late\n", posix=True),
]


results, test_table = kit_shell.table(CASES)


sb = kit_shell.sandbox_fixture()


def spawn(sb, text, fifo, args=("-c",)):
    return sb.spawn(["/bin/sh"] + list(args) + [text.replace("F", fifo.path)],
                    env=kit_shell.environment())


def test_trap_interrupts_wait(sb):
    with qvkit.Fifo(sb.dir) as fifo:
        p = spawn(sb, "trap 'echo caught; kill $!' 15; sleep 30 & echo ready > F; wait;"
                      " echo after; wait", fifo)
        fifo.expect("ready")
        p.signal(15)
        r = p.wait()
    assert (r.stdout, r.status) == (b"caught\nafter\n", 0)
    # The sleep the trap killed is reported by the next wait that reaps it:
    # the one for the kill program when it ended first, else the last.
    assert re.fullmatch(rb"[0-9]+: Terminated\n", r.stderr), r.stderr


def test_two_signals_run_both_traps(sb):
    with qvkit.Fifo(sb.dir) as fifo:
        p = spawn(sb, "trap 'echo H' 1; trap 'echo T; kill $!' 15; sleep 30 & echo ready > F;"
                      " wait; wait; echo end", fifo)
        fifo.expect("ready")
        p.signal(1)
        p.signal(15)
        r = p.wait()
    assert (r.stdout, r.status) == (b"H\nT\nend\n", 0)


def test_ignored_signal_changes_nothing(sb):
    with qvkit.Fifo(sb.dir) as fifo:
        p = spawn(sb, "trap '' 15; trap 'kill $!' 1; sleep 30 & echo ready > F; wait; echo alive",
                  fifo)
        fifo.expect("ready")
        p.signal(15)
        # Nothing for a while; then a trapped signal shows the shell awake.
        qvkit.stays(lambda: p.p.poll() is None, 0.5, lambda: p.signal(1), what="shell running")
        r = p.wait()
    assert (r.stdout, r.status) == (b"alive\n", 0)


def test_signals_ignored_by_the_parent_stay_ignored(sb):
    r = sb.run(["/usr/bin/env", "--ignore-signal=TERM", "/bin/sh", "-c",
                "trap 'echo T' 15; kill -15 $$; echo alive; trap 15; kill -15 $$; echo still"],
               env=kit_shell.environment())
    assert (r.stdout, r.status) == (b"alive\nstill\n", 0)


# An interrupt ends a non-interactive shell: one waiting for a child after
# that child (with its status, as the shell's was 0), a busy one after the
# command it is in; the EXIT trap runs.
@pytest.mark.parametrize("work", ["sleep 0.5; echo not", "while :; do :; done"])
def test_interrupt_ends_the_shell(sb, work):
    with qvkit.Fifo(sb.dir) as fifo:
        p = spawn(sb, "trap 'echo bye' 0; echo ready > F; " + work, fifo)
        fifo.expect("ready")
        p.signal(2)
        r = p.wait()
    assert (r.stdout, r.status) == (b"bye\n", 0)


def interactive(sb, fifo, line):
    """An interactive shell reading lines from the test; the first one is
    given (F stands for the FIFO), and its "ready" awaited."""
    p = sb.spawn(["/bin/sh", "-i"], stdin=subprocess.PIPE, env=kit_shell.environment())
    p.p.stdin.write((line.replace("F", fifo.path) + "\n").encode())
    p.p.stdin.flush()
    fifo.expect("ready")
    return p


def test_interactive_shell_survives_sigterm(sb):
    with qvkit.Fifo(sb.dir) as fifo:
        p = interactive(sb, fifo, "echo ready > F; sleep 0.5; echo survived")
        p.signal(15)
        p.p.stdin.close()
        r = p.wait()
    assert (r.stdout, r.status) == (b"survived\n", 0)


def test_interactive_trap_runs_after_the_next_command(sb):
    with qvkit.Fifo(sb.dir) as fifo:
        p = interactive(sb, fifo, "trap 'echo T' 15; echo ready > F")
        # The signal comes while the shell waits for its next line (its
        # process, qemu's too, is in read(2) of descriptor 0 then).
        pid = p.inner_pid()
        qvkit.wait_until(lambda: qvkit.reading(pid), what="the shell reading its input")
        p.signal(15)
        p.p.stdin.write(b"echo next\n")
        p.p.stdin.close()
        r = p.wait()
    assert (r.stdout, r.status) == (b"next\nT\n", 0)



def reading_script(sb, text):
    """A script that reads its standard input, a pipe of the test's; back
    once the shell waits in read(2) there."""
    p = sb.spawn(["/bin/sh", "-c", text], stdin=subprocess.PIPE, env=kit_shell.environment())
    # (the program itself only once it has started behind nsenter)
    qvkit.wait_until(lambda: qvkit.reading(p.inner_pid()), what="the shell waiting in read")
    return p, p.inner_pid()


# A trapped signal ends a waiting read at once (the trap ran only when a
# line came, so at shutdown init had to kill such a script hard): the trap
# runs, and read ends as an interrupted one does, setting nothing.
def test_trapped_signal_ends_a_waiting_read(sb):
    p, _ = reading_script(sb, "trap 'echo T; exit 1' 15; read x; echo not")
    p.signal(15)
    r = p.wait()
    p.p.stdin.close()
    assert (r.stdout, r.stderr, r.status) == (b"T\n", b"", 1)


def test_read_after_a_trap_goes_on(sb):
    p, pid = reading_script(sb, "trap 'echo T' 15; x=old; read x || echo \"ended [$x]\";"
                                " read y; echo \"[$y]\"")
    p.signal(15)
    qvkit.wait_until(lambda: p.stdout == b"T\nended [old]\n" and qvkit.reading(pid),
                     what="the trap, then the next read")
    p.p.stdin.write(b"line\n")
    p.p.stdin.close()
    r = p.wait()
    assert (r.stdout, r.stderr, r.status) == (b"T\nended [old]\n[line]\n", b"", 0)


def test_untrapped_term_leaves_an_interactive_read_alone(sb):
    # An interactive shell catches TERM for itself; with no trap text the
    # read waits on.
    p = sb.spawn(["/bin/sh", "-i"], stdin=subprocess.PIPE, env=kit_shell.environment())
    p.p.stdin.write(b'read x; echo "[$x]"\n')
    p.p.stdin.flush()
    qvkit.wait_until(lambda: qvkit.reading(p.inner_pid()), what="the shell waiting in read")
    p.signal(15)
    qvkit.stays(lambda: p.stdout == b"", 0.3, lambda: p.p.stdin.write(b"line\n"),
                what="read waiting")
    p.p.stdin.close()
    r = p.wait()
    assert (r.stdout, r.status) == (b"[line]\n", 0)
