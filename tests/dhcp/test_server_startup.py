"""dazere start-up: the lines it prints before detaching, its exit status
when the lease table, the interface or the socket cannot be used, the pid
file and the descriptors the detached daemon keeps."""

import os

import pytest

import qvkit
from kit_server import SERVER_IP, ServerRig, conf

STARTED = "info, dazere (v0.9.9-pre) started\n"
NOT_SANE_11 = "error, max_leases value (254) not sane, setting to 11 instead\n"


def setup_shm(kind):
    """How the stand-in leaves the segment before dazere starts."""
    return {
        "none": [],
        "small": [("create", "8192")],
        "foreign_owner": [("create", "16384", "65534")],
        "foreign_creator": [("create-as", "65534")],
        "good": [("create",)],
    }[kind]


FAILURES = [
    # name, config, shm, server address, args, status, stdout, stderr
    ("no segment", conf(), "none", True, [], 255, STARTED + NOT_SANE_11,
     "shmget: No such file or directory\n"),
    ("segment too small", conf(), "small", True, [], 255, STARTED + NOT_SANE_11, "shmget: Invalid argument\n"),
    ("segment owned by another user", conf(), "foreign_owner", True, [], 255, STARTED + NOT_SANE_11,
     "shmget: Operation not permitted\n"),
    ("segment made by another user", conf(), "foreign_creator", True, [], 255, STARTED + NOT_SANE_11,
     "shmget: Operation not permitted\n"),
    ("too many clients", conf("max_leases 273", start="198.18.10.1", end="198.18.11.254"), "good", True, [],
     255, STARTED + "two many clients\n", ""),
    ("no interface", conf(interface="eth9"), "good", True, [], 1,
     STARTED + NOT_SANE_11 + "error, SIOCGIFADDR failed, is the interface up and configured?: No such device\n",
     ""),
    ("interface without address", conf(), "good", False, [], 1,
     STARTED + NOT_SANE_11 +
     "error, SIOCGIFADDR failed, is the interface up and configured?: Cannot assign requested address\n", ""),
    ("interface name too long for the probe", conf(interface="abcdefghijklmn"), "good", True, [], 1,
     STARTED + NOT_SANE_11 + "error, interface name abcdefghijklmn is longer than 13 characters\n", ""),
    ("missing config file", conf(), "good", True, ["/etc/none.conf"], 1,
     "error, unable to open config file: /etc/none.conf\n" + STARTED +
     "error, max_leases value (254) not sane, setting to 100 instead\n"
     "error, SIOCGIFADDR failed, is the interface up and configured?: No such device\n", ""),
]


@pytest.mark.parametrize("name,cfg,shm,addr,args,status,out,err", FAILURES, ids=[c[0] for c in FAILURES])
def test_startup_failure(name, cfg, shm, addr, args, status, out, err):
    with ServerRig(cfg, clients=0, shm=False, start=False,
                   server_cidr=SERVER_IP + "/24" if addr else None) as rig:
        for step in setup_shm(shm):
            r = rig.webd(*step)
            assert r.status == 0, r
        r = rig.start(args=args, expect_running=False)
        assert (r.status, r.stdout.decode(), r.stderr.decode()) == (status, out, err)
        # It never detached: nothing of it is left running, no pid file stays.
        assert rig.sb.pids("dazere") == []
        assert not rig.sb.exists("/var/run/dazere.pid")


def test_startup_success_lines_pidfile_and_descriptors():
    cfg = conf("max_leases 254", "remaining maybe", start="198.18.10.110", end="198.18.10.100")
    with ServerRig(cfg, clients=0, start=False) as rig:
        # A longer old pid is not left behind the new one.
        rig.sb.write("/var/run/dazere.pid", b"1234567890\n")
        r = rig.start()
        assert r.stdout.decode() == ("error, Failure parsing line 6 of /etc/dazere.conf\n" + STARTED +
                                     NOT_SANE_11)
        assert r.stderr == b""
        pid = rig.host_pid()
        inner = rig.inner_pid()
        assert rig.sb.read("/var/run/dazere.pid") == b"%d\n" % inner
        # Descriptors: 0-2, the signal pair and the server socket; 0 is /dev/null.
        fds = sorted(int(f) for f in os.listdir("/proc/%d/fd" % pid))
        targets = [os.readlink("/proc/%d/fd/%d" % (pid, f)) for f in fds]
        assert fds == [0, 1, 2, 3, 4, 5], targets
        assert targets[0] == "/dev/null"
        assert all(t.startswith("socket:") for t in targets[3:]), targets


def test_pid_file_names_the_daemon_once_the_starter_has_ended():
    # What starts the server (a script, the web daemon) reads the pid file
    # as soon as the starter ends: it must name the daemon, not the starter
    # (the daemon is slowed down here in the write of its pid file).
    with ServerRig(conf("max_leases 11"), clients=0, start=False) as rig:
        h = rig.sb.spawn(["strace", "-D", "-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate",
                          "-e", "inject=ftruncate:delay_enter=1000000", qvkit.applet("dazere")])
        assert h.wait(30).status == 0
        written = rig.sb.read("/var/run/dazere.pid")
        with open("/proc/%d/status" % rig.host_pid()) as f:
            nspid = [l.split()[-1] for l in f if l.startswith("NSpid:")][0]
        assert written == b"%s\n" % nspid.encode()


def test_pidfile_symlink_is_refused():
    with ServerRig(conf("max_leases 11"), clients=0, start=False) as rig:
        os.symlink("/var/run/elsewhere", rig.sb.host_path("/var/run/dazere.pid"))
        r = rig.start()
        msg = "error, Unable to open pidfile /var/run/dazere.pid: Too many levels of symbolic links\n\n"
        assert r.stdout.decode() == msg + STARTED + msg
        assert not rig.sb.exists("/var/run/elsewhere")
        assert os.path.islink(rig.sb.host_path("/var/run/dazere.pid"))
        rig.signal(15)
        assert rig.sb.wait_exit("dazere") == 0


def test_closed_standard_descriptors_are_opened_on_dev_null():
    with ServerRig(conf("max_leases 11"), clients=0, start=False) as rig:
        h = rig.sb.spawn(["/bin/sh", "-c", "exec %s 0<&- 1>&- 2>&-" % qvkit.applet("dazere")])
        assert h.wait(30).status == 0
        rig.wait_listening()
        pid = rig.host_pid()
        for fd in (0, 1, 2):
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
            # Under qemu the emulator itself holds the executable open on the
            # lowest free descriptor.
            if qvkit.ARCH == "mips" and fd == 0 and target == os.path.realpath(qvkit.BIN):
                continue
            assert target == "/dev/null"
        assert sorted(int(f) for f in os.listdir("/proc/%d/fd" % pid)) == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("locked", [False, True])
def test_pidfile_of_another_user_is_refused(locked):
    with ServerRig(conf("max_leases 11", "pidfile /var/tmp/dazere.pid"), clients=0, start=False) as rig:
        # Made beforehand in a folder anyone may write to by another user,
        # who may hold a lock on it.
        rig.sb.plant("/var/tmp/dazere.pid", lock=locked)
        # Neither kept waiting for the other user's lock nor writing into
        # their file: the daemon goes on without it, and serves.
        r = rig.start()
        msg = "error, Unable to open pidfile /var/tmp/dazere.pid: Operation not permitted\n\n"
        assert r.stdout.decode() == msg + STARTED + msg
        assert rig.sb.read("/var/tmp/dazere.pid") == b""
        rig.signal(15)
        assert rig.sb.wait_exit("dazere") == 0


def test_pidfile_locked_by_a_running_daemon_ends_the_start():
    with ServerRig(conf("max_leases 11"), clients=0, start=False) as rig:
        rig.sb.plant("/var/run/dazere.pid", uid=0, lock=True)
        r = rig.start(expect_running=False)
        assert (r.status, r.stdout.decode(), r.stderr) == (
            1, "error, pidfile /var/run/dazere.pid is locked: another daemon runs with it\n", b"")
        # The other daemon's file stays as it was.
        assert rig.sb.exists("/var/run/dazere.pid")
        assert rig.sb.pids("dazere") == []
