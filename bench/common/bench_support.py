"""What the Python benchmarks share: the build they measure, the end-to-end tests' host fixtures
(Linux's, or the Windows ones under Wine) and the simulator set up as the benchmarks run it, the
machine's proxies (their shared-memory names are the machine's, so a foreign one would be measured
instead), processor time of a process and the percentile of a set of samples.

Importing it puts the tests' fixtures (tests/e2e) and the simulator (tools/kavory_sim) on the
path, where the benchmarks import them from."""

import contextlib
import importlib.util
import math
import os
import shutil
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for _folder in (("tests", "e2e"), ("tools", "kavory_sim")):
    if os.path.join(REPO, *_folder) not in sys.path:
        sys.path.insert(0, os.path.join(REPO, *_folder))

from simctl import Simulator  # noqa: E402


def build_dir():
    """The build named by KAVORY_BUILD_DIR; ends the benchmark when none is."""
    build = os.environ.get("KAVORY_BUILD_DIR")
    if not build:
        sys.exit("KAVORY_BUILD_DIR is not set")
    return build


def refuse_other_proxy(proxy_processes):
    """Ends the benchmark while a velto_websocket_proxy runs: the figures would be its."""
    if proxy_processes():
        sys.exit("another velto_websocket_proxy runs: the figures would be its")


def load_host_fixtures(windows, build, name="conftest"):
    """The end-to-end tests' host fixtures: Linux's, or the Windows ones under Wine, loaded by
    default under the name the stream suite imports them by."""
    if not windows:
        import conftest
        return conftest
    os.environ.setdefault("KAVORY_WINE_RUN", os.path.join(REPO, "cmake", "toolchains", "wine-run"))
    os.environ.setdefault("KAVORY_WINE_PREFIX", os.path.join(os.path.abspath(build), "wine-prefix"))
    spec = importlib.util.spec_from_file_location(name, os.path.join(REPO, "tests", "windows", "e2e", "conftest.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def start_simulator(fixtures, plans=("paid",), **options):
    """A started simulator that knows the tests' keys of `plans` ("paid", "basic"), sends a quote
    only when the benchmark tells it one, and fills and cancels at once; `options` override."""
    keys = {"paid": fixtures.PAID, "basic": fixtures.BASIC}
    settings = dict(quote_interval_ms=0, fill_delay_ms=0, cancel_delay_ms=0)
    settings.update(options)
    sim = Simulator(keys=[":".join(keys[plan]) + ":" + plan for plan in plans], **settings)
    sim.start()
    return sim


@contextlib.contextmanager
def bench_run(fixtures, prefix, plans=("paid",), **options):
    """What a benchmark's runs stand on: no other proxy on the machine, a work folder (named from
    `prefix`) and a started simulator (start_simulator's `plans` and `options`). On the way out the
    proxies started below the folder are killed, the simulator stops and the folder goes. Yields
    (work folder, simulator)."""
    refuse_other_proxy(fixtures.proxy_processes)
    work = tempfile.mkdtemp(prefix=prefix)
    sim = start_simulator(fixtures, plans, **options)
    try:
        yield work, sim
    finally:
        kill_proxies_under(work, fixtures)
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def proxy_under(folder, proxy_processes, timeout=10):
    """The pid of a proxy started from below folder, once one runs; None after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        found = [pid for pid, exe in proxy_processes().items() if exe.startswith(folder)]
        if found or time.monotonic() >= end:
            return found[0] if found else None
        time.sleep(0.1)


def kill_proxies_under(folder, fixtures):
    """Kills the proxies started from below folder, the benchmark's own, and waits until they are
    gone (the fixtures' kill step)."""
    fixtures.kill_proxies(lambda pid, exe: exe.startswith(folder))


def cpu_seconds(pid):
    """User and system processor seconds of a process so far, or None once it ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    """Nearest rank: the smallest sample that at least p percent of the samples do not exceed."""
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100 * len(ordered)))
    return ordered[min(rank, len(ordered)) - 1]
