"""Running the executable under a chosen argv[0] (the emulator of the
target build keeps the argv[0] it is given, so every form runs on both)."""
import qvkit


def run_as(argv0, args, target=None, **kw):
    return qvkit.run([target or qvkit.BIN] + args, argv0=argv0, **kw)
