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
    polls = [f"asset {s}" for s in SYMBOLS] * 20
    started = time.monotonic()
    run = velto.run(LOGIN_BASIC, *polls)
    elapsed = time.monotonic() - started
    assert len(run.results_of("asset")) == len(polls)
    assert all(r["ok"] and r["price"] for r in run.results_of("asset"))

    requests = quote_requests(sim)
    assert requests and all(r["query"] == "symbols=" + ",".join(SYMBOLS) for r in requests[1:])
    # The first request comes while the first asset is the only one seen.
    assert requests[0]["query"] == "symbols=AAPL"
    windows = elapsed / 0.333 + 1
    assert len(requests) <= windows + len(SYMBOLS), (len(requests), elapsed)
    assert len(requests) < len(polls) / 4
    assert "Use Kavory Basic Market Data" in run.messages
