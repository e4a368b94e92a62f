"""Runs many programs one after another inside a sandbox and writes what
each left: runmany.py IN.json OUT.json (used by Sandbox.run_many)."""
import json
import subprocess
import sys

with open(sys.argv[1]) as f:
    specs = json.load(f)
out = []
for sp in specs:
    argv = [sp["argv0"]] + sp["args"][1:]
    p = subprocess.Popen(argv, executable=sp["args"][0], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=sp["env"],
                         cwd=sp["cwd"])
    timed_out = False
    try:
        o, e = p.communicate(bytes.fromhex(sp["stdin"]), timeout=sp["timeout"])
    except subprocess.TimeoutExpired:
        timed_out = True
        p.kill()
        o, e = p.communicate()
    out.append({"stdout": o.hex(), "stderr": e.hex(), "returncode": p.returncode,
                "timed_out": timed_out})
with open(sys.argv[2], "w") as f:
    json.dump(out, f)
