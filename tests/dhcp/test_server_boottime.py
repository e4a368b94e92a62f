"""The lease table's expiry on the boot clock: dazere counts a lease's end
in seconds since boot, 32 bits without sign, so the wall clock (2038
included) never reaches it; the count a signed 32-bit second count ends
at, 2^31, lies within a lease taken half an hour before the boot clock
reaches it, and the lease is exported with its remaining time and
renewed all the same."""
from kit_wire import ACK, REQUEST, request
from kit_server import ServerRig, conf, exchange, lease

LIMIT = 1 << 31


def test_lease_whose_end_passes_2_to_the_31_seconds_since_boot():
    with open("/proc/uptime") as f:
        up = int(float(f.read().split()[0]))
    cfg = conf("option subnet 255.255.255.0", "option lease 3600")
    with ServerRig(cfg, boottime=LIMIT - 1800 - up) as rig:
        inner = int(float(rig.sb.run(["/bin/cat", "/proc/uptime"]).stdout.split()[0]))
        assert LIMIT - 1830 < inner < LIMIT - 1700, inner
        w = rig.wire()
        mac = "02:00:00:00:38:01"
        offer, ack = lease(w, mac, host=b"late")
        ip = ack.msg.yiaddr
        rows = [r for r in rig.export() if r[2] == mac]
        assert [(r[0], r[1], r[3]) for r in rows] == [(5, "late", ip)], rows
        assert 3500 <= rows[0][4] <= 3600, rows
        # The client renews from its address: the same lease, acknowledged.
        renew = request(REQUEST, mac, xid=0x3801, ciaddr=ip)
        got = exchange(w, renew)
        assert [(f.msg.type, f.msg.yiaddr) for f in got] == [(ACK, ip)], got
        rows = [r for r in rig.export() if r[2] == mac]
        assert len(rows) == 1 and 3500 <= rows[0][4] <= 3600, rows
