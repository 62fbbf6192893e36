"""The Windows plugin on the Windows host, against the simulator: the stream setting off, so
prices come over REST through WinHTTP."""

import os

import pytest

from conftest import LOGIN_PAPER, PAID, WineHost

START = "2024-01-01T00:00:00Z"
END = "2024-02-01T12:00:00Z"


def test_plugin_loads_with_its_library_notices_and_every_entry_point(sim, velto):
    run = velto.run("exports")
    opened = run.result("open")
    assert opened["ok"] and opened["name"] == "Kavory" and opened["version"] == 2
    assert opened["missing"] == []
    # The host points the plugin's standard output at its error stream in JSON mode.
    assert run.stderr.startswith("**** DLL_PROCESS_ATTACH\n"), run.stderr
    assert "**** DLL_THREAD_DETACH\n" in run.stderr


def test_login_prices_an_order_its_close_and_history(sim, velto):
    sim.set_price("AAPL", bid=100.00, ask=100.05)
    run = velto.run(LOGIN_PAPER, "time", "account", "asset AAPL", "buy AAPL 10", "trade last")
    login = run.result("login")
    assert login["ok"], run.lines
    assert login["account"] == sim.account("paper", PAID[0])["account"]["account_number"]
    assert run.result("time")["market"] == "open"
    assert run.result("account")["balance"] == 100000.0
    asset = run.result("asset")
    assert asset["price"] == pytest.approx(100.05) and asset["spread"] == pytest.approx(0.05)
    assert run.messages_before("asset") == ["Subscribe AAPL"]
    buy = run.result("buy")
    assert buy["ok"] and buy["fill"] == 10 and buy["price"] == pytest.approx(100.05)
    assert run.result("trade")["filled"] == 10

    # A second host process closes the trade it finds at the brokerage by its client order id.
    sim.set_price("AAPL", bid=101.00, ask=101.05)
    later = velto.run(LOGIN_PAPER, f"trade {buy['tradeId']}", f"close {buy['tradeId']}",
                      f"history AAPL 1440 5 {START} {END}")
    close = later.result("close")
    assert close["ok"] and close["fill"] == 10, later.lines
    assert close["profit"] == pytest.approx((101.00 - 100.05) * 10)
    positions = [p for p in sim.account("paper", PAID[0])["positions"] if p["symbol"] == "AAPL"]
    assert not positions or float(positions[0]["qty"]) == 0

    history = later.result("history")
    assert history["ok"] and history["count"] == 5, later.lines
    times = [bar["time"] for bar in history["bars"]]
    assert times == sorted(times, reverse=True)  # newest first, as the host wants them
    assert all(bar["low"] <= bar["close"] <= bar["high"] for bar in history["bars"])


def test_a_host_folder_named_beyond_ascii(sim, build_dir, tmp_path):
    # Windows hands a program its arguments, and opens a narrow file name, in the ANSI code page,
    # in which most of the world's names cannot be written: here the folder given with --dir and
    # a history file named in a command.
    host = WineHost(build_dir, tmp_path / "Jürgen-Иван-张伟", sim)
    sim.set_price("AAPL", bid=100.00, ask=100.05)
    run = host.run(LOGIN_PAPER, "asset AAPL", f"history AAPL 1440 3 {START} {END} csv Prüfung-Иван.csv")
    assert run.result("login")["ok"], run.lines
    assert run.result("asset")["price"] == pytest.approx(100.05)
    assert run.result("history")["ok"], run.lines
    with open(host.path("Prüfung-Иван.csv")) as f:
        assert f.readline() == "Time,Open,High,Low,Close,Volume\n"


def test_transport_failure_reaches_the_user(sim, velto):
    # Nothing listens on the discard port of loopback: WinHTTP's refusal must come back as a
    # failed login with a message, not a hang or a crash.
    velto.configure()
    with open(velto.path("Velto.ini"), "a") as ini:
        ini.write("KavoryPaperUrl = http://127.0.0.1:9\n")
    run = velto.run(LOGIN_PAPER, options=("--timeout", "5"))
    assert not run.result("login")["ok"]
    assert run.messages_before("login"), run.lines


def test_without_the_proxy_the_stream_gives_way_to_rest_with_one_message(sim, velto):
    # A host folder whose proxy program was not installed: the launch fails once, and REST serves.
    os.remove(velto.path("Plugin", "websocket_proxy", "velto_websocket_proxy.exe"))
    velto.configure(websocket=True)
    sim.set_price("AAPL", bid=100.00, ask=100.05)
    run = velto.run(LOGIN_PAPER, "asset AAPL", "asset MSFT", "asset AAPL every 100 for 1")
    assert run.result("login")["ok"], run.lines
    launches = [m for m in run.messages if m.startswith("Failed to launch websocket_proxy. err=")]
    assert launches == ["Failed to launch websocket_proxy. err=2"], run.messages  # ERROR_FILE_NOT_FOUND
    assert "Unable to open Kavory websocket. Prices will be pulled from REST API." in run.messages_before("login")
    assert run.result("asset", 0)["price"] == pytest.approx(100.05)
    assert run.result("asset", 1)["ok"]
    assert run.result("asset", 2)["polls"] >= 5
    assert sim.request_log(path_prefix="/v2/stocks/quotes/latest")
