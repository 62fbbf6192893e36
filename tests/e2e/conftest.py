"""Fixtures of the end-to-end tests: the Kavory plugin on velto_host against kavory_sim.

Every test gets a fresh simulator state (one simulator per test session, reset before each
test) and a host folder of its own, copied from the build's host folder, whose Velto.ini points
every endpoint of the plugin at the simulator.

    def test_something(sim, velto):
        sim.set_price("AAPL", bid=100, ask=100.02)
        run = velto.run("login $KAVORY_E2E_KEY $KAVORY_E2E_SECRET Demo", "asset AAPL")
        assert run.result("asset")["price"] == 100.02

Fixtures:
    build_dir   the CMake build folder (environment variable KAVORY_BUILD_DIR, which
                tests/e2e/CMakeLists.txt sets for ctest)
    sim         the running kavory_sim (tools/kavory_sim/simctl.py's Simulator), reset, with
                no faults, prices moving only when a test ticks them, fills at once, and no
                request limit (a test that needs the brokerage's sets it:
                sim.configure(rate_limit=200))
    velto       a Host: a host folder for this test and the means to run velto_host in it
    sessions    starts interactive velto_host processes (Session) and ends them after the test
    PAID, BASIC the (key id, secret) of an account on the paid and on the basic data plan

The keys reach velto_host through the environment ($KAVORY_E2E_KEY and $KAVORY_E2E_SECRET for
the paid key, $KAVORY_E2E_BASIC_KEY and $KAVORY_E2E_BASIC_SECRET for the basic one), so no secret
appears on a command line.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools", "kavory_sim"))

from simctl import Simulator  # noqa: E402

# Each test session uses keys of its own: the throttler's budget is shared by every process on
# the machine that uses the same key id.
_SESSION = str(os.getpid())
PAID = ("E2EPAID" + _SESSION, "paid-secret-" + _SESSION)
BASIC = ("E2EBASIC" + _SESSION, "basic-secret-" + _SESSION)

KEY_ENVIRONMENT = {
    "KAVORY_E2E_KEY": PAID[0],
    "KAVORY_E2E_SECRET": PAID[1],
    "KAVORY_E2E_BASIC_KEY": BASIC[0],
    "KAVORY_E2E_BASIC_SECRET": BASIC[1],
}

# The build's host folder whose plugin, host and proxy have their test hooks (the top
# CMakeLists.txt says which): the tests set them through the environment and commands.
TEST_HOST = "test-host"

LOGIN_PAPER = "login $KAVORY_E2E_KEY $KAVORY_E2E_SECRET Demo"
LOGIN_LIVE = "login $KAVORY_E2E_KEY $KAVORY_E2E_SECRET Real"
LOGIN_BASIC = "login $KAVORY_E2E_BASIC_KEY $KAVORY_E2E_BASIC_SECRET Demo"


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("KAVORY_BUILD_DIR")
    if not path:
        pytest.fail("KAVORY_BUILD_DIR is not set: run the suite through ctest, or set it to the "
                    "CMake build folder")
    for needed in (TEST_HOST + "/velto_host", TEST_HOST + "/Plugin/Kavory.so"):
        if not os.path.exists(os.path.join(path, needed)):
            pytest.fail(f"{needed} is missing in {path}: build the targets velto_host_with_test_hooks "
                        "and Kavory_with_test_hooks")
    return path


@pytest.fixture(scope="session")
def _simulator():
    sim = Simulator(keys=[":".join(PAID) + ":paid", ":".join(BASIC) + ":basic"],
                    quote_interval_ms=0, fill_delay_ms=0, cancel_delay_ms=0, stderr=subprocess.DEVNULL)
    sim.start()
    yield sim
    sim.stop()


@pytest.fixture
def sim(_simulator):
    """The simulator, back at its start state: no orders, no faults, empty logs."""
    _simulator.reset()
    return _simulator


class Run:
    """What one velto_host run printed: its JSON lines split into results and messages."""

    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stderr = completed.stderr
        self.lines = [json.loads(line) for line in completed.stdout.splitlines() if line.strip()]
        self.results = [o for o in self.lines if o.get("cmd") != "message"]
        self.messages = [o["text"] for o in self.lines if o.get("cmd") == "message"]

    def results_of(self, cmd):
        return [o for o in self.results if o["cmd"] == cmd]

    def result(self, cmd, index=-1):
        """The result of the command word `cmd` (the last one by default)."""
        found = self.results_of(cmd)
        assert found, f"no {cmd} result in {self.lines}"
        return found[index]

    def messages_before(self, cmd, index=-1):
        """The plugin's messages shown while the given command ran."""
        target = self.results_of(cmd)[index]
        shown = []
        for o in self.lines:
            if o is target:
                return shown
            if o.get("cmd") == "message":
                shown.append(o["text"])
            else:
                shown = []
        raise AssertionError(f"{cmd} not found")


class Host:
    """A host folder for one test and velto_host runs in it."""

    def __init__(self, build_dir, folder, sim):
        self.build_dir = build_dir
        self.folder = str(folder)
        self.sim = sim
        shutil.copytree(os.path.join(build_dir, TEST_HOST), self.folder, dirs_exist_ok=True)
        self.configure()

    def configure(self, paid=True, websocket=False, log_level=0, log_type=1, **more):
        """Writes Velto.ini. The stream stays off unless asked for. `more` adds keys as they are
        (e.g. KavoryFractionalLotAmount=0.5)."""
        lines = [
            f"KavoryPaidDataPlan = {1 if paid else 0}",
            f"KavoryUseWebsocket = {1 if websocket else 0}",
            f"KavoryLogLevel = {log_level}",
            f"KavoryLogType = {log_type}",
            f"KavoryLiveUrl = {self.sim.live_url}",
            f"KavoryPaperUrl = {self.sim.paper_url}",
            f"KavoryDataUrl = {self.sim.data_url}",
            f"KavoryStreamUrl = {self.sim.url.replace('http', 'ws', 1)}",
        ] + [f"{key} = {value}" for key, value in more.items()]
        with open(os.path.join(self.folder, "Velto.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def program(self, relative, *arguments):
        """The command line of a program of this folder (no extension: the system's own)."""
        return [os.path.join(self.folder, relative), *arguments]

    def command(self, *arguments):
        """The command line of velto_host --json in this folder, with `arguments` after it."""
        return self.program("velto_host", "--dir", self.folder, "--json", *arguments)

    def start(self, *commands, env=None):
        """Starts velto_host --json with `commands` and returns its Popen (standard output a pipe);
        `env` adds environment variables."""
        return subprocess.Popen(self.command(*commands), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, **KEY_ENVIRONMENT, **(env or {})))

    def kill(self, process):
        """Kills a velto_host that start() or Session started, at once (SIGKILL), and reaps it."""
        process.kill()
        process.communicate(timeout=30)

    def interrupt(self, process, within=5):
        """Presses Ctrl-C on a velto_host that start() started; asserts that it ended within `within`
        seconds with 130 and returns its output."""
        process.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        output, _ = process.communicate(timeout=within + 15)
        assert time.monotonic() - interrupted < within, "the wait went on after the abort"
        assert process.returncode == 130
        return output

    def run(self, *commands, options=(), timeout=120, check=True):
        """Runs velto_host --json with one command per argument; returns a Run. `options` go to
        velto_host before the commands (e.g. ("--timeout", "1")). With `check`, a run that exits
        with 2 or more (usage error, plugin not loadable) fails the test."""
        env = dict(os.environ, **KEY_ENVIRONMENT)
        completed = subprocess.run(
            self.command(*options, *commands),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=env)
        run = Run(completed)
        if check:
            assert completed.returncode in (0, 1), f"velto_host exited {completed.returncode}: {completed.stderr}"
        assert "from another thread than the host's" not in completed.stderr, completed.stderr
        return run


@pytest.fixture
def velto(build_dir, sim, tmp_path):
    return Host(build_dir, tmp_path / "host", sim)


class Session:
    """An interactive velto_host: one command at a time, so that a test can act on the
    simulator between two calls of the plugin."""

    def __init__(self, host, env=None):
        self.host = host
        self.process = subprocess.Popen(
            host.command("-"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1, env=dict(os.environ, **KEY_ENVIRONMENT, **(env or {})))
        self.messages = []
        self.read_until("open")

    def read_until(self, word):
        while True:
            line = self.process.stdout.readline()
            assert line, f"velto_host ended before its {word} result"
            if not line.strip().startswith("{"):
                continue
            record = json.loads(line)
            if record.get("cmd") == "message":
                self.messages.append(record["text"])
            elif record.get("cmd") == word:
                return record

    def __call__(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.read_until(command.split()[0].lower())

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:  # a host that hangs fails its test, not the next ones
                self.process.kill()
                raise


@pytest.fixture
def sessions():
    started = []

    def start(host, env=None):
        started.append(Session(host, env))
        return started[-1]

    yield start
    for s in started:
        s.close()


def plugin_log(host):
    """Every line the plugin logged in the host folder's Log/."""
    logs = sorted(f for f in os.listdir(host.path("Log")) if f.startswith("Kavory_"))
    return "".join(open(host.path("Log", f), errors="replace").read() for f in logs)


PROXY = "velto_websocket_proxy"


def host_processes(host):
    """The pids of the velto_host programs running from this host folder."""
    program = host.path("velto_host")
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == program:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def proxy_processes():
    """{pid: executable path} of every running velto_websocket_proxy."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if os.path.basename(exe).removesuffix(" (deleted)") == PROXY:
            found[int(entry)] = exe
    return found


def kill_proxies(chosen, processes=proxy_processes, within=10):
    """Kills every running proxy for which chosen(pid, exe) holds, at once (SIGKILL), and waits
    until none of them runs any more; returns their pids. `processes` finds the proxies (the
    Windows suite's finds those that Wine runs)."""
    doomed = {pid for pid, exe in processes().items() if chosen(pid, exe)}
    for pid in doomed:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    end = time.monotonic() + within
    while doomed & set(processes()) and time.monotonic() < end:
        time.sleep(0.05)
    left = doomed & set(processes())
    assert not left, f"proxies {sorted(left)} still run {within} s after they were killed"
    return doomed
