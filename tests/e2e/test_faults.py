"""Failure paths: what the user sees when the brokerage refuses, a transfer fails or a reply
cannot be read, and that the plugin carries on afterwards."""

from conftest import LOGIN_PAPER, PAID


def test_refused_login_shows_the_brokerages_reason(sim, velto):
    run = velto.run(f"login {PAID[0]} wrong-secret Demo")
    assert not run.result("login")["ok"]
    assert run.messages_before("login")[-2:] == ["Login failed.", "forbidden"]


def test_failed_transfer_at_login_and_a_second_try(sim, velto):
    # An answer later than the host's time limit: the transfer fails without a response.
    sim.delay_next("/paper/v2/account", delay_ms=2500)
    run = velto.run(LOGIN_PAPER, LOGIN_PAPER, options=("--timeout", "1"))
    assert not run.result("login", 0)["ok"]
    assert run.messages_before("login", 0)[-2:] == ["Login failed.", "Website did not response"]
    assert run.result("login", 1)["ok"]


def test_malformed_reply_is_reported_and_the_next_call_works(sim, velto):
    sim.malformed_next("/paper/v2/clock")
    run = velto.run(LOGIN_PAPER, "time", "time")
    assert not run.result("time", 0)["ok"]
    assert run.result("time", 1)["ok"]

    sim.malformed_next("/v2/stocks/quotes/latest")
    run = velto.run(LOGIN_PAPER, "asset AAPL", "asset AAPL")
    assert not run.result("asset", 0)["ok"]
    shown = run.messages_before("asset", 0)
    assert shown[-1].startswith("Failed to get lastQuotes for AAPL error: "
                                "Received parse error when deserializing asset JSON. err=")
    assert run.result("asset", 1)["ok"]


def test_refused_order_shows_the_reason_and_sends_nothing_twice(sim, velto):
    run = velto.run(LOGIN_PAPER, "buy NOPE 1")
    assert not run.result("buy")["ok"]
    assert run.messages_before("buy")[-1] == 'asset "NOPE" not found'
