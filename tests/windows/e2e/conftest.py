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
import signal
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
BASIC = fixtures.BASIC
KEY_ENVIRONMENT = fixtures.KEY_ENVIRONMENT
LOGIN_PAPER = fixtures.LOGIN_PAPER
LOGIN_BASIC = fixtures.LOGIN_BASIC
Session = fixtures.Session
sessions = fixtures.sessions
plugin_log = fixtures.plugin_log
PROXY = "velto_websocket_proxy.exe"


def windows_path(path):
    """A Linux path as Windows programs under Wine see it: the whole file system is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def linux_path(path):
    """The Linux path of a Windows path on drive Z:."""
    return path[2:].replace("\\", "/") if path[:2].upper() == "Z:" else path


class WineHost(fixtures.Host):
    """A host folder whose velto_host.exe runs under Wine."""

    def program(self, relative, *arguments):
        return [os.environ["KAVORY_WINE_RUN"], os.environ["KAVORY_WINE_PREFIX"],
                os.path.join(self.folder, relative + ".exe"), *arguments]

    def command(self, *arguments):
        return self.program("velto_host", "--dir", windows_path(self.folder), "--json", *arguments)

    def run(self, *commands, options=(), timeout=180, check=True):
        return super().run(*commands, options=options, timeout=timeout, check=check)

    def kill(self, process):
        """Kills this folder's velto_host.exe itself: the process started is wine-run, whose
        Windows program is another process."""
        program = os.path.join(self.folder, "velto_host.exe")
        for pid, path in wine_processes("velto_host.exe").items():
            if path == program:
                os.kill(pid, signal.SIGKILL)
        process.kill()
        process.communicate(timeout=30)


# The stream suite (tests/e2e/test_stream.py) runs on these names too.
Host = WineHost


def host_processes(host):
    """The pids of the velto_host.exe programs that Wine runs from this host folder."""
    program = os.path.join(host.folder, "velto_host.exe")
    return [pid for pid, path in wine_processes("velto_host.exe").items() if path == program]


def proxy_processes():
    """{pid: executable path} of every velto_websocket_proxy.exe that Wine runs."""
    return wine_processes(PROXY)


def wine_processes(name):
    """{pid: executable path} of every process that Wine runs of the program `name`. A Wine
    process's command line starts with its program as it was started: a Windows path, or one
    relative to its working directory (the plugin starts the proxy below the host's)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                program = f.read().split(b"\0", 1)[0].decode(errors="replace").strip('"')
            if not program.lower().endswith(name):
                continue
            if program[1:2] != ":":
                program = os.path.join(os.readlink(f"/proc/{entry}/cwd"), program.replace("\\", "/"))
        except OSError:
            continue
        found[int(entry)] = os.path.normpath(linux_path(program))
    return found


def kill_proxies(chosen, within=10):
    """The Linux suite's kill_proxies, for the proxies that Wine runs."""
    return fixtures.kill_proxies(chosen, proxy_processes, within)


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("KAVORY_BUILD_DIR")
    for variable in ("KAVORY_BUILD_DIR", "KAVORY_WINE_RUN", "KAVORY_WINE_PREFIX"):
        if not os.environ.get(variable):
            pytest.fail(f"{variable} is not set: run the suite through ctest in the Windows build")
    for needed in ("velto_host.exe", "Plugin/Kavory.dll", "Plugin/websocket_proxy/" + PROXY,
                   "Plugin/websocket_proxy/cert.pem"):
        needed = fixtures.TEST_HOST + "/" + needed
        if not os.path.exists(os.path.join(path, needed)):
            pytest.fail(f"{needed} is missing in {path}: build the targets velto_host_with_test_hooks, "
                        "Kavory_with_test_hooks and velto_websocket_proxy_with_test_hooks")
    return path


@pytest.fixture
def velto(build_dir, sim, tmp_path):
    return WineHost(build_dir, tmp_path / "host", sim)
