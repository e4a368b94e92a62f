"""Running the executable under a chosen argv[0].

Under the emulator (binfmt_misc without argv[0] preservation) the program
sees the path of the file it was started from as argv[0], so there the
name is given by a link of that name instead; forms that no path can
give (a leading "-") cannot be run there."""
import os
import shutil
import tempfile

import pytest

import qvkit


def run_as(argv0, args, target=None, **kw):
    target = target or qvkit.BIN
    if qvkit.ARCH != "mips":
        return qvkit.run([target] + args, argv0=argv0, **kw)
    if argv0.startswith("-"):
        pytest.skip("argv[0] %r cannot be given under the emulator" % argv0)
    d = tempfile.mkdtemp(prefix="qvname-")
    try:
        os.chmod(d, 0o755)
        link = os.path.join(d, os.path.basename(argv0))
        os.symlink(target, link)
        return qvkit.run([link] + args, **kw)
    finally:
        shutil.rmtree(d)
