"""Fixtures of the Windows end-to-end tests: Kavory.dll on velto_host.exe under Wine, against
kavory_sim on loopback.

The simulator, its reset and the host folder are the Linux suite's (tests/e2e/conftest.py),
loaded from there; only the way velto_host runs differs. Every run goes through the build's
wine-run (cmake/toolchains/), in the build's own Wine prefix.

Environment, set by tests/windows/CMakeLists.txt for ctest:
    KAVORY_BUILD_DIR    the Windows build folder
    KAVORY_WINE_RUN     cmake/toolchains/wine-run
    KAVORY_WINE_PREFIX  the build's Wine prefix
"""

import importlib.util
import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

_spec = importlib.util.spec_from_file_location("kavory_e2e_fixtures", os.path.join(REPO, "tests", "e2e", "conftest.py"))
fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtures)

# The Linux suite's fixtures and names, shared as they are.
_simulator = fixtures._simulator
sim = fixtures.sim
Run = fixtures.Run
PAID = fixtures.PAID
LOGIN_PAPER = fixtures.LOGIN_PAPER


def windows_path(path):
    """A Linux path as Windows programs under Wine see it: the whole file system is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineHost(fixtures.Host):
    """A host folder whose velto_host.exe runs under Wine."""

    def run(self, *commands, options=(), timeout=180, check=True):
        env = dict(os.environ, **fixtures.KEY_ENVIRONMENT)
        completed = subprocess.run(
            [os.environ["KAVORY_WINE_RUN"], os.environ["KAVORY_WINE_PREFIX"],
             os.path.join(self.folder, "velto_host.exe"), "--dir", windows_path(self.folder), "--json",
             *options, *commands],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=env)
        run = Run(completed)
        if check:
            assert completed.returncode in (0, 1), f"velto_host.exe exited {completed.returncode}: {completed.stderr}"
        return run


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("KAVORY_BUILD_DIR")
    for variable in ("KAVORY_BUILD_DIR", "KAVORY_WINE_RUN", "KAVORY_WINE_PREFIX"):
        if not os.environ.get(variable):
            pytest.fail(f"{variable} is not set: run the suite through ctest in the Windows build")
    for needed in ("host/velto_host.exe", "host/Plugin/Kavory.dll"):
        if not os.path.exists(os.path.join(path, needed)):
            pytest.fail(f"{needed} is missing in {path}: build the targets velto_host and Kavory")
    return path


@pytest.fixture
def velto(build_dir, sim, tmp_path):
    return WineHost(build_dir, tmp_path / "host", sim)
