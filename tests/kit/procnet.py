"""Fixture files in place of a program's /proc/net.

run(sb, files, args, **kw) runs args (as Sandbox.run does) with a folder
holding `files` ({name under /proc/net: bytes}, e.g. {"dev": ...,
"vlan/config": b""}) bound over that program's own /proc/PID/net, inside
the sandbox's private mount namespace. /proc/net is a link to
/proc/self/net, so the program sees the fixture there, while the rest of
/proc stays real (the sanitizers read /proc/self/maps). The files can be
read as the program runs; the folder stays mounted only for that process.

As a program: procnet.py DIR PATH ARGV0 [ARG...] binds DIR over its own
/proc/PID/net and execs PATH (exec keeps the process id).
"""
import os
import sys

KIT = os.path.dirname(os.path.abspath(__file__))


def run(sb, files, args, argv0=None, **kw):
    import qvkit
    d = os.path.join(sb.dir, qvkit.unique("procnet"))
    for name, data in files.items():
        p = os.path.join(d, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o755)
    path = qvkit._resolve(args[0])
    return sb.run([qvkit.PYTHON, os.path.join(KIT, "procnet.py"), d, path,
                   argv0 if argv0 is not None else args[0]] + list(args[1:]), **kw)


def main():
    sys.path.insert(0, KIT)
    from mounts import MS_BIND, mount
    d, path, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    mount(d, "/proc/%d/net" % os.getpid(), None, MS_BIND)
    os.execv(path, argv)


if __name__ == "__main__":
    main()
