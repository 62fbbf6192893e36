"""Starting and stopping the simulator, its options, TLS, the ticker and the rate limit."""

import asyncio
import json
import shutil
import signal
import ssl
import subprocess

import aiohttp
import pytest

from simctl import READY, SCRIPT, Simulator


def test_ready_line_then_a_clean_exit_on_sigterm_and_sigint():
    for sig in (signal.SIGTERM, signal.SIGINT):
        with Simulator() as sim:
            assert READY.match("kavory_sim listening on " + sim.url)
            assert sim.url.startswith("http://127.0.0.1:") and sim.port > 0
            # With no --key the demo key works.
            assert sim.rest("GET", "/paper/v2/account", key="DEMOKEY", secret="DEMOSECRET")[0] == 200
            sim.process.send_signal(sig)
            assert sim.process.wait(10) == 0


def test_an_open_stream_does_not_hold_up_the_exit():
    with Simulator() as sim:
        run_with_open_stream(sim)


def run_with_open_stream(sim):
    async def connect():
        session = aiohttp.ClientSession()
        ws = await session.ws_connect(sim.stream_url())
        await ws.receive()
        return session, ws

    loop = asyncio.new_event_loop()
    session, ws = loop.run_until_complete(connect())
    try:
        assert sim.stop() == 0
    finally:
        loop.run_until_complete(session.close())
        loop.close()


@pytest.mark.parametrize("args, complaint", [
    (["--key", "ONLYID"], "a key is ID:SECRET"),
    (["--key", "A:B:gold"], "a key's plan is basic or paid"),
    (["--market", "sometimes"], "invalid choice"),
    (["--tls-cert", "c.pem"], "--tls-cert and --tls-key go together"),
    (["--fill-delay-ms", "-1"], "--fill-delay-ms must not be negative"),
    (["--host", "0.0.0.0"], "--key is required when listening on a non-loopback address"),
    (["--symbols", "-1"], "--symbols must be 0 to 10000"),
    (["--symbols", "10001"], "--symbols must be 0 to 10000"),
])
def test_bad_options_are_refused_before_listening(args, complaint):
    done = subprocess.run(["/usr/bin/python3", SCRIPT, "--port", "0"] + args,
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 2
    assert complaint in done.stderr
    assert "listening" not in done.stdout


def test_a_missing_certificate_is_reported(tmp_path):
    done = subprocess.run(["/usr/bin/python3", SCRIPT, "--port", "0", "--tls-cert",
                           str(tmp_path / "none.pem"), "--tls-key", str(tmp_path / "none.key")],
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert "cannot use the TLS certificate" in done.stderr


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a test certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return str(cert), str(key)


def test_tls_serves_https_and_wss(certificate):
    cert, key = certificate
    with Simulator(tls_cert=cert, tls_key=key, quote_interval_ms=0) as sim:
        assert sim.url.startswith("https://127.0.0.1:")
        assert sim.stream_url().startswith("wss://")
        assert sim.rest("GET", "/live/v2/clock")[0] == 200

        async def stream():
            context = ssl.create_default_context(cafile=cert)
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(sim.stream_url("sip"), ssl=context) as ws:
                    msg = await asyncio.wait_for(ws.receive(), 5)
                    return json.loads(msg.data)
        assert asyncio.run(stream()) == [{"T": "success", "msg": "connected"}]


def streamed_quotes(sim, symbol, messages, after_subscribing=lambda: None):
    """(type, symbol) of every item in the first `messages` stream messages that follow a
    subscription to the quotes of `symbol` with the demo key."""
    async def stream():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(sim.stream_url()) as ws:
                await ws.receive()
                await ws.send_json({"action": "auth", "key": "DEMOKEY", "secret": "DEMOSECRET"})
                await ws.receive()
                await ws.send_json({"action": "subscribe", "quotes": [symbol]})
                await ws.receive()
                after_subscribing()
                kinds = []
                for _ in range(messages):
                    msg = await asyncio.wait_for(ws.receive(), 5)
                    kinds += [(m["T"], m["S"]) for m in json.loads(msg.data)]
                return kinds
    return asyncio.run(stream())


def test_the_ticker_streams_quotes_at_its_own_pace():
    with Simulator(quote_interval_ms=20) as sim:
        assert streamed_quotes(sim, "SPY", 3) == [("q", "SPY")] * 3


def test_the_rate_limit_answers_429_with_the_error_object():
    with Simulator(rate_limit=3, quote_interval_ms=0) as sim:
        statuses = [sim.rest("GET", "/paper/v2/clock")[0] for _ in range(3)]
        assert statuses == [200, 200, 200]
        assert sim.rest("GET", "/paper/v2/clock") == (
            429, {"code": 42910000, "message": "rate limit exceeded"})


def test_a_synthetic_catalogue_lists_prices_and_streams_its_symbols():
    with Simulator(quote_interval_ms=0, extra_args=("--symbols", "1500")) as sim:
        assets = sim.rest("GET", "/paper/v2/assets?asset_class=us_equity&status=active",
                          key="DEMOKEY", secret="DEMOSECRET")[1]
        generated = [a["symbol"] for a in assets if a["symbol"].startswith("SYN")]
        assert generated == ["SYN%04d" % i for i in range(1500)]
        assert "AAPL" in [a["symbol"] for a in assets]  # the well-known ones stay
        wanted = ["SYN0000", "SYN0749", "SYN1499"]
        status, quotes = sim.rest("GET", "/v2/stocks/quotes/latest?symbols=" + ",".join(wanted),
                                  key="DEMOKEY", secret="DEMOSECRET")
        assert status == 200 and sorted(quotes["quotes"]) == wanted
        assert all(q["ap"] > 0 for q in quotes["quotes"].values())
        assert ("q", "SYN1499") in streamed_quotes(sim, "SYN1499", 1, after_subscribing=sim.tick)
