import os

import pytest

from machines import NativeMachine, WineMachine, new_prefix, stop_prefix

BUILDS = [b for b in os.environ.get("CARRYOVER_BUILDS", "native windows").split() if b]


@pytest.fixture(scope="session")
def wine_prefix():
    prefix = new_prefix()
    yield prefix
    stop_prefix(prefix)


@pytest.fixture(params=BUILDS)
def machine(request, tmp_path):
    if request.param == "native":
        return NativeMachine(tmp_path)
    return WineMachine(tmp_path, request.getfixturevalue("wine_prefix"))


@pytest.fixture
def native(machine):
    """The scenario's machine, when it is the stand-in: the test makes links and owners with the
    host's own calls, or changes the machine through the stand-in's hooks."""
    if machine.build != "native":
        pytest.skip("made with the host's own calls or the stand-in's hooks: native build only")
    return machine
