"""exec a program with an argv[0] of the caller's choice, optionally as
another user: execas.py [--uid N] [--gid N] PATH ARGV0 [ARG...]"""
import os
import sys

args = sys.argv[1:]
uid = gid = None
while args and args[0] in ("--uid", "--gid"):
    if args[0] == "--uid":
        uid = int(args[1])
    else:
        gid = int(args[1])
    args = args[2:]
if gid is not None:
    os.setgroups([])
    os.setgid(gid)
if uid is not None:
    os.setuid(uid)
os.execv(args[0], args[1:])
