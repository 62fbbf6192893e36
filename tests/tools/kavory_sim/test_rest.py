"""The REST interfaces as a client sees them over HTTP."""

import json
import time
import urllib.parse

import pytest

import timefmt
from conftest import BASIC

KEY_ID, SECRET = "PAIDKEY", "PAIDSECRET"
BASIC_ID, BASIC_SECRET = BASIC.split(":")[:2]


def order_body(**fields):
    body = {"symbol": "AAPL", "qty": 10, "side": "buy", "type": "market",
            "time_in_force": "day"}
    body.update(fields)
    return body


@pytest.mark.parametrize("path", ["/paper/v2/account", "/live/v2/clock", "/v2/stocks/AAPL/quotes/latest"])
@pytest.mark.parametrize("key, secret, status, code", [
    ("", "", 401, 40110000),
    ("WHO", SECRET, 401, 40110000),
    (KEY_ID, "wrong", 403, 40310000),
])
def test_requests_without_a_valid_key_get_the_error_object(sim, path, key, secret, status, code):
    headers = {}
    if key:
        headers["KVRY-API-KEY-ID"] = key
        headers["KVRY-API-SECRET-KEY"] = secret
    got_status, text = sim._http("GET", path, headers=headers)
    assert got_status == status
    assert json.loads(text)["code"] == code


def test_account_and_clock_read_as_the_plugin_reads_them(sim):
    status, account = sim.rest("GET", "/paper/v2/account")
    assert status == 200
    assert (account["cash"], account["equity"], account["status"]) == ("100000", "100000", "ACTIVE")
    assert isinstance(account["daytrade_count"], int)
    status, clock = sim.rest("GET", "/live/v2/clock")
    assert clock["is_open"] is True
    ts = clock["timestamp"]
    # A nine-digit fraction and an offset: 35 characters, the fraction at 20 to 29.
    assert len(ts) == 35 and ts[19] == "." and ts[20:29].isdigit() and ts[29] in "+-"
    assert abs(timefmt.parse_rfc3339(ts) - time.time()) < 60
    assert len(clock["next_open"]) == len(clock["next_close"]) == 25


def test_assets_list_and_one(sim):
    status, listed = sim.rest("GET", "/paper/v2/assets?asset_class=us_equity&status=active")
    symbols = {a["symbol"]: a for a in listed}
    assert status == 200 and "AAPL" in symbols and "OLDCO" not in symbols
    assert symbols["AAPL"]["fractionable"] is True and symbols["IBM"]["fractionable"] is False
    status, one = sim.rest("GET", "/paper/v2/assets/IBM")
    assert (status, one["symbol"], one["shortable"]) == (200, "IBM", False)
    assert sim.rest("GET", "/paper/v2/assets/NOPE") == (
        404, {"code": 40410000, "message": "asset not found"})


def test_an_order_round_trip_and_separate_live_and_paper_accounts(sim):
    sim.set_price("AAPL", 100.0, 100.05)
    status, order = sim.rest("POST", "/paper/v2/orders", order_body(client_order_id="VELTO_5"))
    assert (status, order["status"], order["filled_qty"], order["filled_avg_price"]) == (
        200, "filled", "10", "100.05")
    status, again = sim.rest("GET", "/paper/v2/orders/" + order["id"])
    assert again["id"] == order["id"]
    status, by_cid = sim.rest("GET", "/paper/v2/orders:by_client_order_id?client_order_id=VELTO_5")
    assert (status, by_cid["id"]) == (200, order["id"])
    status, pos = sim.rest("GET", "/paper/v2/positions/AAPL")
    assert (status, pos["qty"], pos["side"]) == (200, "10", "long")
    # The live account saw nothing of it.
    assert sim.rest("GET", "/live/v2/orders:by_client_order_id?client_order_id=VELTO_5")[0] == 404
    assert sim.rest("GET", "/live/v2/positions/AAPL") == (
        404, {"code": 40410000, "message": "position does not exist"})
    assert sim.rest("GET", "/live/v2/account")[1]["cash"] == "100000"
    assert sim.rest("POST", "/paper/v2/orders", order_body(client_order_id="VELTO_5")) == (
        422, {"code": 40010001, "message": "client_order_id must be unique"})


def test_cancel_and_replace_over_http(sim):
    sim.set_price("AAPL", 100.0, 100.05)
    status, order = sim.rest("POST", "/paper/v2/orders",
                             order_body(type="limit", limit_price="90.000000"))
    assert order["status"] == "new"
    status, replaced = sim.rest("PATCH", "/paper/v2/orders/" + order["id"],
                                {"qty": "4.000000", "time_in_force": "day",
                                 "limit_price": "91.000000", "client_order_id": "VELTO_x_9"})
    assert (status, replaced["replaces"], replaced["qty"], replaced["limit_price"]) == (
        200, order["id"], "4", "91")
    assert sim.rest("GET", "/paper/v2/orders/" + order["id"])[1]["status"] == "replaced"
    status, pending = sim.rest("DELETE", "/paper/v2/orders/" + replaced["id"])
    assert (status, pending["status"]) == (200, "pending_cancel")
    assert sim.rest("GET", "/paper/v2/orders/" + replaced["id"])[1]["status"] == "canceled"
    assert sim.rest("DELETE", "/paper/v2/orders/" + replaced["id"]) == (
        422, {"code": 42210000, "message": 'order is already in "canceled" state'})
    assert sim.rest("DELETE", "/paper/v2/orders/nope")[0] == 404


def test_a_body_that_is_not_json_is_refused(sim):
    assert sim.rest("POST", "/paper/v2/orders", "symbol=AAPL") == (
        400, {"code": 40010000, "message": "request body format is invalid"})


def test_order_list_bounds_as_the_order_counter_restore_sends_them(sim):
    ids = []
    for n in range(3):
        status, order = sim.rest("POST", "/paper/v2/orders",
                                 order_body(type="limit", limit_price="1", client_order_id="VELTO_%d" % n))
        ids.append(order["id"])
        time.sleep(0.01)
    sim.rest("DELETE", "/paper/v2/orders/" + ids[1])
    status, listed = sim.rest("GET", "/paper/v2/orders?status=all")
    assert [o["id"] for o in listed] == ids[::-1]
    canceled_at = sim.rest("GET", "/paper/v2/orders/" + ids[1])[1]["canceled_at"]
    status, older = sim.rest("GET", "/paper/v2/orders?status=all&until=" + canceled_at)
    assert [o["id"] for o in older] == ids[::-1]  # all were submitted before the cancel
    submitted = sim.rest("GET", "/paper/v2/orders/" + ids[1])[1]["submitted_at"]
    status, newer = sim.rest("GET", "/paper/v2/orders?status=all&after=" + submitted)
    assert [o["id"] for o in newer] == [ids[2]]
    assert sim.rest("GET", "/paper/v2/orders?status=open")[1][0]["id"] == ids[2]
    assert sim.rest("GET", "/paper/v2/orders?status=all&until=soon") == (
        422, {"code": 42210000, "message": "invalid until"})


def test_latest_quotes_and_trades_for_one_and_for_many(sim):
    sim.set_price("MSFT", 400.0, 400.10, bid_size=3, ask_size=4, last=400.05)
    status, one = sim.rest("GET", "/v2/stocks/MSFT/quotes/latest")
    assert (status, one["symbol"], one["quote"]["bp"], one["quote"]["ap"], one["quote"]["as"]) == (
        200, "MSFT", 400.0, 400.10, 4)
    assert timefmt.parse_rfc3339(one["quote"]["t"]) is not None
    status, trade = sim.rest("GET", "/v2/stocks/MSFT/trades/latest")
    assert (trade["symbol"], trade["trade"]["p"]) == ("MSFT", 400.05)
    status, many = sim.rest("GET", "/v2/stocks/quotes/latest?symbols=MSFT,AAPL,NOPE")
    assert (status, sorted(many["quotes"])) == (200, ["AAPL", "MSFT"])
    status, trades = sim.rest("GET", "/v2/stocks/trades/latest?symbols=MSFT")
    assert trades["trades"]["MSFT"]["p"] == 400.05
    assert sim.rest("GET", "/v2/stocks/NOPE/quotes/latest")[0] == 404


def bars_path(symbol="AAPL", **query):
    return "/v2/stocks/%s/bars?%s" % (symbol, urllib.parse.urlencode(query, safe=":"))


def test_a_basic_key_gets_no_bars_that_end_in_the_last_15_minutes(sim):
    now = time.time()
    recent = bars_path(start=timefmt.rfc3339_utc(now - 86400, False), timeframe="1Min",
                       end=timefmt.rfc3339_utc(now - 60, False), limit=10000, sort="desc",
                       adjustment="raw")
    assert sim.rest("GET", recent, key=BASIC_ID, secret=BASIC_SECRET) == (
        400, {"code": 40010001, "message": "end is too late for subscription"})
    assert sim.rest("GET", recent)[0] == 200  # a paid key may
    older = bars_path(start=timefmt.rfc3339_utc(now - 86400, False), timeframe="1Min",
                      end=timefmt.rfc3339_utc(now - 930, False), limit=10, sort="desc",
                      adjustment="devidend")
    status, page = sim.rest("GET", older, key=BASIC_ID, secret=BASIC_SECRET)
    assert status == 200 and len(page["bars"]) == 10
    assert timefmt.parse_rfc3339(page["bars"][0]["t"]) <= now - 930


def test_bar_pages_follow_next_page_token(sim):
    start, end = int(time.time()) - 6 * 3600, int(time.time()) - 3600
    common = dict(start=timefmt.rfc3339_utc(start, False), timeframe="5Min",
                  end=timefmt.rfc3339_utc(end, False), sort="desc", adjustment="raw")
    status, whole = sim.rest("GET", bars_path(limit=10000, **common))
    starts_in_range = end // 300 - (start - 1) // 300  # 5-minute marks in [start, end]
    assert status == 200 and whole["next_page_token"] is None
    assert len(whole["bars"]) == starts_in_range
    collected, token = [], None
    while True:
        query = dict(common, limit=25)
        if token:
            query["page_token"] = token
        status, page = sim.rest("GET", bars_path(**query))
        collected += page["bars"]
        token = page["next_page_token"]
        if not token:
            break
    assert collected == whole["bars"]
    assert set(whole["bars"][0]) >= {"t", "o", "h", "l", "c", "v"}
    assert sim.rest("GET", bars_path(page_token="garbage", limit=25, **common))[1]["message"] == (
        "invalid page_token")


def test_an_empty_bar_range_has_null_bars(sim):
    status, page = sim.rest("GET", bars_path(start="1990-01-01T00:00:00Z", end="1990-02-01T00:00:00Z",
                                             timeframe="1Day"))
    assert (status, page["bars"], page["next_page_token"], page["symbol"]) == (200, None, None, "AAPL")


@pytest.mark.parametrize("query, message", [
    ({"timeframe": "90Min"}, "invalid timeframe"),
    ({"timeframe": "1Min", "limit": 10001}, "invalid limit"),
    ({"timeframe": "1Min", "limit": 0}, "invalid limit"),
    ({"timeframe": "1Min", "sort": "up"}, "invalid sort"),
    ({"timeframe": "1Min", "adjustment": "none"}, "invalid adjustment"),
    ({"timeframe": "1Min", "start": "today"}, "invalid start"),
    ({"timeframe": "1Min", "start": "2024-01-02T00:00:00Z", "end": "2024-01-01T00:00:00Z"},
     "start must not be after end"),
])
def test_bad_bar_queries_are_refused(sim, query, message):
    assert sim.rest("GET", bars_path(**query)) == (422, {"code": 42210000, "message": message})


def test_unknown_paths_and_methods_get_the_error_object(sim):
    assert sim.rest("GET", "/paper/v2/nothing") == (
        404, {"code": 40410000, "message": "endpoint not found"})
    assert sim.rest("PUT", "/paper/v2/account")[1]["code"] == 40510000
