"""dazere's signals and its export timer: SIGTERM ends it (status 0, pid
file removed), SIGUSR1 and auto_time export the table, `remaining no`
exports an empty one, SIGUSR2 re-executes it with the same arguments."""

import os
import signal
import time

import pytest

import qvkit
from kit_wire import DISCOVER, request
from kit_server import ServerRig, conf, exchange, lease

CFG = "max_leases 11"


def test_sigterm_ends_with_status_0_and_removes_pid_file():
    with ServerRig(conf(CFG), clients=0) as rig:
        rig.signal(signal.SIGTERM)
        assert rig.sb.wait_exit("dazere", timeout=10) == 0
        assert not rig.sb.exists("/var/run/dazere.pid")


def test_auto_time_export_never_at_startup():
    with ServerRig(conf(CFG, auto_time=3), start=False) as rig:
        rig.webd("fill", 0x5A)
        started = time.monotonic()
        rig.start()
        seg = rig.segment()
        if time.monotonic() - started < 2.5:
            assert seg == b"\x5a" * 16384
        _, ack = lease(rig.wire(), host=b"timer")
        # No signal: the timer exports within its period.
        qvkit.wait_until(lambda: [r[3] for r in rig.dump()] == [ack.msg.yiaddr], timeout=8,
                         what="timed export")
        seg = rig.segment()
        assert seg[120:] == b"\x5a" * (16384 - 120)


def test_remaining_no_exports_an_empty_table():
    with ServerRig(conf(CFG, "remaining no")) as rig:
        lease(rig.wire(), host=b"pc")
        rig.webd("fill", 0x5A)
        assert rig.export() == []
        seg = rig.segment()
        assert seg[:60] == bytes(60) and seg[60:] == b"\x5a" * (16384 - 60)


@pytest.mark.parametrize("argv", [["dazere", "/etc/dazere.conf"], ["qorvane", "dazere"]],
                         ids=["applet", "multi-call"])
def test_sigusr2_restarts_with_same_arguments(argv):
    with ServerRig(conf(CFG), start=False) as rig:
        h = rig.sb.spawn(argv)
        assert h.wait(30).status == 0
        rig.wait_listening()
        w = rig.wire()
        _, ack = lease(w, host=b"before")
        assert [r[1] for r in rig.export()] == ["before"]
        old = rig.inner_pid()
        old_host = rig.host_pid()
        rig.signal(signal.SIGUSR2)
        qvkit.wait_until(lambda: rig.sb.exists("/var/run/dazere.pid") and rig.sb.read("/var/run/dazere.pid")
                         not in (b"", b"%d\n" % old), timeout=20, what="new pid file")
        # The re-executed image's starter is the old process: it ends once
        # the detached daemon has written the pid file.
        qvkit.wait_until(lambda: rig.sb.pids("dazere") and old_host not in rig.sb.pids("dazere"),
                         timeout=20, what="the old process gone")
        rig.wait_listening()
        new_host = rig.host_pid()
        assert new_host != old_host
        # The re-executed image keeps its name and holds no second socket.
        with open("/proc/%d/comm" % new_host) as f:
            assert f.read() == "dazere\n"
        assert sorted(int(x) for x in os.listdir("/proc/%d/fd" % new_host)) == [0, 1, 2, 3, 4, 5]
        # Leases are gone with the old image; the table keeps the last export
        # until the new image exports.
        assert [r[1] for r in rig.dump()] == ["before"]
        assert rig.export() == []
        offers = exchange(w, request(DISCOVER, w.mac, xid=0x77))
        assert len(offers) == 1
        rig.signal(signal.SIGTERM)
        qvkit.wait_until(lambda: not rig.sb.pids("dazere"), timeout=10, what="dazere gone")
        assert not rig.sb.exists("/var/run/dazere.pid")
