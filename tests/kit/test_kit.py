"""The kit itself: sandboxes are isolated and report what ended in them."""
import os

import qvkit


def test_sandbox_isolates_etc_var_and_reaps_orphans():
    qvkit.require_root()
    with qvkit.Sandbox(etc={"qvkit-fixture": b"x\n"}, hostname="kitbox") as sb:
        r = sb.run(["/bin/sh", "-c", "cat /etc/qvkit-fixture; hostname; echo $$; (exit 7) & wait; (sleep 0.1; exit 5) &"])
        assert r.stdout.splitlines()[:2] == [b"x", b"kitbox"]
        assert sb.wait_exit("sh", timeout=5) in (0, 5, 7)
        qvkit.wait_until(lambda: any(st == 5 for _, _, st in sb.exits()), what="orphan exit")
        assert not sb.exists("/var/log")
    assert not os.path.exists("/etc/qvkit-fixture")


def test_topology_hosts_reach_each_other():
    qvkit.require_root()
    with qvkit.Topology() as t:
        a = t.host("a", "198.18.200.1/24")
        t.host("b", "198.18.200.2/24")
        r = t.exec(a, ["ping", "-c", "1", "-W", "2", "198.18.200.2"])
        assert r.returncode == 0, r
