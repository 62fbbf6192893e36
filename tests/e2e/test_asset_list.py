"""The asset list file that command 2001 writes."""

import csv

from conftest import LOGIN_PAPER


def rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def test_given_symbols_are_listed_with_prices_and_lot_amounts(sim, velto):
    velto.configure(KavoryFractionalLotAmount=0.1)
    sim.set_price("AAPL", bid=100.00, ask=100.04)
    run = velto.run(LOGIN_PAPER, "assets AAPL,IBM,NOPE")
    result = run.result("assets")
    assert result["ok"] and result["rows"] == 2
    table = rows(velto.path("Log", "AssetsKavory.csv"))
    assert table[0] == ["Name", "Price", "Spread", "RollLong", "RollShort", "PIP", "PIPCost", "MarginCost",
                        "Leverage", "LotAmount", "Commission", "Symbol", "Type", "Description"]
    aapl, ibm = table[1], table[2]
    assert aapl[:3] == ["AAPL", "100.040000", "0.040000"] and aapl[9] == "0.100000"
    assert ibm[0] == "IBM" and ibm[9] == "1" and ibm[11] == "IBM"
    assert all(len(row) == 14 for row in table)
    assert any("not found" in m for m in run.messages)  # the unknown symbol is shown and skipped
    assert len(sim.request_log(path_prefix="/v2/stocks/quotes/latest")) == 1


def test_every_tradable_equity_on_the_basic_plan(sim, velto):
    velto.configure(paid=False)
    run = velto.run("login $KAVORY_E2E_BASIC_KEY $KAVORY_E2E_BASIC_SECRET Demo", "assets")
    assert run.result("assets")["file"].endswith("AssetsKavoryPaper.csv")
    table = rows(velto.path("Log", "AssetsKavoryPaper.csv"))
    names = [row[0] for row in table[1:]]
    assert {"AAPL", "IBM", "SPY"} <= set(names)
    assert "OLDCO" not in names
    assert all(len(row) == 14 for row in table)
