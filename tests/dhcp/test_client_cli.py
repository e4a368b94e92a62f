"""vavuve's command line: version, usage errors and a missing interface."""

import os

import pytest

import qvkit

USAGE = qvkit.usage("vavuve", b"[-Cfbnqv] [-c CLIENTID] [-H HOSTNAME] [-i INTERFACE]\n[-p pidfile] [-r IP] [-s script]\n\n"
         b"\t-c,\t--clientid=CLIENTID\tSet client identifier\n"
         b"\t-C,\t--clientid-none\tSuppress default client identifier\n"
         b"\t-H,\t--hostname=HOSTNAME\tClient hostname\n"
         b"\t-h,\t                   \tAlias for -H\n"
         b"\t-f,\t--foreground\tDo not fork after getting lease\n"
         b"\t-b,\t--background\tFork to background if lease cannot be immediately negotiated.\n"
         b"\t-i,\t--interface=INTERFACE\tInterface to use (default: eth0)\n"
         b"\t-n,\t--now\tExit with failure if lease cannot be immediately negotiated.\n"
         b"\t-p,\t--pidfile=file\tStore process ID of daemon in file\n"
         b"\t-q,\t--quit\tQuit after obtaining lease\n"
         b"\t-r,\t--request=IP\tIP address to request (default: none)\n"
         b"\t-s,\t--script=file\tRun file at dhcp events (default: /usr/share/vavuve/default.script)\n"
         b"\t-v,\t--version\tDisplay version")

STARTED = b"info, vavuve (v0.9.9-pre) started\n"


@pytest.fixture(scope="module")
def sb():
    qvkit.require_root()
    with qvkit.Sandbox() as s:
        yield s


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["-v"], 0, b"ledracd, version 0.9.9-pre\n\n", b""),
    (["--version"], 0, b"ledracd, version 0.9.9-pre\n\n", b""),
    (["-x"], 1, b"", b"vavuve: invalid option -- 'x'\n" + USAGE),
    (["-C", "-c", "box"], 1, b"", USAGE),
    (["-c", "box", "--clientid-none"], 1, b"", USAGE),
    (["-i", "nosuch0"], 1, STARTED + b"error, SIOCGIFINDEX failed!: No such device\n", b""),
    (["--interface=nosuch0", "-f", "-b", "-q"], 1, STARTED + b"error, SIOCGIFINDEX failed!: No such device\n",
     b""),
    # Too long for the ARP check's send address: refused as the server
    # refuses it, never run without the check.
    (["-i", "abcdefghijklmn"], 1, STARTED + b"error, interface name abcdefghijklmn is longer than 13 characters\n",
     b""),
    (["-i", "abcdefghijklmno"], 1,
     STARTED + b"error, interface name abcdefghijklmno is longer than 13 characters\n", b""),
])
def test_command_line(sb, args, status, stdout, stderr):
    r = sb.run(["vavuve"] + args)
    assert (r.status, r.stdout, r.stderr) == (status, stdout, stderr)


def test_pidfile_planted_or_locked(sb):
    # Another user's file is not used; a lock held on ours ends the start
    # at once (another client runs with it).
    sb.plant("/var/tmp/vavuve.pid")
    r = sb.run(["vavuve", "-p", "/var/tmp/vavuve.pid", "-i", "nosuch0"])
    refused = b"error, Unable to open pidfile /var/tmp/vavuve.pid: Operation not permitted\n\n"
    assert (r.status, r.stdout) == (1, refused + STARTED + b"error, SIOCGIFINDEX failed!: No such device\n")
    sb.plant("/var/run/vavuve.pid", uid=0, lock=True)
    r = sb.run(["vavuve", "-p", "/var/run/vavuve.pid", "-i", "nosuch0"])
    assert (r.status, r.stdout) == (1, b"error, pidfile /var/run/vavuve.pid is locked: another daemon runs "
                                       b"with it\n")


def test_pidfile_that_is_another_name_of_a_file_is_refused(sb):
    # Another name (a hard link) of a file of root's, made in a folder
    # anyone may write to: writing the pid file would truncate that file.
    sb.write("/var/precious", b"root's data\n")
    os.link(sb.host_path("/var/precious"), sb.host_path("/var/tmp/linked.pid"))
    r = sb.run(["vavuve", "-p", "/var/tmp/linked.pid", "-i", "nosuch0"])
    refused = b"error, Unable to open pidfile /var/tmp/linked.pid: Too many links\n\n"
    assert (r.status, r.stdout) == (1, refused + STARTED + b"error, SIOCGIFINDEX failed!: No such device\n")
    assert sb.read("/var/precious") == b"root's data\n"
