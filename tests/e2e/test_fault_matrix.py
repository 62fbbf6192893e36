"""The fault matrix: each row a fault, how it is injected and what the host sees afterwards.

| fault | injected by | outcome checked |
|---|---|---|
| REST 429 / 500 / 503, a dropped connection, a reply later than the host's limit, a reply cut short, malformed JSON, a host name that does not resolve | the simulator's faults; the endpoint setting | the price read fails with the reason shown; the next call works; no crash |
| an order accepted but its reply lost | the simulator's lose_reply fault | one order at the brokerage; the host gets its trade id |
| the host aborting a wait (login, order, history) | SIGINT to velto_host, whose progress function then answers 0 | the call returns promptly, failed; no order left behind |
| the log folder unusable | a file where Log/ should be | trading goes on |
| a host process killed in the middle of an order | SIGKILL | the next process logs in and trades; order numbers go on |

The stream's rows (a killed proxy, a silent stream, a closed stream, a refused key, the host
aborting the stream's opening, garbage on the proxy's request queue) run with the real proxy in
test_stream.py. A transfer id the host
does not know (-2) cannot be caused from outside the host: the request layer's tests cover it.
"""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import BASIC, KEY_ENVIRONMENT, LOGIN_BASIC, LOGIN_PAPER, PAID

QUOTES = "/v2/stocks/quotes/latest"
FAILED_QUOTE = "Failed to get lastQuotes for AAPL error: "


def paper_orders(sim):
    return sim.account("paper", PAID[0])["orders"]


# (row, inject(sim, host), the end of the message the failed read shows)
REST_FAULTS = [
    ("rate_limited", lambda sim, host: sim.fail_next(QUOTES, status=429,
                                                     json_body={"code": 42910000, "message": "rate limit exceeded"}),
     "rate limit exceeded"),
    ("internal_error", lambda sim, host: sim.fail_next(QUOTES), "internal server error"),
    ("unavailable_without_json", lambda sim, host: sim.fail_next(QUOTES, status=503, body="Service Unavailable"),
     "Received parse error when deserializing asset JSON."),
    # libcurl sends a request again on a fresh connection when a reused one drops it unanswered.
    ("connection_dropped", lambda sim, host: sim.close_next(QUOTES, count=2), "Website did not response"),
    ("reply_too_late", lambda sim, host: sim.delay_next(QUOTES, delay_ms=2500), "Website did not response"),
    ("reply_cut_short", lambda sim, host: sim.malformed_next(QUOTES),
     "Received parse error when deserializing asset JSON."),
    ("malformed_json", lambda sim, host: sim.malformed_next(QUOTES, body="{'bid': 1,}"),
     "Received parse error when deserializing asset JSON."),
]


@pytest.mark.parametrize("inject, shown", [row[1:] for row in REST_FAULTS], ids=[row[0] for row in REST_FAULTS])
def test_a_failed_price_read_shows_why_and_the_next_one_works(sim, velto, inject, shown):
    inject(sim, velto)
    run = velto.run(LOGIN_PAPER, "asset AAPL", "asset AAPL", options=("--timeout", "1"))
    assert not run.result("asset", 0)["ok"]
    message = run.messages_before("asset", 0)[-1]
    assert message.startswith(FAILED_QUOTE) and shown in message, message
    assert run.result("asset", 1)["ok"] and run.result("asset", 1)["price"] > 0
    assert run.result("logout")["ok"]


def test_a_data_host_that_does_not_resolve_fails_the_read_and_trading_goes_on(sim, velto):
    velto.configure(KavoryDataUrl="http://kavory-data.invalid")
    run = velto.run(LOGIN_PAPER, "asset AAPL", "time", options=("--timeout", "5"))
    assert not run.result("asset")["ok"]
    assert run.messages_before("asset")[-1].startswith(FAILED_QUOTE)
    assert "Host could not be resolved" in run.messages_before("asset")[-1]
    assert run.result("time")["ok"]


def test_an_order_whose_reply_is_lost_is_found_not_sent_twice(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    sim.lose_reply_next("/paper/v2/orders", method="POST")
    run = velto.run(LOGIN_PAPER, "buy AAPL 5", "trade last")
    buy = run.result("buy")
    assert buy["ok"] and buy["fill"] == 5
    placed = paper_orders(sim)
    assert [o["client_order_id"] for o in placed] == [f"VELTO_{buy['tradeId']}"]
    assert run.result("trade")["filled"] == 5


def start_host(velto, *commands):
    env = dict(os.environ, **KEY_ENVIRONMENT)
    return subprocess.Popen(velto.command(*commands),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env)


def results_of(output):
    return [json.loads(line) for line in output.splitlines() if line.startswith("{")]


# (row, the method and path held back, the commands; the last one is interrupted)
ABORTED_WAITS = [
    ("login", "GET", "/paper/v2/account", [LOGIN_PAPER]),
    ("order", "POST", "/paper/v2/orders", [LOGIN_PAPER, "buy AAPL 3"]),
    ("history", "GET", "/v2/stocks/AAPL/bars", [LOGIN_PAPER, "history AAPL 1 50 2026-12-01T15:00:00Z"]),
]


@pytest.mark.parametrize("method, held, commands", [row[1:] for row in ABORTED_WAITS],
                         ids=[row[0] for row in ABORTED_WAITS])
def test_the_host_aborting_a_wait_ends_it_promptly(sim, velto, method, held, commands):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    # The last command's request is held for 20 s and then dropped unanswered, so that only a
    # second attempt after the abort could reach the brokerage.
    sim.add_fault(kind="close", path=held, method=method, delay_ms=20000)
    host = start_host(velto, *commands)
    waited_for = lambda: sim.request_log(held, method=method)
    end = time.monotonic() + 10
    while not waited_for() and time.monotonic() < end:
        time.sleep(0.05)
    assert waited_for(), "the held request never came"
    time.sleep(0.3)
    host.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    output, _ = host.communicate(timeout=15)
    assert time.monotonic() - interrupted < 5, "the wait went on after the abort"
    assert host.returncode == 130
    last = commands[-1].split()[0]
    found = [r for r in results_of(output) if r.get("cmd") == last]
    assert found and not found[-1]["ok"], output
    assert paper_orders(sim) == []  # nothing sent again after the abort


def test_an_unusable_log_folder_does_not_stop_trading(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    velto.configure(log_level=5, log_type=255)
    log_dir = velto.path("Log")
    for entry in os.listdir(log_dir):
        os.remove(os.path.join(log_dir, entry))
    os.rmdir(log_dir)
    with open(log_dir, "w") as f:  # a file where the folder should be: nothing can be created in it
        f.write("not a folder\n")
    run = velto.run(LOGIN_PAPER, "asset AAPL", "buy AAPL 2", "trade last", "logout")
    for cmd in ("login", "asset", "buy", "trade", "logout"):
        assert run.result(cmd)["ok"], cmd
    assert len(paper_orders(sim)) == 1


def test_a_host_killed_during_an_order_leaves_the_next_one_a_clean_start(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    first = velto.run(LOGIN_BASIC, "buy AAPL 1").result("buy")
    assert first["ok"]
    # The next order's answer is held; the process dies waiting for it, holding the throttler's
    # and the order counter's shared memory.
    sim.delay_next("/paper/v2/orders", delay_ms=5000, method="POST")
    host = start_host(velto, LOGIN_BASIC, "buy AAPL 1")
    end = time.monotonic() + 10
    while len([e for e in sim.request_log("/paper/v2/orders", method="POST")]) < 2 and time.monotonic() < end:
        time.sleep(0.05)
    held_until = time.monotonic() + 5.5
    host.send_signal(signal.SIGKILL)
    host.communicate(timeout=10)

    run = velto.run(LOGIN_BASIC, "buy AAPL 1", options=("--timeout", "10"))
    later = run.result("buy")
    assert later["ok"] and later["tradeId"] > first["tradeId"]
    # The dead process's order reaches the brokerage after it died; whichever of the two
    # arrives second with a number already taken is refused, never taken twice.
    time.sleep(max(0.0, held_until - time.monotonic()))
    ids = [o["client_order_id"] for o in sim.account("paper", BASIC[0])["orders"]]
    assert len(ids) == len(set(ids)) and f"VELTO_{later['tradeId']}" in ids
