"""Runs one program where nothing it does can leave the machine: a network
namespace of its own (loopback only), a private resolver configuration
(host names from /etc/hosts, then a name server at loopback where none
listens) and a private /var (no name-service cache daemon to ask). For
the fuzz targets and the tests that reach a resolver (the DHCP server's
configuration reader looks up any name that is no address). Output
passes straight through; the program's exit status is returned.

    python3 tests/kit/isolated.py PROGRAM [ARG...]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvkit  # noqa: E402

ETC = {
    "resolv.conf": b"nameserver 127.0.0.1\n",
    "nsswitch.conf": b"passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n",
}


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    with qvkit.Sandbox(etc=ETC, timeout=3600) as sb:
        return subprocess.call(sb.enter_prefix() + ["-w" + os.getcwd()] + argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
