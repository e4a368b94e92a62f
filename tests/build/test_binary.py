"""What the shipped executable is made of: no static constructors in the
product code (it starts on small boards and as process 1)."""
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
