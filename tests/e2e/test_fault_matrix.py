"""The fault matrix: each row a fault, how it is injected and what the host sees afterwards.

| fault | injected by | outcome checked |
|---|---|---|
| REST 429 | the simulator's faults | the read waits the limit out and succeeds; the request is made again once |
| REST 500 / 503, a dropped connection, a reply later than the host's limit, a reply cut short, malformed JSON, a host name that does not resolve, a transfer id the host no longer knows (-2) | the simulator's faults; the endpoint setting; velto_host's forget-transfer | the price read fails with the reason shown; the next call works; no crash |
| an order accepted but its reply lost | the simulator's lose_reply fault | one order at the brokerage; the host gets its trade id |
| the brokerage closing the connection after every reply, or as an order comes on a reused one | the simulator's close_after and drop_reused faults | one order per buy, each sent once |
| the host aborting a wait (login, order, history) | SIGINT to velto_host, whose progress function then answers 0 | the call returns promptly, failed; no order left behind |
| the log folder unusable | a file where Log/ should be | trading goes on |
| the disk of the log full | Log/ a small file system of its own, filled | trading goes on; the lines are dropped, the log carries on once there is room |
| a host process killed in the middle of an order | SIGKILL | the next process logs in and trades; order numbers go on |
| host processes killed holding the throttler's lock and in the middle of an order while another host runs | SIGKILL; the plugin's test setting that holds the lock | the live host takes the lock over at once, its and a new process's order numbers follow on, none reused; the throttler's count goes on |

The stream's rows (a killed proxy, a silent stream, a closed stream, a refused key, the host
aborting the stream's opening, garbage on the proxy's request queue) run with the real proxy in
test_stream.py. tests/windows/e2e/test_windows_fault_matrix.py runs the rows that do not need
the host's Ctrl-C on the Windows build.
"""

import errno
import json
import mmap
import os
import re
import struct
import subprocess
import threading
import time

import pytest

from conftest import BASIC, LOGIN_BASIC, LOGIN_PAPER, PAID, PROXY, Host, plugin_log

# tests/windows/e2e runs some rows on the Windows build under Wine, through the same names.
ON_WINE = PROXY.endswith(".exe")

QUOTES = "/v2/stocks/quotes/latest"
FAILED_QUOTE = "Failed to get lastQuotes for AAPL error: "


def paper_orders(sim):
    return sim.account("paper", PAID[0])["orders"]


# (row, inject(sim, host) or the velto_host command run just before the read, the end of the
# message the failed read shows)
REST_FAULTS = [
    ("internal_error", lambda sim, host: sim.fail_next(QUOTES), "internal server error"),
    ("unavailable_without_json", lambda sim, host: sim.fail_next(QUOTES, status=503, body="Service Unavailable"),
     "Received parse error when deserializing asset JSON."),
    # libcurl sends a request again on a fresh connection when a reused one drops it unanswered.
    pytest.param("connection_dropped", lambda sim, host: sim.close_next(QUOTES, count=2), "Website did not response",
                 marks=pytest.mark.skipif(ON_WINE, reason="WinHTTP does not send the request again, so the "
                                          "second drop of this row meets the next read")),
    ("reply_too_late", lambda sim, host: sim.delay_next(QUOTES, delay_ms=2500), "Website did not response"),
    ("reply_cut_short", lambda sim, host: sim.malformed_next(QUOTES),
     "Received parse error when deserializing asset JSON."),
    ("malformed_json", lambda sim, host: sim.malformed_next(QUOTES, body="{'bid': 1,}"),
     "Received parse error when deserializing asset JSON."),
    # Not strict: the next transfer fails most times, not every time (seen passing on a loaded machine).
    pytest.param("transfer_id_unknown", "forget-transfer", "Id is invalid",
                 marks=pytest.mark.xfail(ON_WINE, strict=False, reason="velto_host.exe: after a transfer released "
                                         "while it runs, WinHTTP fails the next one (-1, Transfer Failed)")),
]


def _row(row):
    """A table row as pytest's parameter set, with its name as the id."""
    values, marks = (row.values, row.marks) if hasattr(row, "values") else (row, ())
    return pytest.param(*values[1:], id=values[0], marks=marks)


@pytest.mark.parametrize("inject, shown", [_row(row) for row in REST_FAULTS])
def test_a_failed_price_read_shows_why_and_the_next_one_works(sim, velto, inject, shown):
    before = [inject] if isinstance(inject, str) else []
    if not before:
        inject(sim, velto)
    run = velto.run(LOGIN_PAPER, *before, "asset AAPL", "asset AAPL", options=("--timeout", "1"))
    assert not run.result("asset", 0)["ok"]
    message = run.messages_before("asset", 0)[-1]
    assert message.startswith(FAILED_QUOTE) and shown in message, message
    assert run.result("asset", 1)["ok"] and run.result("asset", 1)["price"] > 0
    assert run.result("logout")["ok"]


def test_a_rate_limited_price_read_waits_and_succeeds(sim, velto):
    sim.fail_next(QUOTES, status=429, json_body={"code": 42910000, "message": "rate limit exceeded"})
    run = velto.run(LOGIN_PAPER, "asset AAPL")
    assert run.result("asset")["ok"] and run.result("asset")["price"] > 0
    assert not any(m.startswith(FAILED_QUOTE) for m in run.messages_before("asset"))
    assert len(sim.request_log(path_prefix=QUOTES)) == 2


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


# How the brokerage ends connections: never (kept alive), after every reply, or just as an order
# comes on a connection that carried a request before (dropped unanswered: an HTTP layer that sent
# it again by itself would place it twice if the brokerage had taken it). (row, inject, whether
# every buy fills)
CONNECTION_ENDS = [
    ("kept_alive", lambda sim: None, True),
    ("closed_after_each_reply", lambda sim: sim.close_after_next("/", count=-1), True),
    # velto_host sends an order on a connection of its own. Wine's WinHTTP keeps one pool of
    # connections for the whole process and takes a kept one for an order whatever the order's
    # keep-alive setting: dropped there, the order fails, and is not sent twice.
    ("order_dropped_on_a_reused_connection",
     lambda sim: sim.drop_reused_next("/paper/v2/orders", count=-1, method="POST"), not ON_WINE),
]


@pytest.mark.parametrize("end_connections, all_fill", [row[1:] for row in CONNECTION_ENDS],
                         ids=[row[0] for row in CONNECTION_ENDS])
def test_each_buy_sends_one_order_whatever_the_brokerage_does_with_connections(sim, velto, end_connections,
                                                                                all_fill):
    # The reads between the buys leave connections to reuse.
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    end_connections(sim)
    buys = 4
    run = velto.run(LOGIN_PAPER, *(["buy AAPL 1", "asset AAPL"] * buys))
    placed = [run.result("buy", i) for i in range(buys)]
    # A POST straight after the same POST is the host's HTTP layer sending it again; the plugin
    # looks its order up before it sends one once more.
    requests = [(e["method"], e["path"], e["body"]) for e in sim.request_log()]
    orders = [r for r in requests if r[:2] == ("POST", "/paper/v2/orders")]
    assert not any(a == b and a in orders for a, b in zip(requests, requests[1:])), requests
    filled = [buy for buy in placed if buy["ok"]]
    assert sorted(o["client_order_id"] for o in paper_orders(sim)) == sorted(f"VELTO_{b['tradeId']}" for b in filled)
    if all_fill:
        assert len(filled) == buys and len(orders) == buys, placed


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
    host = velto.start(*commands)
    waited_for = lambda: sim.request_log(held, method=method)
    end = time.monotonic() + 10
    while not waited_for() and time.monotonic() < end:
        time.sleep(0.05)
    assert waited_for(), "the held request never came"
    time.sleep(0.3)
    output = velto.interrupt(host)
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


@pytest.fixture
def full_log_disk(velto):
    """The host folder's Log/ on a small file system of its own, filled to the last byte: every
    write to the log fails as on a full disk, while files can still be created. Mounted in the
    test's own mount namespace (velto_host and, under Wine, the wineserver see it) and unmounted
    after the test."""
    log_dir = velto.path("Log")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "kavory-full-log", log_dir],
                                 capture_output=True, text=True)
        refusal = mounted.stderr.strip() or f"mount exited {mounted.returncode}" if mounted.returncode else None
    except OSError as error:  # no mount program
        refusal = str(error)
    if refusal:
        pytest.skip(f"a full disk is a small tmpfs mounted on Log/, which needs root (CAP_SYS_ADMIN): {refusal}")
    try:
        filler = os.path.join(log_dir, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as error:
            assert error.errno == errno.ENOSPC, error
        finally:
            os.close(fd)
        yield filler
    finally:
        subprocess.run(["umount", "-l", log_dir], check=True)


def test_a_full_disk_for_the_log_drops_lines_and_trading_goes_on(sim, velto, sessions, full_log_disk):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    velto.configure(log_level=5, log_type=255)
    host = sessions(velto)
    for command in (LOGIN_PAPER, "asset AAPL", "buy AAPL 2", "trade last"):
        assert host(command)["ok"], command
    assert len(paper_orders(sim)) == 1
    # The file opened, so the log was usable: its lines were dropped, with no message for each.
    assert not [m for m in host.messages if m.startswith("Failed to open log")], host.messages
    (log_name,) = [f for f in os.listdir(velto.path("Log")) if f.startswith("Kavory_")]
    assert os.path.getsize(velto.path("Log", log_name)) == 0

    # Once there is room again, the next lines are written.
    os.remove(full_log_disk)
    assert host("asset AAPL")["ok"] and host("trade last")["ok"]
    assert "lastQuotes" in plugin_log(velto) or "quotes/latest" in plugin_log(velto)
    assert host("logout")["ok"]


def throttler_window(key_id):
    """(window start, count) of the throttler's shared record of a key, read from outside;
    None where the record is no file of /dev/shm (the Windows build under Wine)."""
    try:
        with open(f"/dev/shm/KavoryThrottler{key_id}", "rb") as f:
            record = mmap.mmap(f.fileno(), 64, access=mmap.ACCESS_READ)
    except OSError:
        return None
    with record:
        return struct.unpack_from("<qi", record, 8)


def answered_within(seconds, call):
    """What `call` returns, failing the test when it has not returned after `seconds`."""
    answers = []
    worker = threading.Thread(target=lambda: answers.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert answers, f"no answer within {seconds} s: the call waits"
    return answers[0]


def order_numbers(sim, key_id):
    return sorted(int(o["client_order_id"].removeprefix("VELTO_")) for o in sim.account("paper", key_id)["orders"])


# Wine hands a dead holder's process id out again soon (seen in a new prefix): the lock is then
# taken over once it has been held 5 s rather than at once.
def test_hosts_killed_in_the_throttlers_lock_and_mid_order_leave_the_others_going(sim, velto, sessions,
                                                                                  build_dir, tmp_path):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    velto.configure(paid=False, log_level=2)  # the basic plan: the throttler counts every call
    survivor = sessions(velto)  # holds the throttler's and the order counter's blocks throughout
    assert survivor(LOGIN_BASIC)["ok"]
    first = survivor("buy AAPL 1")
    assert first["ok"]

    # A second host dies while its order's answer is held: it has taken the next number.
    mid_order = Host(build_dir, tmp_path / "mid_order", sim)
    mid_order.configure(paid=False)
    sim.delay_next("/paper/v2/orders", delay_ms=3000, method="POST")
    dying = mid_order.start(LOGIN_BASIC, "buy AAPL 1")
    end = time.monotonic() + 30
    while len(sim.request_log("/paper/v2/orders", method="POST")) < 2 and time.monotonic() < end:
        time.sleep(0.05)
    mid_order.kill(dying)
    held_until = time.monotonic() + 3.5

    # A third dies holding the throttler's lock, taken for its login's first request.
    holder = Host(build_dir, tmp_path / "holder", sim)
    holder.configure(paid=False, log_level=2)
    holding = holder.start(LOGIN_BASIC, env={"KAVORY_TEST_THROTTLER_HOLD_MS": "600000"})
    held = re.compile(r"holding the throttler's lock for \d+ ms, pid=(\d+)")
    end = time.monotonic() + 60
    while not held.search(plugin_log(holder)) and time.monotonic() < end:
        time.sleep(0.1)
    found = held.search(plugin_log(holder))
    assert found, "the host never took the throttler's lock"
    window_before = throttler_window(BASIC[0])
    since = sim.request_log()[-1]["seq"]
    holder.kill(holding)

    # The survivor takes the lock over at its next call instead of waiting for ever.
    later = answered_within(30, lambda: survivor("buy AAPL 1"))
    assert later["ok"]
    assert f"Throttler lock of ended process {found.group(1)} taken over" in plugin_log(velto)
    # A host process started now counts on from the same numbers.
    fresh = Host(build_dir, tmp_path / "fresh", sim)
    fresh.configure(paid=False)
    newest = fresh.run(LOGIN_BASIC, "buy AAPL 1").result("buy")
    assert newest["ok"]
    assert later["tradeId"] == first["tradeId"] + 2 and newest["tradeId"] == first["tradeId"] + 3

    # The dead host's order reached the brokerage with its own number: none is missing or twice.
    time.sleep(max(0.0, held_until - time.monotonic()))
    assert order_numbers(sim, BASIC[0]) == [first["tradeId"] + n for n in range(4)]
    window_after = throttler_window(BASIC[0])
    if window_before is not None and window_after[0] == window_before[0]:
        # Every call since was counted on top of the window the dead holder left (unless a new
        # minute's window opened meanwhile).
        assert window_after[1] == window_before[1] + len(sim.request_log(since=since))


def test_a_host_killed_during_an_order_leaves_the_next_one_a_clean_start(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.02)
    first = velto.run(LOGIN_BASIC, "buy AAPL 1").result("buy")
    assert first["ok"]
    # The next order's answer is held; the process dies waiting for it, holding the throttler's
    # and the order counter's shared memory.
    sim.delay_next("/paper/v2/orders", delay_ms=5000, method="POST")
    host = velto.start(LOGIN_BASIC, "buy AAPL 1")
    end = time.monotonic() + 10
    while len([e for e in sim.request_log("/paper/v2/orders", method="POST")]) < 2 and time.monotonic() < end:
        time.sleep(0.05)
    held_until = time.monotonic() + 5.5
    velto.kill(host)

    run = velto.run(LOGIN_BASIC, "buy AAPL 1", options=("--timeout", "10"))
    later = run.result("buy")
    assert later["ok"] and later["tradeId"] > first["tradeId"]
    # The dead process's order reaches the brokerage after it died; whichever of the two
    # arrives second with a number already taken is refused, never taken twice.
    time.sleep(max(0.0, held_until - time.monotonic()))
    ids = [o["client_order_id"] for o in sim.account("paper", BASIC[0])["orders"]]
    assert len(ids) == len(set(ids)) and f"VELTO_{later['tradeId']}" in ids
