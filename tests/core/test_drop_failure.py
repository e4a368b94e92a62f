"""A privilege drop that the system refuses ends the applet before it runs
with the ids it should have lost."""
import ctypes
import platform
import struct
import subprocess

import pytest

import qvkit

# seccomp filter: refuse the id-changing calls with EPERM (x86-64 numbers;
# the target build's calls reach the host as these through the emulator).
SETID_CALLS = (105, 106, 113, 114, 117, 119)  # setuid setgid setreuid setregid setresuid setresgid
AUDIT_ARCH_X86_64 = 0xC000003E


def _filter():
    ins = [(0x20, 0, 0, 4), (0x15, 1, 0, AUDIT_ARCH_X86_64), (0x06, 0, 0, 0x7FFF0000),
           (0x20, 0, 0, 0)]
    n = len(SETID_CALLS)
    for i, nr in enumerate(SETID_CALLS):
        ins.append((0x15, n - i, 0, nr))
    ins += [(0x06, 0, 0, 0x7FFF0000), (0x06, 0, 0, 0x00050000 | 1)]
    return b"".join(struct.pack("HBBI", *i) for i in ins), len(ins)


def _refuse_setid():
    libc = ctypes.CDLL(None, use_errno=True)
    code, count = _filter()
    buf = ctypes.create_string_buffer(code)
    prog = struct.pack("HxxxxxxQ", count, ctypes.addressof(buf))
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "no_new_privs")
    if libc.prctl(22, 2, ctypes.c_char_p(prog), 0, 0) != 0:  # PR_SET_SECCOMP, filter
        raise OSError(ctypes.get_errno(), "seccomp")


def run_refused(args):
    return subprocess.run(args, preexec_fn=_refuse_setid, capture_output=True, timeout=20,
                          env=qvkit.sanitizer_env({}))


@pytest.fixture(autouse=True)
def host_arch():
    if platform.machine() != "x86_64":
        pytest.skip("the filter is written for an x86-64 host")


def test_refused_drop_ends_the_applet():
    r = run_refused([qvkit.applet("cat"), "/proc/self/status"])
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"cat: setgid: Operation not permitted\n", 1)


def test_applet_that_keeps_ids_is_not_affected():
    r = run_refused([qvkit.applet("qorvane")])
    assert r.returncode == 0
    assert r.stdout.startswith(qvkit.VERSION + b"\n\nUsage: qorvane ")
