"""Orders through the plugin: a market order that fills, a limit order that rests and is
reduced and cancelled, and the close of filled trades, with their profits."""

import pytest

from conftest import LOGIN_PAPER, PAID


def orders(sim):
    return sim.account("paper", PAID[0])["orders"]


def position(sim, symbol):
    found = [p for p in sim.account("paper", PAID[0])["positions"] if p["symbol"] == symbol]
    return float(found[0]["qty"]) if found else 0.0


def test_market_order_fills_and_reports_its_profit(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    first = velto.run(LOGIN_PAPER, "buy AAPL 10", "trade last")
    buy = first.result("buy")
    assert buy["ok"] and buy["fill"] == 10 and buy["price"] == pytest.approx(100.02)
    assert first.result("trade")["profit"] == pytest.approx((100.02 - 100.02) * 10)

    sim.set_price("AAPL", bid=101.00, ask=101.02)
    # A new host process: the plugin finds the trade at the brokerage by its client order id.
    later = velto.run(LOGIN_PAPER, f"trade {buy['tradeId']}")
    trade = later.result("trade")
    assert trade["filled"] == 10 and trade["open"] == pytest.approx(100.02)
    assert trade["profit"] == pytest.approx((101.02 - 100.02) * 10)
    assert position(sim, "AAPL") == 10


def test_order_numbers_continue_after_the_brokerages_history(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    first = velto.run(LOGIN_PAPER, "buy AAPL 1").result("buy")["tradeId"]
    second = velto.run(LOGIN_PAPER, "buy AAPL 1").result("buy")["tradeId"]
    assert second == first + 1
    ids = [o["client_order_id"] for o in orders(sim)]
    assert sorted(ids) == sorted({f"VELTO_{first}", f"VELTO_{second}"})


def test_limit_order_rests_is_reduced_and_cancelled(sim, velto):
    sim.set_price("MSFT", bid=300.00, ask=300.05)
    run = velto.run(LOGIN_PAPER, "command SET_ORDERTYPE 2", "buy MSFT 10 250", "close last 4", "close last 0")
    buy = run.result("buy")
    assert buy["ok"] and buy["fill"] == 0
    reduce = run.result("close", 0)
    assert reduce["ok"] and reduce["followTradeId"] != buy["tradeId"]
    assert run.messages_before("close", 0) == [f"Close working order {buy['tradeId']}"]
    cancel = run.result("close", 1)
    assert cancel["ok"] and cancel["followTradeId"] == reduce["followTradeId"]

    by_status = {o["status"] for o in orders(sim)}
    assert by_status <= {"replaced", "canceled", "pending_cancel"}
    replacing = [o for o in orders(sim) if o["status"] != "replaced"][0]
    assert float(replacing["qty"]) == 6
    assert replacing["time_in_force"] == "gtc"
    assert float(replacing["limit_price"]) == 250
    assert position(sim, "MSFT") == 0


def test_close_of_a_filled_long_trade(sim, velto):
    sim.set_price("SPY", bid=500.00, ask=500.10)
    opened = velto.run(LOGIN_PAPER, "buy SPY 5").result("buy")
    sim.set_price("SPY", bid=505.00, ask=505.10)
    close = velto.run(LOGIN_PAPER, f"trade {opened['tradeId']}", f"close {opened['tradeId']} 5").result("close")
    assert close["ok"] and close["followTradeId"] == opened["tradeId"]
    assert close["price"] == pytest.approx(505.00) and close["fill"] == 5
    assert close["profit"] == pytest.approx((505.00 - 500.10) * 5)
    assert position(sim, "SPY") == 0


def test_close_of_a_short_trade_earns_when_the_price_fell(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    run = velto.run(LOGIN_PAPER, "sell AAPL 10")
    opened = run.result("sell")
    assert opened["ok"] and position(sim, "AAPL") == -10
    sim.set_price("AAPL", bid=95.00, ask=95.02)
    close = velto.run(LOGIN_PAPER, f"trade {opened['tradeId']}", f"close {opened['tradeId']}").result("close")
    assert close["ok"]
    assert close["profit"] == pytest.approx((100.00 - 95.02) * 10)
    assert position(sim, "AAPL") == 0


def test_close_of_a_partly_filled_trade_cancels_the_rest_and_sells_what_is_held(sim, velto):
    # A good-till-cancelled order of 200 fills 100 after 2 s and would fill the rest 2 s later:
    # the close that comes in between cancels the rest and sells the 100 held, not the 200 that
    # the host passes.
    sim.configure(fill_delay_ms=2000)
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    run = velto.run(LOGIN_PAPER, "command SET_ORDERTYPE 2", "buy AAPL 200", "close last 200")
    buy = run.result("buy")
    assert buy["ok"] and buy["fill"] == 100
    close = run.result("close")
    assert close["ok"] and close["followTradeId"] == buy["tradeId"] and close["fill"] == 100
    opening = [o for o in orders(sim) if o["client_order_id"] == f"VELTO_{buy['tradeId']}"][0]
    assert opening["status"] in ("pending_cancel", "canceled") and float(opening["filled_qty"]) == 100
    assert position(sim, "AAPL") == 0


def test_closed_market_refuses_orders(sim, velto):
    sim.set_market("closed")
    run = velto.run(LOGIN_PAPER, "time", "buy AAPL 1")
    assert run.result("time")["market"] == "closed"
    assert not run.result("buy")["ok"]
    assert run.messages_before("buy") == ["Market Close."]
    assert sim.request_log(path_prefix="/paper/v2/orders", method="POST") == []
