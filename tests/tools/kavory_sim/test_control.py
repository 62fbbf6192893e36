"""Fault injection, the request log and the other control calls."""

import http.client
import json
import time

import pytest

import control
from simctl import SimControlError


def test_a_fail_fault_answers_the_next_n_matching_requests_then_stops(sim):
    sim.fail_next("/paper/v2/orders", count=2, status=503,
                  json_body={"code": 50310000, "message": "busy"}, method="POST")
    body = {"symbol": "AAPL", "qty": 1, "side": "buy", "type": "market", "time_in_force": "day"}
    assert sim.rest("GET", "/paper/v2/orders")[0] == 200  # another method passes
    assert sim.rest("POST", "/paper/v2/orders", body) == (503, {"code": 50310000, "message": "busy"})
    assert sim.rest("POST", "/paper/v2/orders", body)[0] == 503
    assert sim.rest("POST", "/paper/v2/orders", body)[0] == 200
    assert sim.faults() == []


def test_a_fail_fault_without_a_body_sends_the_internal_error_object_until_cleared(sim):
    sim.fail_next("/v2/stocks", count=-1)
    for _ in range(3):
        assert sim.rest("GET", "/v2/stocks/AAPL/quotes/latest") == (
            500, {"code": 50010000, "message": "internal server error"})
    sim.clear_faults()
    assert sim.rest("GET", "/v2/stocks/AAPL/quotes/latest")[0] == 200


def test_a_malformed_fault_sends_text_that_does_not_parse(sim):
    sim.malformed_next("/live/v2/clock")
    status, text = sim.rest("GET", "/live/v2/clock")
    assert status == 200 and isinstance(text, str)
    with pytest.raises(ValueError):
        json.loads(text)
    sim.malformed_next("/live/v2/clock", body=" ")
    assert sim.rest("GET", "/live/v2/clock") == (200, " ")


def test_a_delay_fault_holds_the_reply(sim):
    sim.delay_next("/live/v2/account", 300)
    started = time.monotonic()
    assert sim.rest("GET", "/live/v2/account")[0] == 200
    assert time.monotonic() - started >= 0.3


def test_a_close_fault_drops_the_connection_without_an_answer(sim):
    sim.close_next("/live/v2/account")
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=5)
    conn.request("GET", "/live/v2/account", headers={"KVRY-API-KEY-ID": "PAIDKEY",
                                                     "KVRY-API-SECRET-KEY": "PAIDSECRET"})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        conn.getresponse()
    assert sim.rest("GET", "/live/v2/account")[0] == 200


def test_a_lose_reply_fault_serves_the_request_but_drops_its_answer(sim):
    sim.lose_reply_next("/paper/v2/orders", method="POST")
    body = json.dumps({"symbol": "AAPL", "qty": 1, "side": "buy", "type": "market", "time_in_force": "day",
                       "client_order_id": "lost-1"})
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=5)
    conn.request("POST", "/paper/v2/orders", body=body,
                 headers={"KVRY-API-KEY-ID": "PAIDKEY", "KVRY-API-SECRET-KEY": "PAIDSECRET",
                          "Content-Type": "application/json"})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        conn.getresponse()
    status, order = sim.rest("GET", "/paper/v2/orders:by_client_order_id?client_order_id=lost-1")
    assert status == 200 and order["symbol"] == "AAPL"


ORDER = {"symbol": "AAPL", "qty": 1, "side": "buy", "type": "market", "time_in_force": "day"}


@pytest.mark.parametrize("add, client_order_id, reply, placed", [
    # A repeated order with its client order id: placed once, answered with the refusal.
    (lambda sim: sim.duplicate_next("/paper/v2/orders", method="POST"), "twice-1",
     (422, {"code": 40010001, "message": "client_order_id must be unique"}), 1),
    # Without one the brokerage cannot tell the copies apart: both are placed.
    (lambda sim: sim.duplicate_next("/paper/v2/orders", method="POST"), None, (200, None), 2),
    (lambda sim: sim.fail_after_next("/paper/v2/orders", method="POST"), "placed-1",
     (500, {"code": 50010000, "message": "internal server error"}), 1),
    (lambda sim: sim.fail_after_next("/paper/v2/orders", status=502, json_body={"message": "bad gateway"}),
     "placed-2", (502, {"message": "bad gateway"}), 1),
])
def test_faults_that_serve_the_request_place_the_order_and_answer_as_told(sim, add, client_order_id,
                                                                           reply, placed):
    fault = add(sim)
    body = dict(ORDER, **({"client_order_id": client_order_id} if client_order_id else {}))
    status, answer = sim.rest("POST", "/paper/v2/orders", body)
    assert status == reply[0]
    if reply[1] is None:
        assert answer["status"] == "filled"
    else:
        assert answer == reply[1]
    orders = sim.account()["orders"]
    assert len(orders) == placed, orders
    assert client_order_id is None or orders[0]["client_order_id"] == client_order_id
    [entry] = sim.request_log(path_prefix="/paper/v2/orders")
    assert (entry["status"], entry["fault"]) == (status, fault)
    assert sim.rest("POST", "/paper/v2/orders", dict(ORDER))[0] == 200  # the fault acted once


def test_the_request_limit_is_set_through_the_control_api_and_reset_empties_its_window(sim):
    limited = {"KVRY-API-KEY-ID": "PAIDKEY", "KVRY-API-SECRET-KEY": "PAIDSECRET"}
    # Calls made before the limit is set count against it.
    assert sim.rest("GET", "/paper/v2/clock")[0] == 200
    assert sim.configure(rate_limit=3)["rate_limit"] == 3
    assert [sim.rest("GET", path)[0] for path in ("/live/v2/account", "/paper/v2/orders")] == [200, 200]
    assert sim.rest("GET", "/v2/stocks/AAPL/quotes/latest")[0] == 200  # market data does not count
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=5)
    conn.request("GET", "/paper/v2/clock", headers=limited)
    refused = conn.getresponse()
    assert refused.status == 429
    assert json.loads(refused.read()) == {"code": 42910000, "message": "rate limit exceeded"}
    assert 55 <= int(refused.getheader("Retry-After")) <= 60
    assert sim.rest("GET", "/paper/v2/clock", key="BASICKEY", secret="BASICSECRET")[0] == 200
    assert sim.configure(rate_limit=4)["rate_limit"] == 4
    assert [sim.rest("GET", "/paper/v2/clock")[0] for _ in range(2)] == [200, 429]
    sim.reset()
    assert sim.state()["config"]["rate_limit"] == 0
    sim.configure(rate_limit=1)
    assert [sim.rest("GET", "/paper/v2/clock")[0] for _ in range(2)] == [200, 429]



def test_a_close_after_fault_answers_whole_then_closes_the_kept_alive_connection(sim):
    sim.close_after_next("/live/v2/account", count=-1)
    headers = {"KVRY-API-KEY-ID": "PAIDKEY", "KVRY-API-SECRET-KEY": "PAIDSECRET"}
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=5)
    conn.request("GET", "/live/v2/account", headers=headers)
    reply = conn.getresponse()
    assert reply.status == 200 and json.loads(reply.read())["status"] == "ACTIVE"
    assert reply.getheader("Connection") is None, "the close is not announced"
    # The same connection is gone: the next request on it gets no answer.
    conn.sock.settimeout(5)
    conn.sock.sendall(b"GET /live/v2/account HTTP/1.1\r\nHost: x\r\n\r\n")
    try:
        assert conn.sock.recv(100) == b""
    except ConnectionError:
        pass
    assert len(sim.request_log(path_prefix="/live/v2/account")) == 1


def test_a_drop_reused_fault_drops_what_comes_on_a_connection_that_carried_a_request(sim):
    sim.drop_reused_next("/live/v2/account", count=-1)
    headers = {"KVRY-API-KEY-ID": "PAIDKEY", "KVRY-API-SECRET-KEY": "PAIDSECRET"}
    for _ in range(2):  # each first request on a new connection passes
        conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=5)
        conn.request("GET", "/live/v2/account", headers=headers)
        reply = conn.getresponse()
        assert reply.status == 200 and reply.read()
        conn.request("GET", "/live/v2/account", headers=headers)
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
            conn.getresponse()
    assert [e["fault"] is not None for e in sim.request_log(path_prefix="/live/v2/account")] == [False, True] * 2


@pytest.mark.parametrize("wanted, reason", [
    ({"kind": "explode"}, "kind must be one of fail, delay, malformed, close, lose_reply, duplicate, fail_after, "
                          "close_after, drop_reused"),
    ({"path": "v2"}, "path must be a text that starts with /"),
    ({"count": 0}, "count must be positive, or -1 for every request"),
    ({"status": 42}, "status must be an HTTP status"),
    ({"delay_ms": "soon"}, "delay_ms must be an integer"),
])
def test_bad_faults_are_refused_with_a_reason(sim, wanted, reason):
    with pytest.raises(SimControlError, match=reason):
        sim.add_fault(**wanted)


def test_the_request_log_keeps_requests_but_no_secrets(sim):
    sim.rest("GET", "/v2/stocks/quotes/latest?symbols=AAPL,MSFT")
    sim.rest("POST", "/paper/v2/orders", {"symbol": "AAPL", "qty": 1, "side": "buy",
                                          "type": "market", "time_in_force": "day"})
    sim.state()  # control calls are not logged
    entries = sim.request_log()
    assert [(e["method"], e["path"], e["status"]) for e in entries] == [
        ("GET", "/v2/stocks/quotes/latest", 200), ("POST", "/paper/v2/orders", 200)]
    first, second = entries
    assert first["query"] == "symbols=AAPL,MSFT"
    headers = {name.lower(): value for name, value in first["headers"].items()}  # as sent
    assert headers["kvry-api-key-id"] == "PAIDKEY"
    assert headers["kvry-api-secret-key"] == "<redacted>"
    assert "PAIDSECRET" not in json.dumps(entries)
    assert json.loads(second["body"])["symbol"] == "AAPL"
    assert first["time"] <= second["time"] <= time.time()
    assert sim.request_log(path_prefix="/paper") == [second]
    assert sim.request_log(since=first["seq"]) == [second]
    sim.clear_log()
    assert sim.request_log() == []


def test_a_secret_sent_in_a_body_is_not_logged(sim):
    sim.rest("POST", "/paper/v2/orders", {"note": "PAIDSECRET"})
    (entry,) = sim.request_log()
    assert "PAIDSECRET" not in entry["body"]


def test_market_mode_reaches_the_clock(sim):
    sim.set_market("closed")
    assert sim.rest("GET", "/paper/v2/clock")[1]["is_open"] is False
    sim.set_market("open")
    assert sim.rest("GET", "/paper/v2/clock")[1]["is_open"] is True
    with pytest.raises(SimControlError):
        sim.set_market("sometimes")


def test_a_pinned_price_crosses_a_resting_limit_order(sim):
    sim.set_price("AAPL", 100.0, 100.05)
    body = {"symbol": "AAPL", "qty": 5, "side": "buy", "type": "limit", "limit_price": "99.000000",
            "time_in_force": "gtc", "client_order_id": "VELTO_3"}
    status, order = sim.rest("POST", "/paper/v2/orders", body)
    assert order["status"] == "new"
    sim.set_price("AAPL", 98.90, 98.95)
    status, order = sim.rest("GET", "/paper/v2/orders/" + order["id"])
    assert (order["status"], order["filled_avg_price"]) == ("filled", "98.95")
    view = sim.account()
    assert view["positions"][0]["qty"] == "5"
    assert view["account"]["cash"] == "99505.25"
    with pytest.raises(SimControlError, match="bid and ask"):
        sim.set_price("AAPL", 10, 9)


def test_config_cash_and_reset(sim):
    assert sim.configure(fill_delay_ms=5000)["fill_delay_ms"] == 5000
    status, order = sim.rest("POST", "/paper/v2/orders", {"symbol": "AAPL", "qty": 1, "side": "buy",
                                                         "type": "market", "time_in_force": "day"})
    assert order["status"] == "new"
    sim.set_cash(10, mode="live")
    assert sim.account(mode="live")["account"]["cash"] == "10"
    sim.reset()
    assert sim.account()["orders"] == []
    assert sim.state()["config"]["fill_delay_ms"] == 0


@pytest.mark.parametrize("remote, allowed", [
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True),
    ("10.0.0.5", False), ("192.168.1.2", False), (None, False), ("garbage", False),
])
def test_only_loopback_clients_may_use_the_control_endpoint(remote, allowed):
    assert control.is_loopback(remote) is allowed
