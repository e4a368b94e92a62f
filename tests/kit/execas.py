"""exec a program with an argv[0] of the caller's choice:
execas.py PATH ARGV0 [ARG...]"""
import os
import sys

os.execv(sys.argv[1], sys.argv[2:])
