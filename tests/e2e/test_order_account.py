"""Orders whose every fill, close and trade id the host is told must agree with the account at
the brokerage: each case reads the simulator's account (positions, orders) afterwards and checks
the host's results against it.

The cases run velto_host against kavory_sim with AAPL pinned at 100.00 / 100.02 (fills at once
unless a case sets a fill delay). Two of them wait out the plugin's 30 s order time limit.
"""

import re
from collections import namedtuple

import pytest

from conftest import LOGIN_PAPER, PAID

BID, ASK = 100.00, 100.02
FINAL = {"filled", "canceled", "expired", "replaced", "rejected"}
ORDERS = "/paper/v2/orders"


class Holdings:
    """The paper account as the brokerage holds it, read once."""

    def __init__(self, sim):
        got = sim.account("paper", PAID[0])
        self.positions = {p["symbol"]: float(p["qty"]) for p in got["positions"]}
        self.orders = got["orders"]

    def held(self, symbol="AAPL"):
        return self.positions.get(symbol, 0.0)

    @property
    def live(self):
        """Orders that may still fill (new, accepted, partially filled, pending cancel, ...)."""
        return [o for o in self.orders if o["status"] not in FINAL]

    def of_trade(self, trade_id):
        """The orders whose client order id carries this trade id."""
        pattern = re.compile(rf"VELTO_(.*_)?{trade_id}")
        return [o for o in self.orders if pattern.fullmatch(o["client_order_id"])]

    def __str__(self):
        held = ", ".join(f"{s} {q:+g}" for s, q in self.positions.items()) or "flat"
        lines = [f"brokerage holds: {held}; orders:"]
        lines += [f"  {o['client_order_id']} {o['side']} {o['qty']} {o['type']} {o['time_in_force']}"
                  f" limit {o['limit_price']} {o['status']} filled {o['filled_qty']}" for o in self.orders]
        return "\n".join(lines)


def step(session, command):
    """One command of an interactive host: its result, with the plugin's messages under
    "messages"."""
    before = len(session.messages)
    result = session(command)
    return dict(result, messages=session.messages[before:])


def report(sim, *results):
    """What a failed assertion shows: the host's results and the brokerage's account."""
    told = "\n".join(f"  {r}" for r in results)
    return f"\nhost was told:\n{told}\n{Holdings(sim)}"


def order_posts(sim, since=0):
    return sim.request_log(path_prefix=ORDERS, method="POST", since=since)


def last_seq(sim):
    log = sim.request_log()
    return log[-1]["seq"] if log else 0


def start(sessions, velto, *commands):
    """An interactive host, logged in to the paper account, that ran `commands`."""
    host = sessions(velto)
    assert step(host, LOGIN_PAPER)["ok"], host.messages
    for command in commands:
        result = step(host, command)
        assert result["ok"], result
    return host


@pytest.fixture
def aapl(sim):
    sim.set_price("AAPL", bid=BID, ask=ASK)
    return sim


# One step of a trade's life: the command, the fill it reports (lots), what the account holds in
# AAPL afterwards, how many orders are still live there, how many orders the step sent, and a text
# the plugin must show while it runs (None: no check).
Step = namedtuple("Step", "command fill held live sent shown", defaults=(None,))

CLOSES = {
    "a closed trade is not closed again": [
        Step("buy AAPL 5", 5, 5, 0, 1),
        Step("close last", 5, 0, 0, 1),
        Step("close last", 0, 0, 0, 0, "already closed"),
        Step("close last 10", 0, 0, 0, 0, "already closed"),
    ],
    "a short trade closed in two parts": [
        Step("sell AAPL 5", 5, -5, 0, 1),
        Step("close last 2", 2, -3, 0, 1),
        Step("close last", 3, 0, 0, 1),
    ],
    "a market close after a resting limit close": [
        Step("command SET_ORDERTYPE 2", None, 0, 0, 0),
        Step("buy AAPL 5", 5, 5, 0, 1),
        Step("close last 5 150", 0, 5, 1, 1),  # far above the bid: it rests at the brokerage
        Step("close last", 5, 0, 0, 1),
    ],
}


@pytest.mark.parametrize("steps", CLOSES.values(), ids=CLOSES.keys())
def test_closes_bring_the_account_to_what_the_host_was_told(aapl, velto, sessions, steps):
    host = start(sessions, velto)
    told, trade_id = [], None
    for s in steps:
        since = last_seq(aapl)
        result = step(host, s.command)
        told.append(result)
        why = report(aapl, *told)
        assert result["ok"], why
        if s.command.startswith(("buy", "sell")):
            trade_id = result["tradeId"]
            assert trade_id > 0, why
        if s.command.startswith("close"):
            assert result["followTradeId"] == trade_id, why
        if s.fill is not None:
            assert result["fill"] == s.fill, why
        if s.shown:
            assert any(s.shown in m for m in result["messages"]), why
        now = Holdings(aapl)
        assert now.held() == s.held, why
        assert len(now.live) == s.live, why
        assert len(order_posts(aapl, since)) == s.sent, why


@pytest.mark.parametrize("setup, ini, shares", [
    # The one-shot lot amount with time in force day: 10 lots of 0.5 shares.
    (["command SET_ORDERTYPE 4", "command 139 0.5"], {}, 5),
    # The fractional lot amount of a fractionable asset: 10 lots of 0.1 shares.
    ([], {"KavoryFractionalLotAmount": 0.1}, 1),
], ids=["one-shot lot amount", "fractional lot amount"])
def test_a_trade_keeps_the_lot_amount_its_order_was_sized_in(aapl, velto, sessions, setup, ini, shares):
    velto.configure(**ini)
    host = start(sessions, velto, *setup)
    buy = step(host, "buy AAPL 10")
    assert buy["ok"] and buy["fill"] == 10, report(aapl, buy)
    assert Holdings(aapl).held() == shares, report(aapl, buy)
    trade = step(host, "trade last")
    assert trade["ok"] and trade["filled"] == 10, report(aapl, buy, trade)
    close = step(host, "close last")
    why = report(aapl, buy, trade, close)
    assert close["ok"] and close["fill"] == 10, why
    assert Holdings(aapl).held() == 0 and not Holdings(aapl).live, why


def test_a_fractional_limit_order_is_refused_and_never_sent(aapl, velto):
    run = velto.run(LOGIN_PAPER, "command 139 0.001", "buy AAPL 100 99")
    buy = run.result("buy")
    why = report(aapl, buy)
    assert not buy["ok"] and buy["tradeId"] == 0, why
    assert "Fractional qty only for Market and Day order type" in run.messages_before("buy"), why
    assert order_posts(aapl) == [], why


def test_replacements_keep_the_trade_tag_and_are_canceled_after_a_restart(sim, velto):
    sim.set_price("MSFT", bid=300.00, ask=300.05)
    first = velto.run(LOGIN_PAPER, "command SET_ORDERTYPE 2", "buy MSFT 10 250", "close last 4",
                      "close last 1 240")
    buy = first.result("buy")
    reduce, reprice = first.results_of("close")
    why = report(sim, buy, reduce, reprice)
    assert buy["ok"] and buy["fill"] == 0, why
    assert reduce["ok"] and reduce["followTradeId"] not in (0, buy["tradeId"]), why
    assert reprice["ok"] and reprice["followTradeId"] not in (0, buy["tradeId"], reduce["followTradeId"]), why
    ids = [o["client_order_id"] for o in Holdings(sim).orders]
    assert all(re.fullmatch(r"VELTO_\d+", i) for i in ids), why
    [working] = Holdings(sim).live
    assert working["client_order_id"] == f"VELTO_{reprice['followTradeId']}", why
    assert (float(working["qty"]), float(working["limit_price"])) == (5, 240), why

    # A new host process cancels it by the trade id it was last told.
    later = velto.run(LOGIN_PAPER, f"close {reprice['followTradeId']} 0")
    cancel = later.result("close")
    why = report(sim, buy, reduce, reprice, cancel) + f"\nmessages: {later.messages}"
    assert cancel["ok"], why
    assert Holdings(sim).live == [], why


def test_a_cancel_of_an_order_that_filled_meanwhile_reports_the_fill(aapl, velto, sessions):
    host = start(sessions, velto, "command SET_ORDERTYPE 2")
    buy = step(host, "buy AAPL 10 99")
    assert buy["ok"] and buy["fill"] == 0, report(aapl, buy)
    aapl.set_price("AAPL", bid=98.00, ask=98.02)  # the resting buy fills
    cancel = step(host, "close last 0")
    trade = step(host, "trade last")
    why = report(aapl, buy, cancel, trade)
    assert not cancel["ok"], why
    assert any("before it could be canceled" in m for m in cancel["messages"]), why
    assert trade["ok"] and trade["filled"] == 10, why
    assert Holdings(aapl).held() == 10, why


def test_a_close_of_an_order_filled_in_part_closes_exactly_what_it_filled(aapl, velto, sessions):
    # A sell of 200 fills 100 after 2 s and would fill the rest 2 s later.
    aapl.configure(fill_delay_ms=2000)
    host = start(sessions, velto, "command SET_ORDERTYPE 2")
    sell = step(host, "sell AAPL 200")
    assert sell["ok"] and sell["fill"] == 100, report(aapl, sell)
    first = step(host, "close last 200")
    second = step(host, "close last 100")
    held = Holdings(aapl)
    why = report(aapl, sell, first, second)
    [opening] = held.of_trade(sell["tradeId"])
    assert first["ok"] and second["ok"], why
    assert first["fill"] + second["fill"] == float(opening["filled_qty"]), why
    if first["fill"] == float(opening["filled_qty"]):
        assert second["fill"] == 0, why
        assert any("already closed" in m for m in second["messages"]), why
    assert held.held() == 0 and held.live == [], why


def test_a_close_that_fills_in_parts_reports_each_part(aapl, velto, sessions):
    aapl.configure(partial_fill_above=1000)
    host = start(sessions, velto, "command SET_ORDERTYPE 2")
    buy = step(host, "buy AAPL 200")
    assert buy["ok"] and buy["fill"] == 200, report(aapl, buy)
    # The close of 200 fills 100 after 1 s and the rest 1 s later.
    aapl.configure(partial_fill_above=100, fill_delay_ms=1000)
    first = step(host, "close last 200")
    assert first["ok"] and 0 < first["fill"] < 200, report(aapl, buy, first)
    second = step(host, "close last")
    why = report(aapl, buy, first, second)
    assert second["ok"] and first["fill"] + second["fill"] == 200, why
    held = Holdings(aapl)
    assert held.held() == 0 and held.live == [], why


def test_status_reads_are_paced_within_the_request_limit(aapl, velto):
    aapl.configure(fill_delay_ms=1500, rate_limit=200)
    buy = velto.run(LOGIN_PAPER, "buy AAPL 5").result("buy")
    reads = aapl.request_log(path_prefix=ORDERS + "/", method="GET")
    limited = [e for e in aapl.request_log() if e["status"] == 429]
    why = report(aapl, buy) + f"\n{len(reads)} status reads, {len(limited)} answered 429"
    assert buy["ok"] and buy["fill"] == 5, why
    assert len(reads) <= 20 and limited == [], why
    assert Holdings(aapl).held() == 5, why


@pytest.mark.parametrize("fault", [
    lambda sim: sim.duplicate_next(ORDERS, method="POST"),  # sent twice: the answer is the repeat's 422
    lambda sim: sim.fail_after_next(ORDERS, method="POST"),  # placed, then answered 500
], ids=["sent twice", "placed then 500"])  # a lost reply: test_fault_matrix.py
def test_one_order_per_buy_whatever_became_of_its_reply(aapl, velto, fault):
    fault(aapl)
    buy = velto.run(LOGIN_PAPER, "buy AAPL 6").result("buy")
    held = Holdings(aapl)
    why = report(aapl, buy)
    assert buy["ok"] and buy["fill"] == 6, why
    assert len(held.orders) == 1 and held.of_trade(buy["tradeId"]) == held.orders, why
    assert held.held() == 6, why


def test_auction_and_gtc_limit_orders_are_sent_while_the_market_is_closed(aapl, velto):
    aapl.set_market("closed")
    run = velto.run(LOGIN_PAPER, "time", "command SET_ORDERTYPE 5", "buy AAPL 5",
                    "command SET_ORDERTYPE 2", "buy AAPL 5 90", "command SET_ORDERTYPE 4", "buy AAPL 5")
    opening, limit, day = run.results_of("buy")
    why = report(aapl, opening, limit, day) + f"\nmessages: {run.messages}"
    assert run.result("time")["market"] == "closed", why
    for accepted in (opening, limit):
        assert accepted["ok"] and accepted["tradeId"] > 0 and accepted["fill"] == 0, why
    assert not day["ok"] and "Market Close." in run.messages_before("buy", 2), why
    held = Holdings(aapl)
    assert sorted((o["type"], o["time_in_force"]) for o in held.orders) == [("limit", "gtc"), ("market", "opg")], why
    assert len(held.live) == 2, why


def test_a_buy_whose_cancel_failed_stays_a_trade_and_fills_later(aapl, velto, sessions):
    host = start(sessions, velto, "time")
    # The plugin read the market open; it closes before the buy can fill, and the cancel that
    # follows the 30 s time limit fails.
    aapl.set_market("closed")
    aapl.fail_next(ORDERS + "/", method="DELETE", count=-1)
    buy = step(host, "buy AAPL 5")
    why = report(aapl, buy)
    assert buy["ok"] and buy["tradeId"] > 0 and buy["fill"] == 0, why
    assert any(m.startswith("Failed to cancel order") for m in buy["messages"]), why
    aapl.clear_faults()
    aapl.set_market("open")
    trade = step(host, f"trade {buy['tradeId']}")
    why = report(aapl, buy, trade)
    assert trade["ok"] and trade["filled"] == 5, why
    assert Holdings(aapl).held() == 5, why


def test_a_close_that_timed_out_fails_and_leaves_the_trade(aapl, velto, sessions):
    host = start(sessions, velto, "command SET_ORDERTYPE 2")
    buy = step(host, "buy AAPL 5")
    assert buy["ok"] and buy["fill"] == 5, report(aapl, buy)
    assert step(host, "time")["market"] == "open"
    aapl.set_market("closed")  # the close cannot fill within the plugin's 30 s
    close = step(host, "close last")
    trade = step(host, "trade last")
    held = Holdings(aapl)
    why = report(aapl, buy, close, trade)
    assert not close["ok"], why
    assert trade["ok"] and trade["filled"] == 5, why
    assert held.held() == 5 and held.live == [], why
