"""A failing check on a guest shows the end of what the guest's console
said (the guest itself lives on for the file's later checks)."""
import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.failed and "guest" in getattr(item, "funcargs", {}):
        g = item.funcargs["guest"]
        rep.sections.append(("guest console (end)",
                             bytes(g.console.all[-4000:]).decode(errors="replace")))
