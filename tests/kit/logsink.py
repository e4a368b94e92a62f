"""Bind an AF_UNIX datagram socket at PATH and append every datagram to
OUT as a 4-byte big-endian length and the bytes; touch READY when bound."""
import os
import socket
import stat
import struct
import sys

path, out, ready = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    if stat.S_ISSOCK(os.lstat(path).st_mode):
        os.unlink(path)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o666)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
with open(out, "ab", buffering=0) as f:
    open(ready, "w").close()
    while True:
        d = s.recv(1 << 17)
        f.write(struct.pack("!I", len(d)) + d)
