"""The build a benchmark measures: the kit's variables name it, and the
kit (with the test helpers a benchmark asks for) is on the import path."""
import os
import sys

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def use_build(build=None, helpers=()):
    """build: a build folder, else $QV_BUILD, else the tree's build/default
    (so bench/run, started from this folder, finds it too). Returns its
    absolute path."""
    build = os.path.abspath(build or os.environ.get("QV_BUILD") or
                            os.path.join(SRC, "build", "default"))
    os.environ.update(QV_BIN=os.path.join(build, "qorvane"), QV_LINKS=os.path.join(build, "links"),
                      QV_TOOLS=os.path.join(build, "tools"), QV_BUILD=build, QV_SRC=SRC)
    sys.path[:0] = [os.path.join(SRC, "tests", d) for d in ("kit",) + tuple(helpers)]
    return build
