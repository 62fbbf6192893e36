"""Fixtures of the package tests: the packages that scripts/package made, and kavory_sim.

Environment (scripts/test sets it):
    KAVORY_PACKAGE_DIR  the folder with the packages
    KAVORY_WINE_RUN     cmake/toolchains/wine-run, to run the 64-bit Windows package
    KAVORY_WINE_PREFIX  the Wine prefix to run it in
"""

import importlib.util
import os

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_spec = importlib.util.spec_from_file_location("kavory_e2e_fixtures", os.path.join(REPO, "tests", "e2e", "conftest.py"))
fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtures)

_simulator = fixtures._simulator
sim = fixtures.sim


@pytest.fixture(scope="session")
def package_dir():
    path = os.environ.get("KAVORY_PACKAGE_DIR")
    if not path or not os.path.isdir(path):
        pytest.fail("KAVORY_PACKAGE_DIR does not name the folder scripts/package wrote")
    return path
