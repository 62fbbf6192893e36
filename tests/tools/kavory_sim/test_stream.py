"""The market-data stream protocol, and the control calls that steer the stream."""

import asyncio
import json

import aiohttp
import pytest

from simctl import Simulator

PAID = ("PAIDKEY", "PAIDSECRET")
BASIC = ("BASICKEY", "BASICSECRET")
WAIT = 3.0  # seconds any single expected message may take


@pytest.fixture(scope="module")
def stream_sim():
    with Simulator(keys=["PAIDKEY:PAIDSECRET:paid", "BASICKEY:BASICSECRET:basic"],
                   quote_interval_ms=0, auth_timeout_ms=400) as sim:
        yield sim


@pytest.fixture
def sim(stream_sim):
    stream_sim.reset()
    yield stream_sim


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


async def receive(ws):
    msg = await asyncio.wait_for(ws.receive(), WAIT)
    assert msg.type == aiohttp.WSMsgType.TEXT, msg
    return json.loads(msg.data)


async def nothing_within(ws, seconds):
    try:
        msg = await asyncio.wait_for(ws.receive(), seconds)
    except asyncio.TimeoutError:
        return True
    return msg


class Client:
    """One stream connection, opened and (unless told otherwise) authenticated."""

    def __init__(self, sim, feed="iex", key=PAID, auth=True):
        self.sim, self.feed, self.key, self.auth = sim, feed, key, auth

    async def __aenter__(self):
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(self.sim.stream_url(self.feed), autoping=True)
        assert await receive(self.ws) == [{"T": "success", "msg": "connected"}]
        if self.auth:
            await self.send({"action": "auth", "key": self.key[0], "secret": self.key[1]})
            assert await receive(self.ws) == [{"T": "success", "msg": "authenticated"}]
        return self

    async def send(self, obj):
        await self.ws.send_str(obj if isinstance(obj, str) else json.dumps(obj))

    async def ask(self, obj):
        await self.send(obj)
        return await receive(self.ws)

    async def __aexit__(self, *exc):
        await self.ws.close()
        await self.session.close()


def test_subscribe_then_receive_quotes_and_trades_then_unsubscribe(sim):
    async def scenario():
        async with Client(sim) as c:
            reply = await c.ask({"action": "subscribe", "trades": ["AAPL"], "quotes": ["AAPL", "MSFT"]})
            assert reply == [{"T": "subscription", "trades": ["AAPL"], "quotes": ["AAPL", "MSFT"],
                              "bars": []}]
            sim.set_price("AAPL", 150.0, 150.02)
            batch = await receive(c.ws)
            assert [(m["T"], m["S"]) for m in batch] == [("q", "AAPL"), ("t", "AAPL")]
            assert (batch[0]["bp"], batch[0]["ap"], batch[1]["p"]) == (150.0, 150.02, 150.01)
            assert {"bs", "as", "t"} <= set(batch[0]) and {"s", "t", "i"} <= set(batch[1])
            sim.tick()
            batch = await receive(c.ws)
            assert sorted((m["T"], m["S"]) for m in batch) == [("q", "AAPL"), ("q", "MSFT"), ("t", "AAPL")]
            reply = await c.ask({"action": "unsubscribe", "trades": ["AAPL"], "quotes": ["AAPL"]})
            assert reply == [{"T": "subscription", "trades": [], "quotes": ["MSFT"], "bars": []}]
            sim.tick(symbols=["AAPL"])
            assert await nothing_within(c.ws, 0.3) is True
    run(scenario())


def test_a_refused_symbol_takes_none_of_its_subscription_until_it_is_allowed_again(sim):
    async def scenario():
        async with Client(sim) as c:
            assert await c.ask({"action": "subscribe", "quotes": ["MSFT"]}) == [
                {"T": "subscription", "trades": [], "quotes": ["MSFT"], "bars": []}]
            sim.refuse_subscriptions(["AAPL"])
            assert await c.ask({"action": "subscribe", "quotes": ["AAPL", "IBM"]}) == [
                {"T": "error", "code": 405, "msg": "symbol limit exceeded"}]
            assert await c.ask({"action": "unsubscribe", "quotes": ["AAPL"]}) == [
                {"T": "subscription", "trades": [], "quotes": ["MSFT"], "bars": []}]
            sim.reset()  # allows it again
            assert await c.ask({"action": "subscribe", "quotes": ["AAPL"]}) == [
                {"T": "subscription", "trades": [], "quotes": ["AAPL", "MSFT"], "bars": []}]
    run(scenario())


@pytest.mark.parametrize("feed, key, messages, expected", [
    ("iex", PAID, [{"action": "subscribe", "quotes": ["AAPL"]}], (401, "not authenticated")),
    ("iex", PAID, [{"action": "auth", "key": "PAIDKEY", "secret": "nope"}], (402, "auth failed")),
    ("iex", PAID, ["{not json"], (400, "invalid syntax")),
    ("iex", PAID, [{"action": "dance"}], (400, "invalid syntax")),
    ("iex", PAID, [{"action": "auth", "key": "PAIDKEY", "secret": "PAIDSECRET"},
                   {"action": "subscribe", "quotes": "AAPL"}], (400, "invalid syntax")),
    ("iex", PAID, [{"action": "auth", "key": "PAIDKEY", "secret": "PAIDSECRET"},
                   {"action": "auth", "key": "PAIDKEY", "secret": "PAIDSECRET"}],
     (403, "already authenticated")),
    ("sip", BASIC, [{"action": "auth", "key": "BASICKEY", "secret": "BASICSECRET"}],
     (409, "insufficient subscription")),
])
def test_protocol_errors(sim, feed, key, messages, expected):
    async def scenario():
        async with Client(sim, feed=feed, auth=False) as c:
            reply = None
            for message in messages:
                reply = await c.ask(message)
            code, msg = expected
            assert reply == [{"T": "error", "code": code, "msg": msg}]
    run(scenario())


def test_a_basic_key_may_use_iex_and_a_paid_key_sip(sim):
    async def scenario():
        async with Client(sim, feed="iex", key=BASIC):
            pass
        async with Client(sim, feed="sip", key=PAID):
            pass
    run(scenario())


def test_a_connection_that_never_authenticates_is_closed(sim):
    async def scenario():
        async with Client(sim, auth=False) as c:
            assert await receive(c.ws) == [{"T": "error", "code": 404, "msg": "auth timeout"}]
            msg = await asyncio.wait_for(c.ws.receive(), WAIT)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
    run(scenario())


def test_connections_are_listed_with_their_subscriptions_and_the_log_hides_secrets(sim):
    async def scenario():
        async with Client(sim, feed="sip") as c:
            await c.ask({"action": "subscribe", "quotes": ["SPY"], "trades": ["*"]})
            (conn,) = sim.stream_connections()
            assert (conn["feed"], conn["authenticated"], conn["key_id"]) == ("sip", True, "PAIDKEY")
            assert (conn["quotes"], conn["trades"], conn["remote"]) == (["SPY"], ["*"], "127.0.0.1")
            texts = [e["text"] for e in sim.stream_log()]
            assert "PAIDSECRET" not in json.dumps(texts)
            assert json.loads(texts[0]) == {"action": "auth", "key": "PAIDKEY", "secret": "<redacted>"}
        for _ in range(50):
            if not sim.stream_connections():
                break
            await asyncio.sleep(0.05)
        assert sim.stream_connections() == []
    run(scenario())


def test_raw_text_drop_and_stall(sim):
    async def scenario():
        async with Client(sim) as iex, Client(sim, feed="sip") as sip:
            await iex.ask({"action": "subscribe", "quotes": ["AAPL"]})
            assert sim.send_stream('[{"T":"q","S":"AAPL","ap":', feed="iex") == 1
            msg = await asyncio.wait_for(iex.ws.receive(), WAIT)
            assert msg.data == '[{"T":"q","S":"AAPL","ap":'
            sim.stall_streams()
            sim.tick(symbols=["AAPL"])
            assert await nothing_within(iex.ws, 0.3) is True
            sim.resume_streams()
            sim.tick(symbols=["AAPL"])
            assert (await receive(iex.ws))[0]["T"] == "q"
            assert sim.drop_streams(feed="sip", code=1012) == 1
            msg = await asyncio.wait_for(sip.ws.receive(), WAIT)
            assert (msg.type, msg.data) == (aiohttp.WSMsgType.CLOSE, 1012)
            assert [c["feed"] for c in sim.stream_connections()] == ["iex"]
    run(scenario())


def test_an_http_fault_refuses_the_websocket_upgrade(sim):
    sim.fail_next("/v2/iex", status=503)

    async def scenario():
        async with aiohttp.ClientSession() as session:
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await session.ws_connect(sim.stream_url("iex"))
            assert refused.value.status == 503
            ws = await session.ws_connect(sim.stream_url("iex"))
            assert await receive(ws) == [{"T": "success", "msg": "connected"}]
            await ws.close()
    run(scenario())


def test_numbered_quotes_count_each_symbols_ticks_and_carry_the_count_in_their_prices():
    async def scenario(sim):
        async with Client(sim, feed="sip") as c:
            await c.ask({"action": "subscribe", "quotes": ["AAPL", "F"], "trades": ["F"]})
            last = {}
            for _ in range(30):  # the ticker's own messages, 10 ms apart
                for m in await receive(c.ws):
                    price = m["ap"] if m["T"] == "q" else m["p"]
                    assert price == round(1 + m["n"] / 100, 2), m
                    if m["T"] == "q":
                        assert m["bp"] == round(m["ap"] - 0.01, 2)
                    kind = (m["T"], m["S"])
                    assert m["n"] == last.get(kind, m["n"] - 1) + 1, m
                    last[kind] = m["n"]
            assert set(last) == {("q", "AAPL"), ("q", "F"), ("t", "F")}
            status, reply = sim.rest("GET", "/v2/stocks/AAPL/quotes/latest")
            assert status == 200 and reply["quote"]["n"] >= last[("q", "AAPL")]
            assert sim.state()["numbered_quotes"] is True
    with Simulator(keys=["PAIDKEY:PAIDSECRET:paid"], quote_interval_ms=10, numbered_quotes=True) as sim:
        run(scenario(sim))


def test_a_second_connection_of_a_key_is_refused_until_the_first_is_gone(sim):
    async def scenario():
        async with Client(sim) as first, Client(sim, key=BASIC), Client(sim, feed="sip"):
            async with Client(sim, auth=False) as second:
                await second.send({"action": "auth", "key": PAID[0], "secret": PAID[1]})
                assert await receive(second.ws) == [{"T": "error", "code": 406, "msg": "connection limit exceeded"}]
                msg = await asyncio.wait_for(second.ws.receive(), WAIT)
                assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED), msg
            await first.ws.close()
        async with Client(sim):  # the key's connection is free again
            pass
        sim.limit_stream_connections(False)
        async with Client(sim), Client(sim):
            pass
        sim.reset()
        assert [c["authenticated"] for c in sim.stream_connections()] == []
    run(scenario())


def test_the_greeting_can_be_held_back(sim):
    async def scenario():
        sim.hold_greetings(250)  # within the module's 400 ms to authenticate
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(sim.stream_url("iex")) as ws:
                assert await nothing_within(ws, 0.15) is True
                assert await receive(ws) == [{"T": "success", "msg": "connected"}]
        sim.reset()
        async with Client(sim):  # greeted at once again
            pass
    run(scenario())
