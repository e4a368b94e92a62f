"""The NFS mount client against a portmapper and MOUNT service of our own
(peer_rpc.py) on the sandbox's loopback: the calls it makes, the record it
hands the kernel (read from the traced mount(2) call; this kernel has no
NFS client, so the call itself fails with ENODEV), replies matched by
transaction id and sender, retransmission, server and RPC errors, options,
mounthost, bg retries and the taking back of a granted export."""
import os
import threading
import time

import qvkit
from kit_nfs import (MOUNT, NFS_MOUNT_INTR, NFS_MOUNT_NOAC, NFS_MOUNT_NOCTO, NFS_MOUNT_NONLM,
                    NFS_MOUNT_POSIX, NFS_MOUNT_SOFT, NFS_MOUNT_TCP, NFS_MOUNT_VER3, Peer, maps,
                    mount_traced, mountd, pmap, sandbox, socket_of)
from kit_nfs import record

HANDLE3 = "43000001" + "ab" * 20          # 24 bytes
HANDLE2 = "".join("%02x" % i for i in range(32))
MS_MGC_VAL, MS_REMOUNT = 0xC0ED0000, 0x20
NODEV = b"mount: Mounting %s on /var/mnt failed: No such device\n"


def standard_peer(sb, mount_extra=None, pmap_extra=None, nfs_port=20490):
    return Peer(sb, [pmap(**(pmap_extra or {})), mountd(handle=HANDLE3, **(mount_extra or {}))],
                maps(nfs_port=nfs_port))


def prepare(sb):
    os.makedirs(sb.host_path("/var/mnt"), exist_ok=True)


def only_record(calls):
    assert len(calls) == 1, calls
    c = calls[0]
    assert bytes.fromhex(c["mem"]["2"]).split(b"\0")[0] == b"nfs"
    assert c["args"][3] & 0xFFFF0000 == MS_MGC_VAL
    return c, record(c["mem"]["4"])


def test_default_exchange_and_record():
    with sandbox(hostname="qvclient") as sb:
        prepare(sb)
        peer = standard_peer(sb)
        r, calls = mount_traced(sb, ["127.0.0.1:/srv/a", "/var/mnt"])
        assert (r.status, r.stdout, r.stderr) == (1, b"", NODEV % b"127.0.0.1:/srv/a"), r
        c, rec = only_record(calls)
        assert c["ret"] == -19
        assert (rec["version"], rec["flags"], rec["timeo"], rec["retrans"]) == (4, NFS_MOUNT_VER3, 7, 3)
        assert (rec["acregmin"], rec["acregmax"], rec["acdirmin"], rec["acdirmax"]) == (3, 60, 30, 60)
        assert (rec["rsize"], rec["wsize"], rec["namlen"], rec["bsize"]) == (0, 0, 255, 0)
        assert (rec["family"], rec["addr"], rec["port"], rec["hostname"]) == (2, "127.0.0.1", 20490,
                                                                             "127.0.0.1")
        assert rec["root"].hex() == HANDLE3 and rec["old_root"] == b"\0" * 32
        kind, port = socket_of(c, rec["fd"])
        assert kind == "udp" and 600 <= port < 1024

        got = [(x["service"], x["proto"], x["prog"], x["vers"], x["proc"]) for x in peer.calls()]
        assert got == [("pmap", "tcp", 100000, 2, 4),      # the whole map
                       ("mountd", "udp", MOUNT, 3, 1),     # MNT, highest usable version
                       ("pmap", "udp", 100000, 2, 3),      # GETPORT of NFS
                       ("mountd", "udp", MOUNT, 3, 3)]     # UMNT: the kernel mount failed
        mnt = peer.calls("mountd")
        assert [x["path"] for x in mnt] == ["/srv/a", "/srv/a"]
        cred = mnt[0]["cred"]
        assert mnt[0]["cred_flavor"] == 1
        assert (cred["host"], cred["uid"], cred["gid"]) == ("qvclient", 0, 0)
        assert abs(cred["stamp"] - time.time()) < 60


def test_long_host_is_cut_with_a_terminator():
    # A dotted address may be written with any number of leading zeros:
    # a host text longer than the record's 256 bytes still names 127.0.0.1.
    host = "0x" + "0" * 300 + "7f000001"
    with sandbox() as sb:
        prepare(sb)
        standard_peer(sb)
        r, calls = mount_traced(sb, [host + ":/srv/a", "/var/mnt"])
        assert r.stderr == NODEV % (host + ":/srv/a").encode(), r
        assert only_record(calls)[1]["hostname_bytes"] == host[:255].encode() + b"\0"


def test_tcp_and_flag_options():
    opts = "tcp,soft,intr,posix,nocto,noac,nolock,rsize=8192,wsize=4096,retrans=5,acregmax=90"
    with sandbox() as sb:
        prepare(sb)
        peer = standard_peer(sb)
        r, calls = mount_traced(sb, ["-o", opts, "127.0.0.1:/srv/t", "/var/mnt"])
        assert (r.status, r.stdout, r.stderr) == (1, b"", NODEV % b"127.0.0.1:/srv/t"), r
        c, rec = only_record(calls)
        assert rec["flags"] == (NFS_MOUNT_SOFT | NFS_MOUNT_INTR | NFS_MOUNT_POSIX | NFS_MOUNT_NOCTO |
                                NFS_MOUNT_NOAC | NFS_MOUNT_TCP | NFS_MOUNT_NONLM | NFS_MOUNT_VER3)
        assert (rec["timeo"], rec["retrans"], rec["rsize"], rec["wsize"], rec["acregmax"]) == (
            70, 5, 8192, 4096, 90)
        assert socket_of(c, rec["fd"])[0] == "tcp"
        got = [(x["service"], x["proto"], x["proc"]) for x in peer.calls()]
        assert got == [("pmap", "tcp", 4), ("mountd", "tcp", 1), ("pmap", "udp", 3),
                       ("mountd", "tcp", 3)]


def test_replies_count_only_from_the_server_with_the_call_id():
    # Before each real reply the peer sends one with another id and one
    # from another port, both of which would fail the mount if taken.
    for opts in ([], ["-o", "tcp"]):
        with sandbox() as sb:
            prepare(sb)
            peer = standard_peer(sb, mount_extra={"noise": True}, pmap_extra={"noise": True})
            r, calls = mount_traced(sb, opts + ["127.0.0.1:/srv/n", "/var/mnt"])
            assert r.stderr == NODEV % b"127.0.0.1:/srv/n", (opts, r)
            c, rec = only_record(calls)
            assert (rec["port"], rec["root"].hex()) == (20490, HANDLE3)
            assert [x["proc"] for x in peer.calls("mountd")] == [1, 3]


def test_lost_request_is_sent_again():
    with sandbox() as sb:
        prepare(sb)
        peer = standard_peer(sb, mount_extra={"drop": 1})
        t0 = time.monotonic()
        r, calls = mount_traced(sb, ["127.0.0.1:/srv/r", "/var/mnt"])
        assert r.stderr == NODEV % b"127.0.0.1:/srv/r", r
        assert time.monotonic() - t0 >= 3
        mnt = [x for x in peer.calls("mountd") if x["proc"] == 1]
        assert len(mnt) == 2 and mnt[0]["xid"] == mnt[1]["xid"]
        assert only_record(calls)[1]["root"].hex() == HANDLE3


def test_server_statuses_and_rpc_errors():
    # The first line tells what went wrong, the second repeats the reason
    # (never "Success"), then the mount call still follows.
    server = b"mount: 127.0.0.1:/srv/e failed, reason given by server: %s\n"
    cases = [
        ({"status": 13}, server % os.strerror(13).encode(), os.strerror(13).encode()),
        ({"status": 99}, server % b"unknown nfs status return value: 99",
         b"unknown nfs status return value: 99"),
        ({"rpc_error": "prog_mismatch"}, None,
         b"RPC: Program/version mismatch; low version = 1, high version = 1"),
        ({"rpc_error": "auth"}, None, b"RPC: Authentication error; why = Server rejected credential"),
        ({"rpc_error": "system"}, None, b"RPC: Remote system error"),
        ({"garble": True}, None, b"RPC: Can't decode result"),
        # MNT never answered: sent again every 3 s, given up after 20 s.
        ({"drop": 1000}, None, b"RPC: Timed out"),
    ]

    def one(case):
        extra, first, reason = case
        with sandbox() as sb:
            prepare(sb)
            peer = standard_peer(sb, mount_extra=extra)
            r, calls = mount_traced(sb, ["127.0.0.1:/srv/e", "/var/mnt"], timeout=60)
            assert r.status == 1, r
            assert r.stderr == ((first or b"mount: %s\n" % reason) +
                                b"mount: nfsmount failed: %s\n" % reason +
                                NODEV % b"127.0.0.1:/srv/e"), r
            # Nothing was granted, so nothing is taken back; the kernel gets
            # the option text, which is empty here.
            procs = [x["proc"] for x in peer.calls("mountd")]
            assert set(procs) == {1} and (len(procs) == 1) == ("drop" not in extra), procs
            assert calls[0]["mem"]["4"].startswith("00")

    qvkit.parallel(one, cases)


def test_file_handles_outside_the_protocol_fail_the_mount():
    # A MOUNT version 3 handle holds 1 to 64 bytes: an empty or longer one
    # fails the mount (and the server is told to forget it); the kernel
    # never gets a record with it.
    def one(case):
        handle, ok = case
        with sandbox() as sb:
            prepare(sb)
            peer = Peer(sb, [pmap(), mountd(handle=handle)], maps(nfs_port=20490))
            r, calls = mount_traced(sb, ["127.0.0.1:/srv/h", "/var/mnt"])
            assert r.status == 1, r
            if ok:
                assert r.stderr == NODEV % b"127.0.0.1:/srv/h", r
                assert only_record(calls)[1]["root"].hex() == handle
            else:
                assert r.stderr == (
                    b"mount: 127.0.0.1:/srv/h failed, server gave a file handle of %d bytes\n"
                    % (len(handle) // 2) + b"mount: nfsmount failed: %s\n" % os.strerror(71).encode() +
                    NODEV % b"127.0.0.1:/srv/h"), r
                assert calls[0]["mem"]["4"].startswith("00")
            assert [x["proc"] for x in peer.calls("mountd")] == [1, 3]

    qvkit.parallel(one, [("", False), ("ab" * 65, False), ("ab" * 1000, False), ("cd", True),
                         ("ef" * 64, True)])


def test_without_portmapper_version_1_at_port_635():
    with sandbox() as sb:
        prepare(sb)
        peer = Peer(sb, [mountd(port=635, protos=["udp"], handle=HANDLE2)])
        r, calls = mount_traced(sb, ["127.0.0.1:/srv/old", "/var/mnt"])
        assert r.stderr == NODEV % b"127.0.0.1:/srv/old", r
        c, rec = only_record(calls)
        # MOUNT version 1 gives a 32-byte handle, for NFS version 2.
        assert rec["flags"] & NFS_MOUNT_VER3 == 0
        assert rec["old_root"].hex() == HANDLE2 and rec["root"].hex() == HANDLE2
        assert rec["port"] == 2049
        assert [(x["proto"], x["vers"], x["proc"]) for x in peer.calls()] == [("udp", 1, 1),
                                                                             ("udp", 1, 3)]


def test_mounthost_by_address_and_by_name_starting_with_a_digit():
    hosts = b"127.0.0.1 localhost\n127.0.0.2 9mount.test\n"
    for mh in ("127.0.0.2", "9mount.test"):
        with sandbox(etc={"hosts": hosts}) as sb:
            prepare(sb)
            both = ["127.0.0.1", "127.0.0.2"]
            peer = Peer(sb, [pmap(addrs=both), mountd(handle=HANDLE3, addrs=both)],
                        maps(nfs_port=20490))
            r, calls = mount_traced(sb, ["-o", "mounthost=" + mh, "127.0.0.1:/srv/m", "/var/mnt"])
            assert r.stderr == NODEV % b"127.0.0.1:/srv/m", (mh, r)
            got = [(x["service"], x["local"], x["proc"]) for x in peer.calls()]
            # MOUNT at the mount host, the NFS port at the source's server.
            assert got == [("pmap", "127.0.0.2", 4), ("mountd", "127.0.0.2", 1),
                           ("pmap", "127.0.0.1", 3), ("mountd", "127.0.0.2", 3)], mh
            assert only_record(calls)[1]["addr"] == "127.0.0.1"
        with sandbox(etc={"hosts": hosts}) as sb:
            prepare(sb)
            r = sb.run(["mount", "-o", "mounthost=9nowhere.test", "127.0.0.1:/srv/m", "/var/mnt"])
            assert r.stderr.startswith(b"mount: 9nowhere.test: "), r


def test_option_errors_leave_the_text_as_it_was():
    cases = [
        ("soft,foo=1,timeo=5", b"unknown nfs mount parameter: foo=1\n", b"", os.strerror(22)),
        ("nofoo", b"unknown nfs mount option: nofoo\n", b"", os.strerror(22)),
        ("vers=4", b"", b"mount: NFSv4 not supported!\n", os.strerror(93)),
    ]
    with sandbox() as sb:
        prepare(sb)
        peer = standard_peer(sb)
        for opts, out, err, reason in cases:
            r, calls = mount_traced(sb, ["-o", opts, "127.0.0.1:/srv/o", "/var/mnt"])
            assert (r.status, r.stdout) == (1, out), r
            assert r.stderr == err + b"mount: nfsmount failed: %s\n" % reason.encode() + \
                NODEV % b"127.0.0.1:/srv/o", r
            # The kernel is handed the options exactly as given, never cut up.
            data = bytes.fromhex(calls[0]["mem"]["4"])
            assert data.startswith(opts.encode() + b"\0"), data[:40]
        assert peer.calls() == []


def test_remount_contacts_no_server_and_source_checks():
    with sandbox() as sb:
        prepare(sb)
        peer = standard_peer(sb)
        r, calls = mount_traced(sb, ["-o", "remount,soft", "127.0.0.1:/srv/a", "/var/mnt"])
        c, rec = only_record(calls)
        assert c["args"][3] & MS_REMOUNT
        assert (rec["version"], rec["flags"], rec["fd"], rec["port"], rec["timeo"]) == (
            4, NFS_MOUNT_SOFT, 0, 0, 7)
        assert peer.calls() == []

        r = sb.run(["mount", "127.0.0.1:/" + "x" * 1100, "/var/mnt"])
        assert r.stderr.startswith(b"mount: excessively long host:dir argument\n"
                                   b"mount: nfsmount failed: %s\n" % os.strerror(36).encode()), r
        r = sb.run(["mount", "-o", "a" * 1010, "127.0.0.1:/srv/a", "/var/mnt"])
        assert r.stderr.startswith(b"mount: excessively long option argument\n"
                                   b"mount: nfsmount failed: %s\n" % os.strerror(7).encode()), r
        # An unknown host: the resolver's reason, both times.
        r = sb.run(["mount", "nosuch.test:/srv/a", "/var/mnt"])
        lines = r.stderr.splitlines(True)
        assert r.status == 1 and len(lines) == 3 and lines[0].startswith(b"mount: nosuch.test: "), r
        reason = lines[0][len(b"mount: nosuch.test: "):]
        assert reason not in (b"Success\n", b"\n") and lines[1] == b"mount: nfsmount failed: " + reason
        assert peer.calls() == []
        r = sb.run(["mount", "127.0.0.1,127.0.0.2:/srv/w", "/var/mnt"])
        assert r.stderr.startswith(b"mount: warning: multiple hostnames not supported\n"
                                   + NODEV % b"127.0.0.1,127.0.0.2:/srv/w"), r
        assert [x["path"] for x in peer.calls("mountd")][:1] == ["/srv/w"]


def test_bg_gives_up_when_retry_is_over_and_waits_for_the_mount_point():
    with sandbox() as sb:
        prepare(sb)
        # Nothing listens: every pass is refused; retry=0 allows one pass.
        t0 = time.monotonic()
        r = sb.run(["mount", "-o", "bg,retry=0", "127.0.0.1:/srv/b", "/var/mnt"])
        assert time.monotonic() - t0 < 10
        assert r.stderr == (b"mount: nfsmount failed: Connection refused\n" +
                            NODEV % b"127.0.0.1:/srv/b"), r

        peer = standard_peer(sb)
        # The mount point appears a moment after the mount started.
        target = sb.host_path("/var/later")
        timer = threading.Timer(1.5, os.makedirs, [target])
        timer.start()
        try:
            r = sb.run(["mount", "-o", "bg,retry=1", "127.0.0.1:/srv/b", "/var/later"], timeout=60)
        finally:
            timer.cancel()
        assert r.stderr == (b"mount: 127.0.0.1:/srv/b: not ready yet, retrying for up to 1 minutes\n"
                            b"mount: Mounting 127.0.0.1:/srv/b on /var/later failed: "
                            b"No such device\n"), r
        assert [x["proc"] for x in peer.calls("mountd")] == [1, 3]
