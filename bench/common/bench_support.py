"""What the Python benchmarks share: the build they measure, the machine's proxies (their
shared-memory names are the machine's, so a foreign one would be measured instead), processor
time of a process and the percentile of a set of samples."""

import math
import os
import signal
import sys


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


def kill_proxies_under(folder, proxy_processes):
    """Kills the proxies started from below folder: the benchmark's own."""
    for pid, exe in proxy_processes().items():
        if exe.startswith(folder):
            os.kill(pid, signal.SIGKILL)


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
