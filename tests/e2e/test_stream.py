"""Live prices: the plugin on velto_host streams through the real velto_websocket_proxy from the
simulator's market-data stream, falls back to REST and comes back.

Every test here starts its own proxy (the plugin launches it from the test's host folder) and
kills what it started when it ends. The proxy's shared-memory names are fixed per machine, so a
proxy that some other run left on the machine would serve these tests instead: they are skipped
then.

    KAVORY_E2E_PROXY_LOCKED=1 KAVORY_BUILD_DIR=build /usr/bin/python3 -m pytest -q tests/e2e/test_stream.py
"""

import concurrent.futures
import json
import os
import re
import subprocess
import time

import pytest

from conftest import BASIC, LOGIN_BASIC, LOGIN_PAPER, PAID, PROXY, Host, kill_proxies, plugin_log, proxy_processes

# ctest runs this file as e2e_stream_tests_idle_wait_1 and _0, under the resource lock "velto_proxy_shm" that every
# test of a real proxy holds; the folder's own run (e2e_tests) leaves it out.
pytestmark = pytest.mark.skipif(not os.environ.get("KAVORY_E2E_PROXY_LOCKED"),
                                reason="runs as e2e_stream_tests, under the proxy's resource lock")


def wait_for(condition, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


@pytest.fixture
def own_proxies(tmp_path):
    """Skips when a proxy of another run serves the machine; kills the proxies this test's host
    folders started."""
    foreign = proxy_processes()
    if foreign:
        pytest.skip(f"another {PROXY} runs on this machine: {sorted(foreign.values())}")
    yield lambda: {pid: exe for pid, exe in proxy_processes().items() if exe.startswith(str(tmp_path))}
    kill_proxies(lambda pid, exe: exe.startswith(str(tmp_path)))


@pytest.fixture
def quick_idle(monkeypatch):
    """The proxy started by the plugin inherits the host's environment: let it end soon after
    its last client left, so that the next test finds none."""
    monkeypatch.setenv("VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS", "1500")


def stream_host(velto, **more):
    # ctest runs this file once with each way the plugin's reader waits (KavoryIdleWait).
    idle_wait = os.environ.get("KAVORY_E2E_IDLE_WAIT")
    if idle_wait is not None:
        more.setdefault("KavoryIdleWait", idle_wait)
    velto.configure(websocket=True, log_level=5, log_type=255, **more)
    return velto


def price_requests(sim, since=0):
    return [e for e in sim.request_log(since=since) if e["path"].startswith("/v2/stocks")]


def last_seq(sim):
    entries = sim.request_log()
    return entries[-1]["seq"] if entries else 0


def sent_texts(sim):
    return [json.loads(e["text"]) for e in sim.stream_log()]


def assert_streamed(host, sim, symbol):
    """Soon reads ask REST nothing: the stream has brought the symbol's price."""
    def answered_by_stream():
        since = last_seq(sim)
        assert host(f"asset {symbol}")["ok"]
        return not price_requests(sim, since)

    assert wait_for(answered_by_stream, 5)
    since = last_seq(sim)
    for _ in range(5):
        assert host(f"asset {symbol}")["ok"]
    assert price_requests(sim, since) == []


def test_login_opens_and_authenticates_the_stream(sim, velto, own_proxies, quick_idle):
    run = stream_host(velto).run(LOGIN_PAPER, "logout")
    assert run.result("login")["ok"]
    assert "Unable to open Kavory websocket. Prices will be pulled from REST API." not in run.messages
    assert not [m for m in run.messages if m.startswith("Failed to launch")], run.messages
    auth = [t for t in sent_texts(sim) if t.get("action") == "auth"]
    assert auth == [{"action": "auth", "key": PAID[0], "secret": "<redacted>"}]
    log = plugin_log(velto)
    assert "Authenticated." in log and "Proxy server connected, pid=" in log
    assert PAID[1] not in log  # the secret is never logged


def test_prices_come_from_the_stream_while_it_is_up(sim, velto, own_proxies, quick_idle, sessions):
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"]
    assert host("asset AAPL")["ok"]  # subscribes, seeds from REST
    since = last_seq(sim)
    for ask in (101.0, 102.0, 103.0):
        sim.set_price("AAPL", bid=ask - 0.1, ask=ask)  # subscribers get the quote at once
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(ask), 5)
    assert host("asset AAPL")["spread"] == pytest.approx(0.1)
    assert price_requests(sim, since) == []
    subscribed = [t for t in sent_texts(sim) if t.get("action") == "subscribe"]
    assert subscribed == [{"action": "subscribe", "quotes": ["AAPL"]}]


@pytest.mark.parametrize("proxy_level, traffic", [(None, False), ("4", True)])
def test_the_proxy_logs_events_and_every_message_only_when_the_setting_asks(sim, velto, own_proxies, quick_idle,
                                                                              sessions, proxy_level, traffic):
    more = {} if proxy_level is None else {"KavoryProxyLogLevel": proxy_level}
    host = sessions(stream_host(velto, **more))
    assert host(LOGIN_PAPER)["ok"]
    assert host("asset AAPL")["ok"]
    sim.set_price("AAPL", bid=150.0, ask=150.2)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(150.2), 5)
    proxy_log = lambda: open(velto.path("Log", "WebsocketProxy.log"), errors="replace").read()
    # The events are there at any level the plugin starts the proxy with.
    assert wait_for(lambda: re.search(r"Subscribe AAPL .*client=", proxy_log()), 5), proxy_log()
    assert "Websocket connected. id=" in proxy_log()
    if traffic:
        assert wait_for(lambda: re.search(r'<-- \(\d+, 0\) .*"AAPL"', proxy_log()), 5), proxy_log()
    else:
        assert "<-- (" not in proxy_log()


def test_basic_plan_streams_trades_only_for_the_trade_price(sim, velto, own_proxies, quick_idle, sessions):
    host = sessions(stream_host(velto, paid=False))
    assert host(LOGIN_BASIC)["ok"]
    assert host("command SET_PRICETYPE 2")["ok"]
    assert host("asset MSFT")["ok"]
    since = last_seq(sim)
    sim.set_price("MSFT", bid=400.0, ask=400.2, last=400.1)
    assert wait_for(lambda: host("asset MSFT")["price"] == pytest.approx(400.1), 5)
    assert price_requests(sim, since) == []
    assert [t for t in sent_texts(sim) if t.get("action") == "subscribe"] == \
        [{"action": "subscribe", "trades": ["MSFT"]}]
    assert sim.stream_connections()[0]["feed"] == "iex"


@pytest.mark.parametrize("paid", [True, False])
def test_a_price_type_change_streams_the_new_kind(sim, velto, own_proxies, quick_idle, sessions, paid):
    # Asked again for a symbol it streams, the proxy would answer "already subscribed" and never
    # pass the new kind on: the price would stay at the seed, or come from REST on every read.
    host = sessions(stream_host(velto, paid=paid))
    assert host(LOGIN_PAPER if paid else LOGIN_BASIC)["ok"]
    sim.set_price("AAPL", bid=100.0, ask=100.2, last=100.1)
    assert host("asset AAPL")["ok"]  # quotes
    assert host("command SET_PRICETYPE 2")["ok"]
    for last in (111.0, 112.0):
        sim.set_price("AAPL", bid=last - 0.1, ask=last + 0.1, last=last)
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(last), 5)
    assert sim.stream_connections()[0]["trades"] == ["AAPL"]
    assert host("command SET_PRICETYPE 0")["ok"]
    assert host("asset AAPL")["ok"]
    assert_streamed(host, sim, "AAPL")
    assert sim.stream_connections()[0]["quotes"] == ["AAPL"]


def test_messages_in_continuation_frames_are_read_whole(sim, velto, own_proxies, quick_idle, sessions):
    # A server whose writer flushes every few bytes: each frame's end used to read as the
    # message's end, so the subscription's reply and every quote were lost.
    sim.fragment_streams(16)
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"]
    assert host("asset AAPL")["ok"]
    assert "Failed to subscribe AAPL from Websocket. Price will be polled from REST API." not in host.messages
    sim.set_price("AAPL", bid=150.0, ask=150.2)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(150.2), 5)
    assert_streamed(host, sim, "AAPL")


@pytest.fixture
def second_build_dir(build_dir):
    """The build folder whose host the second host process of a test runs: this one, or the one
    that KAVORY_SECOND_BUILD_DIR names (a 32-bit build beside a 64-bit one, whose processes share
    one proxy as well)."""
    return os.environ.get("KAVORY_SECOND_BUILD_DIR") or build_dir


def test_two_hosts_share_one_websocket_and_one_subscription(sim, velto, own_proxies, quick_idle, sessions,
                                                            tmp_path, second_build_dir):
    first = sessions(stream_host(velto))
    second_host = stream_host(Host(second_build_dir, tmp_path / "second", sim))
    assert first(LOGIN_PAPER)["ok"] and first("asset AAPL")["ok"]

    second = sessions(second_host)
    assert second(LOGIN_PAPER)["ok"]
    started = time.monotonic()
    result = second("asset AAPL")
    assert result["ok"] and result["price"] is not None
    assert time.monotonic() - started < 5  # confirmed at once, not after a 10 s wait
    assert not [m for m in second.messages if m.startswith("Failed to subscribe")]

    sim.set_price("AAPL", bid=150.0, ask=150.5)
    for host in (first, second):
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(150.5), 5)
    connections = sim.stream_connections()
    assert len(connections) == 1 and connections[0]["quotes"] == ["AAPL"]
    assert [t for t in sent_texts(sim) if t.get("action") == "subscribe"] == \
        [{"action": "subscribe", "quotes": ["AAPL"]}]
    assert len(own_proxies()) == 1


def test_two_hosts_with_other_price_types_on_one_symbol_both_stream(sim, velto, own_proxies, quick_idle, sessions,
                                                                   tmp_path, second_build_dir):
    # Counted by symbol, the second host's trades were answered "already subscribed" and never
    # asked for: it read the seed, or REST, for ever.
    quoting = sessions(stream_host(velto))
    assert quoting(LOGIN_PAPER)["ok"] and quoting("asset AAPL")["ok"]
    trading = sessions(stream_host(Host(second_build_dir, tmp_path / "trading", sim)))
    assert trading(LOGIN_PAPER)["ok"] and trading("command SET_PRICETYPE 2")["ok"] and trading("asset AAPL")["ok"]
    for last in (120.0, 121.0):
        sim.set_price("AAPL", bid=last - 0.2, ask=last + 0.2, last=last)
        assert wait_for(lambda: quoting("asset AAPL")["price"] == pytest.approx(last + 0.2), 5)
        assert wait_for(lambda: trading("asset AAPL")["price"] == pytest.approx(last), 5)
    assert_streamed(trading, sim, "AAPL")
    connections = sim.stream_connections()
    assert len(connections) == 1 and connections[0]["trades"] == ["AAPL"] and connections[0]["quotes"] == ["AAPL"]

    # The trading host leaves: its trades end, the other host's quotes stay.
    assert trading("logout")["ok"]
    assert wait_for(lambda: sim.stream_connections()[0]["trades"] == [], 5)
    assert sim.stream_connections()[0]["quotes"] == ["AAPL"]
    sim.set_price("AAPL", bid=122.0, ask=122.4)
    assert wait_for(lambda: quoting("asset AAPL")["price"] == pytest.approx(122.4), 5)


def test_eight_hosts_logging_in_at_once_all_stream_with_one_authentication(sim, velto, own_proxies, quick_idle,
                                                                            sessions, tmp_path, second_build_dir):
    # While the greeting was held back, every host joined "an authenticated websocket": each
    # sent its own authentication and subscriptions before any was answered, and saw
    # "already authenticated (403)" and "not authenticated (401)"; one of the eight streamed.
    sim.hold_greetings(3000)
    hosts = [sessions(stream_host(velto))]
    hosts += [sessions(stream_host(Host(second_build_dir, tmp_path / f"host{i}", sim))) for i in range(1, 8)]
    with concurrent.futures.ThreadPoolExecutor(len(hosts)) as pool:
        logins = list(pool.map(lambda host: host(LOGIN_PAPER), hosts))
        assert all(login["ok"] for login in logins), logins
        symbols = ["AAPL", "MSFT"]
        assets = list(pool.map(lambda pair: pair[0](f"asset {pair[1]}"), [(h, symbols[i % 2]) for i, h in enumerate(hosts)]))
        assert all(asset["ok"] for asset in assets), assets
    for host in hosts:
        shown = [m for m in host.messages if "authenticated (" in m or m.startswith("Unable to open Kavory websocket")
                 or m.startswith("Failed to subscribe")]
        assert shown == [], shown
    sim.set_price("AAPL", bid=140.0, ask=140.5)
    sim.set_price("MSFT", bid=410.0, ask=410.5)
    for index, host in enumerate(hosts):
        symbol, ask = ("AAPL", 140.5) if index % 2 == 0 else ("MSFT", 410.5)
        assert wait_for(lambda: host(f"asset {symbol}")["price"] == pytest.approx(ask), 5), index
    assert len(sim.stream_connections()) == 1 and len(own_proxies()) == 1
    assert len([t for t in sent_texts(sim) if t.get("action") == "auth"]) == 1


def test_another_key_gets_a_websocket_of_its_own(sim, velto, own_proxies, quick_idle, sessions, tmp_path,
                                                 second_build_dir):
    # Shared by URL alone, a host of another key joined a websocket authenticated with the first.
    paper = sessions(stream_host(velto, paid=False))
    assert paper(LOGIN_BASIC)["ok"] and paper("asset AAPL")["ok"]
    other = sessions(stream_host(Host(second_build_dir, tmp_path / "other", sim), paid=False))
    assert other(LOGIN_PAPER)["ok"] and other("asset AAPL")["ok"]
    connections = sim.stream_connections()
    assert len(connections) == 2, connections
    assert sorted(c["key_id"] for c in connections) == sorted([BASIC[0], PAID[0]])
    sim.set_price("AAPL", bid=150.0, ask=150.5)
    for host in (paper, other):
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(150.5), 5)


def test_a_stream_open_that_hangs_holds_no_other_host(sim, velto, own_proxies, quick_idle, sessions, tmp_path,
                                                     second_build_dir):
    # The proxy's main thread waited in one websocket's open: meanwhile no other host was served.
    # This host's stream endpoint takes the connection and never answers the handshake.
    import socket
    import threading

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    hanging_url = f"ws://127.0.0.1:{silent.getsockname()[1]}"
    hanging_host = Host(second_build_dir, tmp_path / "hanging", sim)
    hanging = sessions(stream_host(hanging_host, KavoryStreamUrl=hanging_url))
    other = sessions(stream_host(velto))
    login = {}
    logging_in = threading.Thread(target=lambda: login.update(hanging(LOGIN_PAPER)))
    logging_in.start()
    try:
        assert wait_for(lambda: own_proxies(), 10), "the hanging host started no proxy"
        assert other(LOGIN_PAPER)["ok"] and other("asset AAPL")["ok"]
        assert_streamed(other, sim, "AAPL")
        assert logging_in.is_alive(), "the other host streamed only once the hanging open had ended"
    finally:
        logging_in.join(60)
        silent.close()
    assert login.get("ok"), login
    assert "Unable to open Kavory websocket" in " ".join(hanging.messages), hanging.messages
    # The proxy (started from the hanging host's folder) handled the other host's subscription
    # before it gave the hanging open up.
    proxy_log = open(hanging_host.path("Log", "WebsocketProxy.log"), errors="replace").read()
    subscribed = proxy_log.find("Subscribe AAPL")
    refused = proxy_log.find("Failed to open websocket " + hanging_url)
    assert 0 <= subscribed < refused, proxy_log
    sim.set_price("AAPL", bid=160.0, ask=160.5)
    assert wait_for(lambda: other("asset AAPL")["price"] == pytest.approx(160.5), 5)
    assert len(own_proxies()) == 1


class StreamHolder:
    """Another program or machine: a stream connection of its own, authenticated with a key,
    held until closed."""

    def __init__(self, url, key, secret):
        import asyncio
        import threading

        import aiohttp

        self.authenticated = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._stop = None

        async def hold():
            self._stop = asyncio.Event()
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(url) as ws:
                    await ws.receive()  # the greeting
                    await ws.send_str(json.dumps({"action": "auth", "key": key, "secret": secret}))
                    if "authenticated" in (await ws.receive()).data:
                        self.authenticated.set()
                    await self._stop.wait()

        self._thread = threading.Thread(target=lambda: self._loop.run_until_complete(hold()), daemon=True)
        self._thread.start()

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


def test_a_key_whose_stream_is_held_elsewhere_gets_rest_prices_and_the_stream_once_free(sim, velto, own_proxies,
                                                                                        quick_idle, sessions):
    holder = StreamHolder(sim.stream_url("iex"), *PAID)
    assert holder.authenticated.wait(10)
    host = sessions(stream_host(velto, paid=False))
    assert host(LOGIN_PAPER)["ok"]
    told = [m for m in host.messages if "held by another program or machine" in m]
    assert len(told) == 1, host.messages
    assert "Unable to open Kavory websocket. Prices will be pulled from REST API." not in host.messages
    assert not [m for m in host.messages if "(406)" in m or m == "Websocket disconnected"], host.messages

    # REST answers, and the retries that meet the limit again say nothing more.
    sim.set_price("AAPL", bid=80.0, ask=80.5)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(80.5), 5)
    assert price_requests(sim)
    end = time.monotonic() + 7
    while time.monotonic() < end:
        assert host("asset AAPL")["ok"]
        time.sleep(0.2)
    assert len([m for m in host.messages if "held by another program or machine" in m]) == 1, host.messages

    # Once the other connection is gone, a retry takes the stream.
    holder.close()
    assert wait_for(lambda: host("asset AAPL")["ok"] and "Websocket reopened." in host.messages, 30, step=0.5)
    assert host("asset AAPL")["ok"]
    sim.set_price("AAPL", bid=81.0, ask=81.5)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(81.5), 5)
    assert_streamed(host, sim, "AAPL")


def stream_closed(host):
    """Whether the plugin's stream has lost its websocket, as its status line tells it; what it
    shows the trader of it waits for the next price read."""
    host("sleep 100")
    return " stream=closed " in host("status")["status"]


def test_dropped_connection_is_reopened_by_the_next_price_read(sim, velto, own_proxies, quick_idle, sessions):
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"] and host("asset AAPL")["ok"]
    sim.clear_stream_log()
    assert sim.drop_streams() == 1
    assert wait_for(lambda: stream_closed(host), 10)
    assert "Websocket disconnected" not in host.messages  # told at the plugin's next price read

    sim.set_price("AAPL", bid=110.0, ask=110.25)
    since = last_seq(sim)
    result = host("asset AAPL")  # reopens and resubscribes; this price comes from REST
    assert result["price"] == pytest.approx(110.25) and price_requests(sim, since)
    assert "Websocket disconnected" in host.messages and "Websocket reopened." in host.messages
    actions = [t["action"] for t in sent_texts(sim)]
    assert actions == ["auth", "subscribe"]
    sim.set_price("AAPL", bid=120.0, ask=120.25)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(120.25), 5)
    assert_streamed(host, sim, "AAPL")


def test_killed_proxy_gives_rest_prices_then_a_new_proxy(sim, velto, own_proxies, quick_idle, sessions):
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"] and host("asset AAPL")["ok"]
    started = own_proxies()
    if len(started) != 1:
        pytest.skip("a proxy of another run took this test's place")
    (first_proxy,) = started
    killed = time.monotonic()
    kill_proxies(lambda pid, exe: pid == first_proxy)

    # Within the silence rule the stream is given up and prices come from REST again.
    since = last_seq(sim)
    sim.set_price("AAPL", bid=90.0, ask=90.5)
    assert wait_for(lambda: stream_closed(host), 20)
    assert time.monotonic() - killed < 18
    assert host("asset AAPL")["price"] == pytest.approx(90.5)  # reopens; REST answers this one
    assert price_requests(sim, since)
    assert "Websocket disconnected" in host.messages

    # The reopening started a new proxy, and the stream serves again.
    assert "Websocket reopened." in host.messages
    proxies = proxy_processes()
    assert proxies and first_proxy not in proxies
    sim.set_price("AAPL", bid=91.0, ask=91.5)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(91.5), 5)
    assert_streamed(host, sim, "AAPL")


def test_a_host_killed_mid_stream_leaves_the_proxy_serving_the_others(sim, velto, own_proxies, quick_idle, sessions,
                                                                     tmp_path, second_build_dir, monkeypatch):
    # The proxy inherits this from the first host: it drops a client silent for 4 s, not 30 s.
    monkeypatch.setenv("VELTO_PROXY_TEST_CLIENT_SILENCE_MS", "4000")
    first = sessions(stream_host(velto))
    assert first(LOGIN_PAPER)["ok"] and first("asset AAPL")["ok"]
    doomed_host = stream_host(Host(second_build_dir, tmp_path / "doomed", sim))
    doomed = sessions(doomed_host)
    assert doomed(LOGIN_PAPER)["ok"] and doomed("asset AAPL")["ok"] and doomed("asset MSFT")["ok"]
    sim.set_price("AAPL", bid=130.0, ask=130.5)
    for host in (first, doomed):
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(130.5), 5)

    # Killed while it reads the broadcast queue and beats on the request queue.
    sim.tick(count=50, symbols=["AAPL"])
    doomed_host.kill(doomed.process)
    proxy_log = lambda: open(velto.path("Log", "WebsocketProxy.log"), errors="replace").read()
    registered = re.findall(r"Register client (\d+) connected", proxy_log())
    assert len(registered) == 2, registered
    assert wait_for(lambda: f"Client {registered[1]} heartbeat lost" in proxy_log(), 20)
    # What only the killed host streamed ends; what the other one streams stays.
    assert wait_for(lambda: sim.stream_connections()[0]["quotes"] == ["AAPL"], 5), sim.stream_connections()

    # The proxy serves the host that lives, and a host process started now registers anew.
    sim.set_price("AAPL", bid=131.0, ask=131.5)
    assert wait_for(lambda: first("asset AAPL")["price"] == pytest.approx(131.5), 5)
    newcomer = sessions(stream_host(Host(second_build_dir, tmp_path / "newcomer", sim)))
    assert newcomer(LOGIN_PAPER)["ok"] and newcomer("asset AAPL")["ok"]
    assert "Unable to open Kavory websocket. Prices will be pulled from REST API." not in newcomer.messages
    sim.set_price("AAPL", bid=132.0, ask=132.5)
    for host in (first, newcomer):
        assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(132.5), 5)
    assert_streamed(newcomer, sim, "AAPL")
    assert len(own_proxies()) == 1 and len(sim.stream_connections()) == 1


# How long the proxy lets a websocket go without a pong before closing it (the socket
# library's hang-up bound), and the slack of its one-second timers and of this test's polling.
HANG_UP_S = 15
SLACK_S = 3


def test_stalled_stream_is_closed_and_prices_come_from_rest_until_it_recovers(sim, velto, own_proxies,
                                                                               quick_idle, sessions):
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"] and host("asset AAPL")["ok"]
    assert_streamed(host, sim, "AAPL")

    # The stream goes silent with its TCP connection open: no quote, no pong.
    sim.stall_streams()
    stalled = time.monotonic()
    assert wait_for(lambda: stream_closed(host), HANG_UP_S + SLACK_S)
    assert time.monotonic() - stalled <= HANG_UP_S + SLACK_S

    # While it stays silent, the reopening fails within the same bound and REST answers.
    sim.set_price("AAPL", bid=70.0, ask=70.5)
    since = last_seq(sim)
    started = time.monotonic()
    assert host("asset AAPL")["price"] == pytest.approx(70.5)
    assert time.monotonic() - started <= HANG_UP_S + SLACK_S
    assert price_requests(sim, since)
    assert "Websocket disconnected" in host.messages
    assert "Websocket reopened." not in host.messages

    # Once the simulator answers again, the next read reopens and the stream serves again.
    sim.resume_streams()
    sim.set_price("AAPL", bid=71.0, ask=71.5)
    assert host("asset AAPL")["price"] == pytest.approx(71.5)
    assert "Websocket reopened." in host.messages
    sim.set_price("AAPL", bid=72.0, ask=72.5)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(72.5), 5)
    assert_streamed(host, sim, "AAPL")
    assert "heatbeat timeout" not in plugin_log(velto)  # the proxy itself stayed up


def test_a_key_the_stream_refuses_shows_one_message_and_prices_come_from_rest(sim, velto, own_proxies, quick_idle,
                                                                            sessions):
    # A basic-plan key on the paid plan's feed: REST accepts it, the SIP stream refuses it.
    host = sessions(stream_host(velto, paid=True))
    assert host(LOGIN_BASIC)["ok"]
    refusals = [m for m in host.messages if "insufficient subscription" in m]
    assert len(refusals) == 1, host.messages
    sim.set_price("AAPL", bid=80.0, ask=80.5)
    since = last_seq(sim)
    assert host("asset AAPL")["price"] == pytest.approx(80.5)
    assert price_requests(sim, since)


# Under Wine the host is started through wine-run, to which a signal is no Ctrl-C, and the
# test client that writes raw records is a Linux program.
linux_only = pytest.mark.skipif(PROXY.endswith(".exe"), reason="needs the host's Ctrl-C and the Linux test client")


@linux_only
def test_the_host_aborting_the_stream_open_ends_it_promptly(sim, velto, own_proxies, quick_idle):
    # The stream says nothing, so the login waits for its greeting until the host gives up.
    stream_host(velto)
    sim.stall_streams()
    host = velto.start(LOGIN_PAPER, "asset AAPL")
    assert wait_for(lambda: sim.stream_connections(), 15), "the stream was never opened"
    time.sleep(0.5)
    output = velto.interrupt(host)
    results = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    assert [r["cmd"] for r in results if r["cmd"] not in ("open", "message")] == ["login", "logout"]


# Records that a broken or hostile process writes on the proxy's request queue: TYPE LENGTH
# [OFFSET=VALUE]... as proxy_test_client's raw command takes them.
GARBAGE_RECORDS = ["12 6", "2 10", "5 24 6=1 10=5000", "8 300 262=1 266=4000", "3 3", "9 271 266=4294967295",
                   "2 815 518=1"]


@linux_only
def test_garbage_on_the_request_queue_leaves_every_other_client_served(sim, velto, own_proxies, quick_idle,
                                                                       sessions, build_dir):
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"] and host("asset AAPL")["ok"]
    assert_streamed(host, sim, "AAPL")
    proxies = own_proxies()

    writer = subprocess.Popen([os.path.join(build_dir, "tests", "velto_websocket_proxy", "proxy", "proxy_test_client")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    script = "attach\n" + "".join(f"raw {record}\n" for record in GARBAGE_RECORDS)
    replies, _ = writer.communicate(script, timeout=60)
    assert replies.splitlines()[0] == "ok" and len(replies.splitlines()) == 1 + len(GARBAGE_RECORDS)

    assert own_proxies() == proxies  # the same proxy, still up
    sim.set_price("AAPL", bid=60.0, ask=60.5)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(60.5), 5)
    assert_streamed(host, sim, "AAPL")
    assert "Websocket disconnected" not in host.messages


def test_logout_unsubscribes_every_symbol_and_the_proxy_ends_after_10_seconds(sim, velto, own_proxies,
                                                                               sessions):
    host_folder = stream_host(velto)
    host = sessions(host_folder)
    assert host(LOGIN_PAPER)["ok"]
    for symbol in ("AAPL", "MSFT", "SPY"):
        assert host(f"asset {symbol}")["ok"]
    assert host("logout")["ok"]
    left = time.monotonic()
    host.close()

    # The unsubscription of all three, in one record, reached the proxy; the websocket itself
    # closes with the last client, which ends the brokerage's subscriptions whether or not the
    # texts got out before. The proxy logs it as it takes it from its queue, which may be after
    # logout returned.
    def unsubscribed():
        proxy_log = open(host_folder.path("Log", "WebsocketProxy.log")).read()
        return re.search(r"Unsubscribe \S+ \(3 symbols, kinds 3\) client=", proxy_log)
    assert wait_for(unsubscribed, 5)
    assert wait_for(lambda: all(c["quotes"] == [] for c in sim.stream_connections()), 5)
    assert own_proxies(), "the proxy ended at once"
    time.sleep(max(0.0, left + 7 - time.monotonic()))
    assert own_proxies(), "the proxy ended before 10 seconds"
    assert wait_for(lambda: not own_proxies(), 8), "the proxy still runs"


# ---- secure websockets ----
# The proxy verifies the stream's certificate, host name included, against the cert.pem beside it.
# A second simulator serves the stream over TLS with a self-signed certificate; REST stays on the
# plain one (the host's HTTP functions verify against the system's authorities, which do not
# vouch for a test certificate).


def make_certificate(folder, name):
    key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", pem], check=True, capture_output=True)
    return key, pem


@pytest.fixture
def tls_stream(tmp_path):
    """(simulator serving wss with a self-signed certificate, that certificate, another one)."""
    from simctl import Simulator
    key, pem = make_certificate(str(tmp_path), "server")
    _, stranger = make_certificate(str(tmp_path), "stranger")
    secure = Simulator(keys=[":".join(PAID) + ":paid"], quote_interval_ms=0, tls_cert=pem, tls_key=key,
                       stderr=subprocess.DEVNULL)
    secure.start()
    yield secure, pem, stranger
    secure.stop()


def secure_stream_host(velto, secure, authority):
    url = secure.url.replace("https", "wss", 1)
    stream_host(velto, KavoryStreamUrl=url)
    with open(authority) as source, open(velto.path("Plugin", "websocket_proxy", "cert.pem"), "w") as target:
        target.write(source.read())
    return velto


def test_a_secure_stream_verified_against_cert_pem_gives_prices(sim, velto, own_proxies, quick_idle, sessions,
                                                                 tls_stream):
    secure, pem, _ = tls_stream
    host = sessions(secure_stream_host(velto, secure, pem))
    assert host(LOGIN_PAPER)["ok"]
    assert "Unable to open Kavory websocket. Prices will be pulled from REST API." not in host.messages
    assert host("asset AAPL")["ok"]
    since = last_seq(sim)
    secure.set_price("AAPL", bid=201.0, ask=201.5)
    assert wait_for(lambda: host("asset AAPL")["price"] == pytest.approx(201.5), 5)
    assert price_requests(sim, since) == []
    assert [t["action"] for t in (json.loads(e["text"]) for e in secure.stream_log())] == ["auth", "subscribe"]


def test_a_secure_stream_from_an_unknown_issuer_is_refused_and_rest_answers(sim, velto, own_proxies, quick_idle,
                                                                            sessions, tls_stream):
    secure, _, stranger = tls_stream
    folder = secure_stream_host(velto, secure, stranger)
    host = sessions(folder)
    assert host(LOGIN_PAPER)["ok"]
    assert "Unable to open Kavory websocket. Prices will be pulled from REST API." in host.messages

    def tls_reason_shown(messages):
        return any("certificate" in m.lower() or "tls" in m.lower() or "ssl" in m.lower() for m in messages)
    # The connection's own error reaches the user, not only the fallback.
    if not tls_reason_shown(host.messages):
        proxy_log = folder.path("Log", "WebsocketProxy.log")
        proxy_log = open(proxy_log, errors="replace").read()[-4000:] if os.path.exists(proxy_log) else "(none)"
        pytest.fail(f"no TLS reason in {host.messages}\nplugin log: {plugin_log(folder)[-4000:]}\n"
                    f"proxy log: {proxy_log}")
    sim.set_price("AAPL", bid=50.0, ask=50.5)
    since = last_seq(sim)
    assert host("asset AAPL")["price"] == pytest.approx(50.5)
    assert price_requests(sim, since)
    assert secure.stream_log() == []


def test_status_shows_the_plugins_side_and_the_proxys(sim, velto, own_proxies, quick_idle, sessions):
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"]
    assert_streamed(host, sim, "AAPL")
    status = host("status")
    assert status["ok"], status
    assert status["status"].startswith("version=")
    assert " stream=authenticated subscribed=AAPL prices=[AAPL stream " in status["status"]

    proxy = subprocess.run(velto.program(os.path.join("Plugin", "websocket_proxy", "velto_websocket_proxy"), "--status"),
                           capture_output=True, text=True, timeout=60)
    assert proxy.returncode == 0, proxy.stdout + proxy.stderr
    line = proxy.stdout
    client = re.search(r"clients=1 \[(\d+) Kavory\]", line)
    assert client, line
    assert f"websockets=1 [{sim.url.replace('http', 'ws', 1)}/v2/sip connected subscriptions=AAPL last_frame=" in line
    assert f"(pid {client.group(1)})" in line, "the one client is the slowest"


def test_a_refused_subscription_costs_one_symbol_and_a_new_login_asks_for_it_again(sim, velto, own_proxies,
                                                                                    quick_idle, sessions):
    sim.refuse_subscriptions(["AAPL"])
    host = sessions(stream_host(velto))
    assert host(LOGIN_PAPER)["ok"]
    assert host("subscribe AAPL,MSFT,IBM")["ok"]
    assert "Failed to subscribe AAPL from Websocket. Price will be polled from REST API." in host.messages
    assert "symbol limit exceeded (405)" in host.messages
    # The two others stream; AAPL is polled.
    assert_streamed(host, sim, "MSFT")
    assert_streamed(host, sim, "IBM")
    since = last_seq(sim)
    assert host("asset AAPL")["price"] > 0
    assert price_requests(sim, since), "AAPL from REST"
    status = host("status")["status"]
    assert " stream=authenticated " in status and "AAPL rest" in status, status

    sim.refuse_subscriptions([])
    assert host(LOGIN_PAPER)["ok"]
    assert_streamed(host, sim, "AAPL")
    assert_streamed(host, sim, "MSFT")
    assert "AAPL stream" in host("status")["status"]
