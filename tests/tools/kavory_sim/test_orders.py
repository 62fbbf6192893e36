"""The order engine, driven by a test clock: states, fills, time in force, refusals."""

import pytest

import errors
import market_clock
from market import Market
from orders import Brokerage, EngineConfig

T0 = 1718900000.0  # a Thursday, 12:13 Eastern: inside regular hours too


class Desk:
    """A brokerage with one paper account, a fill delay of 1 s and a cancel delay of 0.5 s."""

    def __init__(self, mode="open", cash=100000.0):
        self.market = Market(seed=2, now=T0)
        self.clock = market_clock.MarketClock(mode)
        self.broker = Brokerage(self.market, self.clock,
                                EngineConfig(fill_delay=1.0, cancel_delay=0.5,
                                             partial_fill_above=100, starting_cash=cash))
        self.acct = self.broker.account("paper", "K", T0)
        self.market.pin("AAPL", 100.0, 100.10, T0)
        self.market.pin("IBM", 50.0, 50.02, T0)

    def submit(self, t=T0, **fields):
        body = {"symbol": "AAPL", "qty": 10, "side": "buy", "type": "market",
                "time_in_force": "day"}
        body.update(fields)
        return self.broker.submit(self.acct, body, t)

    def at(self, t):
        self.broker.process(t)
        return self

    def pin(self, symbol, bid, ask, t):
        self.market.pin(symbol, bid, ask, t)
        self.broker.process(t)


@pytest.fixture
def desk():
    return Desk()


def test_a_market_order_goes_new_accepted_filled_and_moves_cash_and_position(desk):
    order = desk.submit()
    assert order.status == "new"
    assert desk.at(T0 + 0.6) and order.status == "accepted"
    desk.at(T0 + 1.0)
    assert (order.status, order.filled_qty) == ("filled", 10)
    assert order.to_json()["filled_avg_price"] == "100.1"
    assert desk.acct.cash == pytest.approx(100000 - 1001)
    pos = desk.acct.positions["AAPL"]
    assert (pos.qty, pos.avg_entry_price) == (10, pytest.approx(100.1))


def test_a_large_order_fills_half_first(desk):
    order = desk.submit(qty=151)
    desk.at(T0 + 1.0)
    assert (order.status, order.filled_qty) == ("partially_filled", 75)
    desk.at(T0 + 2.0)
    assert (order.status, order.filled_qty) == ("filled", 151)


def test_a_limit_order_rests_as_new_until_the_market_crosses_it(desk):
    buy = desk.submit(type="limit", limit_price="99.50")
    desk.pin("GE", 50.0, 50.02, T0)
    sell = desk.submit(type="limit", side="sell", symbol="GE", qty=1, limit_price="51")
    desk.at(T0 + 5)
    assert (buy.status, sell.status) == ("new", "new")
    desk.pin("AAPL", 99.40, 99.45, T0 + 6)
    desk.pin("GE", 51.00, 51.05, T0 + 6)
    assert (buy.status, buy.to_json()["filled_avg_price"]) == ("filled", "99.45")
    assert (sell.status, sell.to_json()["filled_avg_price"]) == ("filled", "51")


@pytest.mark.parametrize("tif", ["ioc", "fok"])
def test_immediate_orders_that_cannot_fill_when_due_are_canceled(desk, tif):
    order = desk.submit(type="limit", limit_price="99", time_in_force=tif)
    desk.at(T0 + 1.0)
    assert (order.status, order.filled_qty) == ("canceled", 0)


def test_an_ioc_order_cancels_what_its_first_fill_leaves(desk):
    order = desk.submit(qty=150, time_in_force="ioc")
    desk.at(T0 + 1.0)
    assert (order.status, order.filled_qty) == ("canceled", 75)
    fok = desk.submit(qty=150, time_in_force="fok", t=T0 + 2)
    desk.at(T0 + 3.0)
    assert (fok.status, fok.filled_qty) == ("filled", 150)


def test_day_orders_expire_at_the_close_and_gtc_orders_stay():
    desk = Desk()
    day = desk.submit(type="limit", limit_price="90")
    gtc = desk.submit(type="limit", limit_price="90", time_in_force="gtc")
    desk.clock.set_mode("closed", T0 + 10)
    desk.at(T0 + 10)
    assert (day.status, gtc.status) == ("expired", "new")
    assert day.to_json()["expired_at"] is not None


def test_a_closed_market_holds_market_orders_until_it_opens():
    desk = Desk(mode="closed")
    order = desk.submit()
    desk.at(T0 + 5)
    assert order.status == "accepted"
    desk.clock.set_mode("open", T0 + 6)
    desk.at(T0 + 6)
    assert order.status == "filled"


def test_opening_and_closing_orders_wait_for_their_auction():
    desk = Desk()
    opg = desk.submit(time_in_force="opg")
    cls = desk.submit(time_in_force="cls")
    desk.at(T0 + 5)
    assert (opg.status, cls.status) == ("new", "new")
    desk.clock.set_mode("closed", T0 + 6)
    desk.at(T0 + 6)
    assert (opg.status, cls.status) == ("new", "filled")
    desk.clock.set_mode("open", T0 + 7)
    desk.at(T0 + 7)
    assert opg.status == "filled"


@pytest.mark.parametrize("fields, status, message", [
    ({"qty": 2.5, "type": "limit", "limit_price": "100"}, 422,
     "fractional orders must be market orders with time_in_force day"),
    ({"qty": "2.5", "time_in_force": "gtc"}, 422,
     "fractional orders must be market orders with time_in_force day"),
    ({"qty": 0.5, "symbol": "IBM"}, 422, "asset IBM is not fractionable"),
    ({"qty": 0}, 422, "qty must be > 0"),
    ({"qty": "ten"}, 422, "invalid qty"),
    ({"qty": None}, 422, "qty is required"),
    ({"symbol": "NOPE"}, 422, 'asset "NOPE" not found'),
    ({"symbol": "OLDCO"}, 403, "asset OLDCO is not active"),
    ({"side": "hold"}, 422, "invalid side"),
    ({"type": "bracket"}, 422, "invalid type"),
    ({"type": "trailing_stop"}, 422, "trailing_stop orders are not supported"),
    ({"time_in_force": "week"}, 422, "invalid time_in_force"),
    ({"type": "limit"}, 422, "limit_price is required"),
    ({"type": "stop"}, 422, "stop_price is required"),
    ({"qty": 2000}, 403, "insufficient buying power"),
    ({"side": "sell", "symbol": "IBM", "qty": 1}, 403, "asset IBM cannot be sold short"),
    ({"side": "sell", "qty": 0.5}, 403, "fractional orders cannot be sold short"),
    ({"client_order_id": "x" * 129}, 422, "client_order_id must be no more than 128 characters"),
])
def test_refused_orders(desk, fields, status, message):
    result = desk.submit(**fields)
    assert isinstance(result, errors.ApiError)
    assert (result.status, result.message) == (status, message)
    assert desk.acct.orders == {}


def test_a_fractional_market_day_order_is_accepted(desk):
    order = desk.submit(qty="2.5")
    desk.at(T0 + 1)
    assert (order.status, order.to_json()["filled_qty"]) == ("filled", "2.5")


def test_a_client_order_id_is_used_once(desk):
    first = desk.submit(client_order_id="VELTO_7")
    again = desk.submit(client_order_id="VELTO_7", t=T0 + 1)
    assert again.to_json() == {"code": 40010001, "message": "client_order_id must be unique"}
    assert again.status == 422
    assert desk.broker.find_by_client_id(desk.acct, "VELTO_7") is first


def test_cancel_is_pending_then_done_and_a_final_order_cannot_be_canceled(desk):
    order = desk.submit(type="limit", limit_price="90")
    result = desk.broker.cancel(desk.acct, order.id, T0 + 1)
    assert result is order and order.status == "pending_cancel"
    desk.at(T0 + 1.4)
    assert order.status == "pending_cancel"
    desk.at(T0 + 1.5)
    assert order.status == "canceled" and order.to_json()["canceled_at"]
    refused = desk.broker.cancel(desk.acct, order.id, T0 + 2)
    assert (refused.status, refused.message) == (422, 'order is already in "canceled" state')
    missing = desk.broker.cancel(desk.acct, "no-such-id", T0 + 2)
    assert missing.to_json() == {"code": 40410000, "message": "order not found"}


def test_replace_makes_a_new_order_and_retires_the_old(desk):
    old = desk.submit(type="limit", limit_price="90", qty=10, client_order_id="VELTO_1")
    new = desk.broker.replace(desk.acct, old.id,
                              {"qty": "6.000000", "time_in_force": "gtc", "limit_price": "95",
                               "client_order_id": "VELTO_VELTO_1_2"}, T0 + 1)
    assert (old.status, old.replaced_by) == ("replaced", new.id)
    assert (new.replaces, new.qty, new.limit_price, new.time_in_force, new.status) == (
        old.id, 6, 95, "gtc", "new")
    again = desk.broker.replace(desk.acct, old.id, {"qty": "5"}, T0 + 2)
    assert (again.status, again.message) == (422, 'order is not replaceable in "replaced" state')
    dup = desk.broker.replace(desk.acct, new.id, {"client_order_id": "VELTO_1"}, T0 + 2)
    assert dup.message == "client_order_id must be unique"


def test_positions_average_in_flip_through_flat_and_close(desk):
    desk.submit(qty=10)  # at 100.10
    desk.at(T0 + 1)
    desk.pin("AAPL", 110.0, 110.10, T0 + 2)
    desk.submit(qty=10, t=T0 + 2)
    desk.at(T0 + 3)
    pos = desk.acct.positions["AAPL"]
    assert (pos.qty, pos.avg_entry_price) == (20, pytest.approx(105.1))
    desk.submit(side="sell", qty=20, t=T0 + 4)
    desk.at(T0 + 5)
    assert "AAPL" not in desk.acct.positions
    assert desk.acct.cash == pytest.approx(100000 - 1001 - 1101 + 2200)
    desk.submit(side="sell", qty=5, t=T0 + 6)  # a short sale of a shortable asset
    desk.at(T0 + 7)
    short = desk.acct.positions["AAPL"]
    assert short.qty == -5
    assert short.to_json(110.0, 110.0)["side"] == "short"


def test_a_sell_may_not_exceed_the_long_position_left_after_open_sells(desk):
    desk.submit(qty=10)
    desk.at(T0 + 1)
    assert not isinstance(desk.submit(side="sell", qty=6, type="limit", limit_price="200",
                                      t=T0 + 2), errors.ApiError)
    refused = desk.submit(side="sell", qty=5, t=T0 + 3)
    assert refused.message == "insufficient qty available for order (requested: 5, available: 4)"


def test_buying_power_holds_back_cash_for_open_buys():
    desk = Desk(cash=2000.0)
    assert not isinstance(desk.submit(type="limit", limit_price="95", qty=15), errors.ApiError)
    refused = desk.submit(qty=6, t=T0 + 1)  # 600.60 wanted, 575 left
    assert refused.message == "insufficient buying power"


def test_order_lists_filter_by_status_and_submission_time(desk):
    a = desk.submit(t=T0)
    b = desk.submit(type="limit", limit_price="90", t=T0 + 10)
    c = desk.submit(type="limit", limit_price="90", t=T0 + 20)
    desk.at(T0 + 21)

    def ids(status="all", after=None, until=None, limit=50, descending=True):
        return [o.id for o in desk.broker.list_orders(desk.acct, status, after, until, limit,
                                                      descending, set())]
    assert ids() == [c.id, b.id, a.id]
    assert ids(descending=False) == [a.id, b.id, c.id]
    assert ids("open") == [c.id, b.id]
    assert ids("closed") == [a.id]
    assert ids(after=T0 + 10) == [c.id]
    assert ids(until=T0 + 10) == [a.id]
    assert ids(limit=1) == [c.id]


def test_stop_orders_wait_for_the_stop_then_act(desk):
    stop = desk.submit(type="stop", stop_price="101")
    stop_limit = desk.submit(type="stop_limit", stop_price="101", limit_price="101.05")
    desk.at(T0 + 2)
    assert (stop.status, stop_limit.status) == ("new", "new")
    desk.pin("AAPL", 101.0, 101.10, T0 + 3)  # reaches the stop, but above the limit
    assert (stop.status, stop_limit.status) == ("filled", "new")
    desk.pin("AAPL", 100.95, 101.00, T0 + 4)
    assert stop_limit.status == "filled"
