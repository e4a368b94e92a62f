"""The kit's mount-related options: a user namespace keeps the machine's
mounts and file systems out of reach, private tmpfs paths, the tracer."""
import os

import pytest

import qvkit

REMOUNT_RO = ("import ctypes,sys; l=ctypes.CDLL(None,use_errno=True); "
              "r=l.mount(None, sys.argv[1].encode(), None, ctypes.c_ulong(0x21), None); "
              "print(0 if r == 0 else ctypes.get_errno())")


def test_user_namespace_cannot_touch_the_machines_mounts():
    with qvkit.Sandbox(userns=True, tmpfs=["/run"]) as sb:
        # The machine's root: neither remounted nor unmounted.
        r = sb.run([qvkit.PYTHON, "-c", REMOUNT_RO, "/"])
        assert r.stdout.strip() in (b"1", b"22"), r   # EPERM or EINVAL
        r = sb.run(["/bin/umount", "/proc/sys"])
        assert r.status != 0
        # What the sandbox mounts itself is its own.
        os.makedirs(sb.host_path("/run/t"))
        r = sb.run(["/bin/mount", "-t", "tmpfs", "qvkit", "/run/t"])
        assert r.status == 0, r
        assert sb.run([qvkit.PYTHON, "-c", REMOUNT_RO, "/run/t"]).stdout.strip() == b"0"
        sb.write("/run/qvkit-private", b"x")
    assert not os.path.exists("/run/qvkit-private") and not os.path.exists("/run/t")


def test_trace_shows_call_memory_and_sockets():
    with qvkit.Sandbox() as sb:
        code = ("import ctypes, socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                "s.bind(('127.0.0.1', 0)); ctypes.CDLL(None).umount2(b'/qv/kit\\0binary', 0)")
        r, calls = sb.trace([qvkit.PYTHON, "-c", code], {"umount2": {0: 16}})
        assert r.status == 0, r
        (c,) = calls
        assert bytes.fromhex(c["mem"]["0"]) == b"/qv/kit\0binary\0\0"
        assert c["ret"] == -2
        assert ["udp", "127.0.0.1"] in [s[:2] for s in c["sockets"].values()]


def test_mount_tools_run_only_in_a_sandbox():
    for name in ("mount", "umount"):
        with pytest.raises(RuntimeError, match="outside a sandbox"):
            qvkit.run([name, "-a"])
