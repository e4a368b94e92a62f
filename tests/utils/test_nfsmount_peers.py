"""The NFS mount client against Debian's rpcbind and nfs-ganesha (its
MOUNT service and NFS registration) on a sandbox's loopback. The kernel
here has no NFS client: the record handed to mount(2) is read from the
traced call, whose ENODEV ends each run."""
import os

import pytest

import qvkit
from kit_nfs import NFS_MOUNT_TCP, NFS_MOUNT_VER3, Ganesha, mount_traced, record, sandbox, socket_of


@pytest.fixture(scope="module")
def server():
    qvkit.require_root()
    with sandbox(hostname="qvnfs", timeout=300) as sb:
        export = os.path.join(sb.dir, "export")
        os.makedirs(export)
        with open(os.path.join(export, "file"), "w") as f:
            f.write("exported\n")
        os.makedirs(sb.host_path("/var/mnt"))
        yield sb, Ganesha(sb, export), export


@pytest.mark.parametrize("opts,flags,timeo,kind", [
    ([], NFS_MOUNT_VER3, 7, "udp"),
    (["-o", "tcp"], NFS_MOUNT_VER3 | NFS_MOUNT_TCP, 70, "tcp"),
])
def test_record_carries_ganeshas_handle(server, opts, flags, timeo, kind):
    sb, g, export = server
    spec = "127.0.0.1:" + export
    r, calls = mount_traced(sb, opts + [spec, "/var/mnt"])
    assert (r.status, r.stdout) == (1, b""), r
    assert r.stderr == b"mount: Mounting %s on /var/mnt failed: No such device\n" % spec.encode()
    assert len(calls) == 1 and calls[0]["ret"] == -19
    rec = record(calls[0]["mem"]["4"])
    assert (rec["version"], rec["flags"], rec["timeo"]) == (4, flags, timeo)
    # The port ganesha registered for NFS version 3 with rpcbind.
    assert (rec["addr"], rec["port"], rec["hostname"]) == ("127.0.0.1", 2049, "127.0.0.1")
    assert rec["root"] == g.handle(export) and len(rec["root"]) > 0
    proto, port = socket_of(calls[0], rec["fd"])
    assert proto == kind and port < 1024


def test_unknown_export_is_refused_with_the_servers_reason(server):
    sb, g, export = server
    r = sb.run(["mount", "127.0.0.1:/qv/not/exported", "/var/mnt"])
    lines = r.stderr.splitlines()
    assert r.status == 1 and len(lines) == 3, r
    assert lines[0].startswith(b"mount: 127.0.0.1:/qv/not/exported failed, reason given by server: ")
    assert lines[1].startswith(b"mount: nfsmount failed")
    # The server is still there for the next client.
    assert g.handle(export)
