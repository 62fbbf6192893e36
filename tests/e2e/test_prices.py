"""Asset prices over REST: lot amounts, price types, and the basic plan's request window."""

import time

import pytest

from conftest import LOGIN_BASIC, LOGIN_PAPER

SYMBOLS = ["AAPL", "MSFT", "SPY", "QQQ", "NVDA"]


def quote_requests(sim):
    return [e for e in sim.request_log(path_prefix="/v2/stocks/quotes/latest")]


def test_asset_gives_ask_spread_and_lot_amount(sim, velto):
    velto.configure(KavoryFractionalLotAmount=0.5)
    sim.set_price("AAPL", bid=100.00, ask=100.05)
    sim.set_price("IBM", bid=150.00, ask=150.10)
    run = velto.run(LOGIN_PAPER, "asset AAPL", "asset IBM")
    aapl, ibm = run.result("asset", 0), run.result("asset", 1)
    assert aapl["price"] == pytest.approx(100.05) and aapl["spread"] == pytest.approx(0.05)
    assert aapl["lotAmount"] == 0.5  # fractionable
    assert ibm["lotAmount"] == 1.0
    assert run.messages_before("asset", 0) == ["Subscribe AAPL"]


def test_trade_price_type_reads_the_last_trade(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.10, last=100.07)
    run = velto.run(LOGIN_PAPER, "command SET_PRICETYPE 2", "asset AAPL")
    assert run.result("asset")["price"] == pytest.approx(100.07)
    assert sim.request_log(path_prefix="/v2/stocks/trades/latest")


def test_paid_plan_asks_on_every_poll(sim, velto):
    run = velto.run(LOGIN_PAPER, *[f"asset {s}" for s in SYMBOLS] * 2)
    assert all(r["ok"] for r in run.results_of("asset"))
    assert len(quote_requests(sim)) == 2 * len(SYMBOLS)


def test_basic_plan_makes_one_request_per_window_for_every_asset(sim, velto):
    """However many assets the host polls, one multi-symbol request serves each 333 ms."""
    velto.configure(paid=False)
    rounds = 12
    commands = []
    for _ in range(rounds):
        commands += [f"asset {s}" for s in SYMBOLS] * 4 + ["sleep 100"]
    started = time.monotonic()
    run = velto.run(LOGIN_BASIC, *commands)
    elapsed = time.monotonic() - started
    polls = run.results_of("asset")
    assert len(polls) == rounds * 4 * len(SYMBOLS)
    assert all(r["ok"] and r["price"] for r in polls)

    requests = quote_requests(sim)
    # The first request comes while only the first asset has been seen; later ones name all.
    assert requests[0]["query"] == "symbols=AAPL"
    assert all(r["query"] == "symbols=" + ",".join(SYMBOLS) for r in requests[1:])
    gaps = [b["time"] - a["time"] for a, b in zip(requests, requests[1:])]
    assert gaps and min(gaps) > 0.3, gaps  # a new request only once the window has passed
    assert len(requests) <= elapsed / 0.333 + 1
    assert len(requests) < len(polls) / 10
    assert "Use Kavory Basic Market Data" in run.messages
