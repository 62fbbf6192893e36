"""Fixtures for the simulator's tests: its modules on the path, and a running simulator."""

import os
import sys

import pytest

SIM_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                       "tools", "kavory_sim"))
sys.path.insert(0, SIM_DIR)

from simctl import Simulator  # noqa: E402

BASIC = "BASICKEY:BASICSECRET:basic"
PAID = "PAIDKEY:PAIDSECRET:paid"


@pytest.fixture(scope="module")
def sim_process():
    """One simulator per test module: ticker off, so prices move only when a test says so."""
    with Simulator(keys=[PAID, BASIC], quote_interval_ms=0, fill_delay_ms=0,
                   cancel_delay_ms=0, auth_timeout_ms=3000) as sim:
        yield sim


@pytest.fixture
def sim(sim_process):
    sim_process.reset()
    yield sim_process
