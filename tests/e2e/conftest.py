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
