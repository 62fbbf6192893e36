"""A wall clock stepped an hour forward and back while a host trades and streams: velto_host,
the plugin and the proxy it starts run under libfaketime, with the monotonic clock left real and
the wall clock's offset read from a file that the test rewrites during the run. Order waits,
pacing and heartbeats measure on the monotonic clock, so the step changes nothing the trader
sees: no order wait ends early or runs on, nobody is dropped, the stream stays connected.

    KAVORY_E2E_PROXY_LOCKED=1 KAVORY_BUILD_DIR=build /usr/bin/python3 -m pytest -q tests/e2e/test_wall_clock_step.py
"""

import glob
import os
import re
import threading
import time
from datetime import datetime

import pytest

from conftest import LOGIN_PAPER, PAID
from test_order_account import Holdings, report, step
from test_stream import assert_streamed, own_proxies, quick_idle, stream_host, wait_for  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(not os.environ.get("KAVORY_E2E_PROXY_LOCKED"),
                                reason="runs as e2e_wall_clock_step_tests, under the proxy's resource lock")

HOUR = 3600
BID, ASK = 100.00, 100.02


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    if not found:
        pytest.fail("libfaketime is missing: scripts/install-deps installs it")
    return found[0]


class WallClock:
    """The wall clock of the processes started with `env`: real at first, then offset by
    step(); the monotonic clock is never touched."""

    def __init__(self, folder):
        self.path = os.path.join(str(folder), "faketime")
        self.offset = 0
        self._write()
        self.env = {
            "LD_PRELOAD": faketime_library(),
            "FAKETIME_TIMESTAMP_FILE": self.path,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        }

    def _write(self):
        # Written whole and renamed, so that a reading process never sees half a line.
        with open(self.path + ".new", "w") as f:
            f.write(f"{self.offset:+d}\n")
        os.replace(self.path + ".new", self.path)

    def step(self, seconds):
        self.offset += seconds
        self._write()

    def step_after(self, delay, seconds):
        """Steps the clock `delay` seconds from now, while the host is busy."""
        timer = threading.Timer(delay, self.step, (seconds,))
        timer.start()
        return timer


def log_times(host):
    """The wall times (seconds since 1970, local) of the plugin's log lines, in order."""
    times = []
    for name in sorted(os.listdir(host.path("Log"))):
        if name.startswith("Kavory_"):
            for line in open(host.path("Log", name), errors="replace"):
                m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", line)
                if m:
                    times.append(datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").timestamp())
    return times


def assert_stepped(host, *steps):
    """The plugin's own log shows each step, in order: its clock really moved."""
    times = log_times(host)
    jumps = [b - a for a, b in zip(times, times[1:]) if abs(b - a) > HOUR / 2]
    assert [round(j / HOUR) for j in jumps] == [round(s / HOUR) for s in steps], jumps


@pytest.fixture
def aapl(sim):
    sim.set_price("AAPL", bid=BID, ask=ASK)
    return sim


def test_order_waits_neither_end_early_nor_run_on_when_the_wall_clock_steps(aapl, velto, sessions, tmp_path):
    clock = WallClock(tmp_path)
    velto.configure(log_level=4, log_type=255)
    host = sessions(velto, clock.env)
    assert step(host, LOGIN_PAPER)["ok"], host.messages

    # An hour forward while the buy waits for its fill: the wait goes on until the fill.
    aapl.configure(fill_delay_ms=3000)
    stepper = clock.step_after(1, HOUR)
    started = time.monotonic()
    buy = step(host, "buy AAPL 5")
    stepper.join()
    assert buy["ok"] and buy["fill"] == 5, report(aapl, buy)
    assert time.monotonic() - started >= 2.5, "the order wait ended at the step, before the fill"

    # Two hours back while an order that cannot fill waits out its time limit: it ends after
    # its 30 s, not 30 s plus the two hours.
    assert step(host, "time")["market"] == "open"
    aapl.set_market("closed")
    stepper = clock.step_after(2, -2 * HOUR)
    started = time.monotonic()
    second = step(host, "buy AAPL 3")
    stepper.join()
    waited = time.monotonic() - started
    aapl.set_market("open")
    held = Holdings(aapl)
    why = report(aapl, buy, second) + f"\nwaited {waited:.1f} s"
    assert not second["ok"] and 29 <= waited < 60, why
    assert held.held() == 5 and held.live == [], why
    assert_stepped(velto, HOUR, -2 * HOUR)


# The proxy and the plugin's proxy link still time their heartbeats on the wall clock: the proxy
# drops the host ("Client N heartbeat lost") at the first step. Strict, so that the mark goes the
# day both measure on the monotonic clock.
def test_the_stream_stays_connected_while_the_wall_clock_steps(aapl, velto, own_proxies, quick_idle, sessions,  # noqa: F811
                                                              tmp_path):
    clock = WallClock(tmp_path)
    host = sessions(stream_host(velto), clock.env)
    assert host(LOGIN_PAPER)["ok"]
    assert_streamed(host, aapl, "AAPL")
    for seconds, ask in ((HOUR, 101.0), (-2 * HOUR, 102.0), (HOUR, 103.0)):
        clock.step(seconds)
        time.sleep(2)  # past the heartbeats' silence limits, had they measured on the wall clock
        aapl.set_price("AAPL", bid=ask - 0.1, ask=ask)
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(ask), 5), host.messages
        assert_streamed(host, aapl, "AAPL")
        status = host("status")["status"]
        assert " stream=authenticated " in status and "AAPL stream" in status, status
    assert not [m for m in host.messages if "websocket" in m.lower() or "proxy" in m.lower()], host.messages
    assert len(own_proxies()) == 1
    assert_stepped(velto, HOUR, -2 * HOUR, HOUR)
