"""Test kit: run the built executable under its applet names, in sandboxes
of fresh namespaces and on small network topologies.

Everything here runs real programs: the executable under test is the one
the build made (QV_BIN, its links in QV_LINKS), native or MIPS (the MIPS
static build runs through binfmt_misc and qemu, so nothing here changes).

Nothing a test does may reach the machine's own /etc, /var, /dev/console,
kernel log, clock, swap, processes or network: daemons run only inside a
Sandbox, and network daemons only inside a network namespace the test made.

The kit is written in chapters, one module each (tests/README.md follows
them); `import qvkit` gives all of their names under one:

- qvrun       runs and guards: the build under test, its texts, run()
- qvwait      waits: WAIT, wait_until, stays, Fifo, reading, parallel
- qvterm      terminals: Pty, Session, Screen
- qvsandbox   sandboxes: Sandbox, LogSink, images and loop devices
- qvnet       networks: Topology, Capture, in_netns, check_address
"""

import sys
import types

import qvrun
import qvwait
import qvterm
import qvsandbox
import qvnet

CHAPTERS = (qvrun, qvwait, qvterm, qvsandbox, qvnet)

for _chapter in CHAPTERS:
    for _name, _value in vars(_chapter).items():
        if _name.startswith("__"):
            continue
        if globals().get(_name, _value) is not _value:
            raise ImportError("qvkit: %s means two things (%s)" % (_name, _chapter.__name__))
        globals()[_name] = _value
del _chapter, _name, _value


class _Kit(types.ModuleType):
    """A name set here (qvkit.BUILD = ..., a test's monkeypatch) is set in
    every chapter that holds the same value too, so the code there sees
    it as it did when all of it was one module."""

    def __setattr__(self, name, value):
        old = self.__dict__.get(name, _Kit)
        for chapter in CHAPTERS:
            if old is not _Kit and vars(chapter).get(name, _Kit) is old:
                setattr(chapter, name, value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Kit
