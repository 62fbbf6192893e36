"""A host stopped while the stream pours in is lapped on the proxy's broadcast ring: once it goes
on, it reads only prices that the stream sent, says once what it lost, and streams again.

The proxy runs with a small broadcast ring (started here, before the host, with -s), so that a
burst of a few hundred messages goes round it many times while the host stands still.
"""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import LOGIN_PAPER, PAID, Host, host_processes, plugin_log
from simctl import Simulator
from test_stream import assert_streamed, own_proxies, quick_idle, stream_host, wait_for  # noqa: F401

pytestmark = pytest.mark.skipif(not os.environ.get("KAVORY_E2E_PROXY_LOCKED"),
                                reason="runs as e2e_stream_tests, under the proxy's resource lock")

SYMBOLS = ["SYN%04d" % i for i in range(40)]
RING_BYTES = 131072
PROXY_PROGRAM = os.path.join("Plugin", "websocket_proxy", "velto_websocket_proxy")


@pytest.fixture(scope="module")
def burst_sim():
    sim = Simulator(keys=[":".join(PAID) + ":paid"], quote_interval_ms=0, fill_delay_ms=0, cancel_delay_ms=0,
                    extra_args=("--symbols", str(len(SYMBOLS))), stderr=subprocess.DEVNULL)
    sim.start()
    yield sim
    sim.stop()


@pytest.fixture
def small_ring_proxy(build_dir, burst_sim, tmp_path, own_proxies):  # noqa: F811
    """The host folder, with a proxy of a small broadcast ring already serving it."""
    burst_sim.reset()
    host = stream_host(Host(build_dir, tmp_path / "host", burst_sim))
    # Without the quick shutdown: the proxy waits for its first client however long it takes.
    env = {k: v for k, v in os.environ.items() if k != "VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS"}
    # From its own folder, as the plugin starts it: its log goes to the host folder's Log/.
    proxy = subprocess.Popen(host.program(PROXY_PROGRAM, "-s", str(RING_BYTES)), env=env,
                             cwd=host.path("Plugin", "websocket_proxy"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # No pipes: under Wine, a wineserver started by this run would hold them open.
    status = host.program(PROXY_PROGRAM, "--status")
    assert wait_for(lambda: subprocess.run(status, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           timeout=30).returncode == 0, 20)
    yield host
    proxy.kill()
    proxy.wait()


def streamed_asks(sim):
    """Every ask the stream sent, per symbol."""
    asks = {}
    for entry in sim.stream_log():
        try:
            messages = json.loads(entry["text"])
        except ValueError:
            continue
        for m in messages if isinstance(messages, list) else [messages]:
            if isinstance(m, dict) and m.get("T") == "q":
                asks.setdefault(m["S"], set()).add(m["ap"])
    return asks


def test_a_host_stopped_during_a_burst_reads_only_prices_the_stream_sent(small_ring_proxy, sessions):
    velto = small_ring_proxy
    sim = velto.sim
    host = sessions(velto)
    assert host(LOGIN_PAPER)["ok"]
    assert host("subscribe " + ",".join(SYMBOLS))["subscribed"] == len(SYMBOLS)
    assert_streamed(host, sim, SYMBOLS[0])

    stopped = host_processes(velto)
    assert len(stopped) == 1
    os.kill(stopped[0], signal.SIGSTOP)
    try:
        for _ in range(6):  # about 1.5 MB of quotes: the ring goes round a dozen times
            sim.tick(count=50, symbols=SYMBOLS)
        time.sleep(0.5)  # the proxy has put the last of them on the ring
    finally:
        os.kill(stopped[0], signal.SIGCONT)

    asks = streamed_asks(sim)
    for _ in range(3):
        for symbol in SYMBOLS:
            read = host("asset " + symbol)
            assert read["ok"]
            # A price is one the stream sent, or the brokerage's current one if the plugin
            # asked REST while the stream started over.
            valid = asks.get(symbol, set()) | {sim.price(symbol)["quote"]["ap"]}
            assert any(read["price"] == pytest.approx(a) for a in valid), (symbol, read["price"])
    log = plugin_log(velto)
    assert "Broadcast queue lapped this client" in log

    # The stream starts over: a new price reaches the host through it.
    sim.set_price(SYMBOLS[0], bid=776.0, ask=777.77)
    assert wait_for(lambda: host("asset " + SYMBOLS[0])["price"] == pytest.approx(777.77), 10)
    assert_streamed(host, sim, SYMBOLS[0])
