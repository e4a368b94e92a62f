"""What the shipped executable is made of: no static constructors in the
product code (it starts on small boards and as process 1), no symbols it
exports, and the install tree."""
import os
import subprocess

import pytest

import qvkit


def _init_array_entries(path):
    out = subprocess.run(["readelf", "-W", "-S", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if " .init_array " in line:
            fields = line.split("]", 1)[1].split()
            # name type address offset size ...
            return int(fields[4], 16)
    return 0


def test_no_static_constructors():
    if qvkit.SANITIZE:
        pytest.skip("the sanitizers add their own constructors")
    size = _init_array_entries(qvkit.BIN)
    ptr = 4 if qvkit.ARCH == "mips" else 8
    # The C runtime's own frame_dummy entry is the only one allowed.
    assert size <= ptr, "%d bytes of .init_array: a global with a constructor crept in" % size


def test_product_symbols_are_hidden():
    # On the target every global symbol an executable leaves visible goes
    # into its dynamic symbol table (the router image's size, the loader's
    # work at each start). Only the placeholder entries stay visible, so
    # that one left over shows in the executable's symbols.
    with open(os.path.join(qvkit.BUILD, "qvcode_objects.txt")) as f:
        objects = f.read().split()
    visible = []
    for obj in objects:
        out = subprocess.run(["readelf", "-sW", obj], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            f = line.split()
            # Num: Value Size Type Bind Vis Ndx Name
            if len(f) == 8 and f[4] in ("GLOBAL", "WEAK") and f[6] != "UND" and f[5] != "HIDDEN":
                if not (os.path.basename(obj) == "placeholders.cpp.o" and f[4] == "WEAK"):
                    visible.append("%s: %s" % (os.path.basename(obj), f[7]))
    assert len(objects) > 50
    assert visible == []


def test_install_tree_has_the_executable_and_one_link_per_applet(tmp_path):
    env = dict(os.environ, DESTDIR=str(tmp_path))
    subprocess.run(["cmake", "--install", qvkit.BUILD], env=env, check=True, capture_output=True)
    exe = tmp_path / "bin" / "qorvane"
    assert exe.is_file() and not exe.is_symlink()
    links = {}
    for d in ("", "bin", "sbin", "usr/bin", "usr/sbin"):
        for p in (tmp_path / d).iterdir() if (tmp_path / d).is_dir() else []:
            if p.is_symlink():
                links[str(p.relative_to(tmp_path))] = os.readlink(p)
    # Every row but the executable's own, relative, each in its directory.
    assert len(links) == 38
    for rel, target in links.items():
        assert not target.startswith("/")
        assert os.path.samefile(tmp_path / rel, exe), rel
    for rel in ("linuxrc", "sbin/init", "usr/sbin/dazere", "sbin/vavuve", "bin/login", "usr/bin/["):
        assert rel in links


def test_install_manifest_lists_the_links(tmp_path):
    env = dict(os.environ, DESTDIR=str(tmp_path))
    subprocess.run(["cmake", "--install", qvkit.BUILD], env=env, check=True, capture_output=True)
    with open(os.path.join(qvkit.BUILD, "install_manifest.txt")) as f:
        listed = f.read().split("\n")
    # Paths in the tree, as CMake lists the executable: one per applet row.
    assert len(listed) == 39 and len(set(listed)) == 39, listed
    for rel in ("/bin/qorvane", "/linuxrc", "/sbin/init", "/usr/bin/[", "/usr/sbin/dazere"):
        assert rel in listed


@pytest.mark.parametrize("destdir,prefix", [(None, None), ("/", None), (None, "/"), ("//", "/./")])
def test_install_into_the_machines_root_is_refused(tmp_path, destdir, prefix):
    # Tried only where "/" is a scratch folder: were the refusal broken,
    # the links would land there, never over this machine's /bin/sh.
    qvkit.require_root()
    root = tmp_path / "root"
    (root / "work").mkdir(parents=True)
    (root / "qv-scratch-root").touch()
    env = {"PATH": "/usr/bin:/bin"}
    if destdir is not None:
        env["DESTDIR"] = destdir
    # Run from a folder other than "/", as a user would.
    args = (["/usr/bin/sh", "-c", 'cd /work && exec "$@"', "sh", "/usr/bin/cmake", "--install",
             qvkit.BUILD] + (["--prefix", prefix] if prefix else []))
    with qvkit.Sandbox(root=str(root)) as sb:
        assert sb.run(["/usr/bin/test", "-e", "/qv-scratch-root"]).status == 0
        r = sb.run(args, env=env, timeout=60)
    assert r.status != 0, r
    assert b"refusing to install into / of this machine" in r.stderr, r.stderr
    for made in ("bin", "sbin", "linuxrc", "usr/sbin"):
        assert not os.path.lexists(root / made), made
