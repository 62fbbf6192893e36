"""A host that follows a thousand symbols (kavory_sim --symbols): every price through the stream,
and from REST on the basic plan within the URL bound and the one-request-per-window rule.

The stream case runs the real proxy and belongs to e2e_stream_tests_idle_wait_1 (under the proxy's resource
lock); the REST case to the folder-wide e2e_tests.
"""

import os
import subprocess
from urllib.parse import unquote

import pytest

from conftest import BASIC, LOGIN_BASIC, LOGIN_PAPER, PAID, Host
from simctl import Simulator
from test_stream import last_seq, own_proxies, price_requests, quick_idle, stream_host, wait_for  # noqa: F401

COUNT = 1000
SYMBOLS = ["SYN%04d" % i for i in range(COUNT)]
URL_BOUND = 4000  # KavoryDataClient::kMaxUrlLength
WINDOW_S = 0.333

LOCKED = bool(os.environ.get("KAVORY_E2E_PROXY_LOCKED"))


@pytest.fixture(scope="module")
def many_sim():
    sim = Simulator(keys=[":".join(PAID) + ":paid", ":".join(BASIC) + ":basic"], quote_interval_ms=0,
                    fill_delay_ms=0, cancel_delay_ms=0, extra_args=("--symbols", str(COUNT)),
                    stderr=subprocess.DEVNULL)
    sim.start()
    yield sim
    sim.stop()


@pytest.fixture
def many(build_dir, many_sim, tmp_path):
    many_sim.reset()
    return Host(build_dir, tmp_path / "host", many_sim)


def asked_symbols(entry):
    return unquote(entry["query"].split("symbols=", 1)[1]).split(",")


@pytest.mark.skipif(LOCKED, reason="runs in e2e_tests")
def test_basic_plan_refreshes_a_thousand_symbols_in_turn_within_the_url_bound(many):
    many.configure(paid=False)
    rounds = []
    for _ in range(3):  # each round takes about a second: several windows
        for start in range(0, COUNT, 100):
            rounds += ["asset " + s for s in SYMBOLS[start:start + 100]] + ["sleep 100"]
    run = many.run(LOGIN_BASIC, "subscribe " + ",".join(SYMBOLS), *rounds, "logout", timeout=300)
    assert run.result("subscribe")["subscribed"] == COUNT
    prices = run.results_of("asset")
    assert len(prices) == 3 * COUNT
    assert all(p["ok"] and p["price"] is not None and p["price"] > 0 for p in prices)

    stock_requests = price_requests(many.sim)
    many_symbol = [e for e in stock_requests if e["path"] == "/v2/stocks/quotes/latest"]
    assert many_symbol == stock_requests, "no symbol was asked for alone"
    for entry in many_symbol:
        assert len(many.sim.data_url + entry["path"] + "?" + entry["query"]) <= URL_BOUND
    for earlier, later in zip(many_symbol, many_symbol[1:]):
        assert later["time"] - earlier["time"] >= WINDOW_S
    # The parts come in turn, and together they are every symbol once.
    parts = []
    for entry in many_symbol:
        if asked_symbols(entry) in parts:
            break
        parts.append(asked_symbols(entry))
    assert len(parts) >= 2
    assert sorted(s for part in parts for s in part) == SYMBOLS
    for index, entry in enumerate(many_symbol):
        assert asked_symbols(entry) == parts[index % len(parts)], f"request {index} out of turn"
    assert len(many_symbol) >= 2 * len(parts)  # every part was refreshed again
    assert len(many.sim.request_log(path_prefix="/paper/v2/assets/")) == 0  # lot amounts from one list


@pytest.mark.skipif(not LOCKED, reason="runs as e2e_stream_tests, under the proxy's resource lock")
def test_a_thousand_symbols_stream_through_the_proxy_and_none_is_lost(many, own_proxies, quick_idle,  # noqa: F811
                                                                     sessions):  # noqa: F811
    many.configure(websocket=True)
    host = sessions(many)
    assert host(LOGIN_PAPER)["ok"]
    subscribed = host("subscribe " + ",".join(SYMBOLS))
    assert subscribed["ok"] and subscribed["subscribed"] == COUNT
    asked = [t for t in (e["text"] for e in many.sim.stream_log()) if '"subscribe"' in t]
    assert len(asked) == COUNT  # one Subscribe per symbol, each confirmed before the next

    since = last_seq(many.sim)
    asks = {s: round(1000 + i / 100, 2) for i, s in enumerate(SYMBOLS)}
    for symbol, ask in asks.items():
        many.sim.set_price(symbol, bid=ask - 0.05, ask=ask)  # each goes to the stream at once
    missing = dict(asks)
    for _ in range(50):
        for symbol in list(missing):
            if host("asset " + symbol)["price"] == pytest.approx(missing[symbol]):
                del missing[symbol]
        if not missing:
            break
    assert not missing, f"{len(missing)} symbols without their streamed price, e.g. {sorted(missing)[:5]}"
    # The only REST: the thousand seeds, asked for together at the first price read, a request
    # per URL-bound part.
    seeds = price_requests(many.sim, since)
    assert [e["path"] for e in seeds] == ["/v2/stocks/quotes/latest"] * len(seeds)
    assert sorted(s for e in seeds for s in asked_symbols(e)) == SYMBOLS
    assert len(seeds) <= 4


@pytest.mark.skipif(not LOCKED, reason="runs as e2e_stream_tests, under the proxy's resource lock")
def test_a_thousand_symbols_leave_at_logout_while_another_host_keeps_the_websocket(  # noqa: F811
        many, own_proxies, quick_idle, sessions, tmp_path):  # noqa: F811
    # One record per symbol, written at once, overran the request ring: a few hundred of the
    # thousand reached the brokerage, and the rest streamed on for the host that stayed.
    keeper = sessions(stream_host(Host(many.build_dir, tmp_path / "keeper", many.sim)))
    assert keeper(LOGIN_PAPER)["ok"] and keeper("asset " + SYMBOLS[0])["ok"]
    host = sessions(stream_host(many))
    assert host(LOGIN_PAPER)["ok"]
    assert host("subscribe " + ",".join(SYMBOLS))["subscribed"] == COUNT
    assert len(many.sim.stream_connections()[0]["quotes"]) == COUNT
    since = max((e["seq"] for e in many.sim.stream_log()), default=0)

    assert host("logout")["ok"]
    assert wait_for(lambda: many.sim.stream_connections()[0]["quotes"] == [SYMBOLS[0]], 10), \
        len(many.sim.stream_connections()[0]["quotes"])
    unsubscribes = [e["text"] for e in many.sim.stream_log(since=since) if '"unsubscribe"' in e["text"]]
    assert 1 <= len(unsubscribes) <= 20, len(unsubscribes)  # a few messages, not one per symbol
    many.sim.set_price(SYMBOLS[0], bid=99.0, ask=99.5)
    assert wait_for(lambda: keeper("asset " + SYMBOLS[0])["price"] == pytest.approx(99.5), 5)
