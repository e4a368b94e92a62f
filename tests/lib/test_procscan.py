"""The library's /proc scan and name search over processes whose records
are known, in a sandbox of their own (its own PID namespace and passwd)."""
import qvkit

UNNAMED_UID = 4242421
LONG_NAME_UID = 4242422
PASSWD = b"root:x:0:0:root:/root:/bin/sh\nqvlongusername:x:%d:1::/:/bin/false\n" % LONG_NAME_UID


def scan():
    qvkit.require_root()
    with qvkit.Sandbox(etc={"passwd": PASSWD}) as sb:
        r = sb.run([qvkit.tool("procscan")], timeout=qvkit.WAIT)
    assert (r.status, r.stderr) == (0, b""), r
    lines = r.stdout.decode().split("\n")[:-1]
    self_pid, self_ppid, names = lines[0].split()[1:]
    rows, finds = {}, {}
    for line in lines[1:]:
        if line.startswith("find "):
            name, pids = line[5:].split(":", 1)
            finds[name] = pids
            continue
        pid, user, state, ppid, comm, cmd = line.split("|")
        rows[comm] = dict(pid=pid, user=user, state=state, ppid=ppid, cmd=cmd)
    return self_pid, self_ppid, names == "1", rows, finds, r.stdout


def test_known_processes():
    me, parent, names, rows, finds, text = scan()
    # A process that has just reported ready may not have reached its sleep.
    asleep = ("S  ", "R  ")

    init = rows["qvscaninit"]
    assert (init["pid"], init["ppid"]) == (me, parent), text
    # A static build without the C library's name service modules (the
    # target under the emulator) has no passwd lookups: numbers then.
    assert init["user"] == ("root" if names else "0")
    assert init["state"] in asleep

    longname = rows["qvlongname_abcd"]
    assert longname["ppid"] == me and longname["state"] in asleep, text

    assert rows["qvnouser"]["user"] == str(UNNAMED_UID)
    assert rows["qvlonguser"]["user"] == ("qvlongus" if names else str(LONG_NAME_UID))
    # A user id is never cut: cut, it would name another user.
    assert rows["qvwideuid"]["user"] == "3000000042"

    # Terminal controls from the process's own name never reach the caller.
    assert "qv [31mesc " in rows, text
    # A newline in the name neither hides the process nor cuts its record.
    assert rows["qvnl name"]["ppid"] == me, text

    assert rows["sh"]["cmd"] == "sh -c read x a [31mb c "

    # An empty command line (here a zombie's) gives no text.
    assert (rows["qvzombie"]["state"], rows["qvzombie"]["cmd"]) == ("Z  ", "(null)")

    assert finds == {"qvscaninit": " " + me, "qvlongname_abcdefgh": " " + longname["pid"],
                     "qvnosuchprocess": " -1"}
