"""Test kit, waits: the deadline for what must happen, waiting for a
condition, the absence check with its positive control, a program's ready
signal through a named pipe, a read a program is blocked in, and a table's
cases run side by side."""

import concurrent.futures
import contextlib
import os
import select
import time

from qvrun import _Closing, unique

# Deadline for what must happen: generous, since the MIPS build runs under
# emulation beside two other suites (passing tests never wait it out).
WAIT = 30


def reading(pid, fd=0):
    """Is the process blocked in read(2) (number 0 on this x86_64 host) of
    descriptor fd? Under qemu-user the emulator's process makes the call for
    the program."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return fields[:2] == ["0", hex(fd)]


def wait_until(pred, timeout=10, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)


class Fifo(_Closing):
    """A named pipe through which a program says it is ready, so a test
    acts (sends a signal, say) only then: Fifo(folder).path for the
    program to write to; .expect(text) waits for that text. The test's end
    is open for reading and writing, so a writer's open never blocks and
    writers may come and go."""

    def __init__(self, folder, name=None):
        self.path = os.path.join(folder, name or unique("fifo"))
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self.buf = b""

    def expect(self, text, timeout=WAIT):
        """Everything up to and including text; the rest stays."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r in %s; got %r"
                                     % (text, self.path, self.buf))
            if poll.poll(min(left, 0.2) * 1000):
                with contextlib.suppress(BlockingIOError):
                    self.buf += os.read(self.fd, 65536)
        i = self.buf.index(text) + len(text)
        got, self.buf = self.buf[:i], self.buf[i:]
        return got

    def close(self):
        with contextlib.suppress(OSError):
            os.close(self.fd)
        with contextlib.suppress(OSError):
            os.unlink(self.path)


def stays(cond, seconds, then, what="the condition", interval=0.05):
    """An absence check: cond() holds (is true) all through `seconds`;
    then the positive control then() shows the daemon still alive and
    working (a hung one would pass the first half alone). Returns what
    then() returns."""
    deadline = time.monotonic() + seconds
    while True:
        if not cond():
            raise AssertionError("%s did not hold for %g s" % (what, seconds))
        if time.monotonic() >= deadline:
            break
        time.sleep(min(interval, max(0, deadline - time.monotonic())))
    return then()


def parallel(fn, cases):
    """Run fn(case) for every case of a table at once (the cases spend most
    of their time waiting on programs and timers); return the results in
    order, or fail naming every case that failed."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(cases))) as ex:
        futs = [ex.submit(fn, c) for c in cases]
        concurrent.futures.wait(futs)
    errors = []
    for c, f in zip(cases, futs):
        e = f.exception()
        if e is not None:
            errors.append("case %r:\n  %s: %s" % (c, type(e).__name__, e))
    if errors:
        raise AssertionError("%d of %d cases failed:\n%s" % (len(errors), len(cases),
                                                            "\n".join(errors)))
    return [f.result() for f in futs]
