"""Login to the paper and the live account, and what the host can read right after it."""

from conftest import LOGIN_LIVE, LOGIN_PAPER, PAID


def test_paper_login_reads_the_paper_account(sim, velto):
    run = velto.run(LOGIN_PAPER, "time", "account")
    login = run.result("login")
    assert login["ok"]
    assert login["account"] == sim.account("paper", PAID[0])["account"]["account_number"]
    assert run.messages_before("login") == ["Use Kavory Pro Market Data", "Paper mode",
                                            "Account " + login["account"]]
    assert run.result("time")["market"] == "open"
    assert run.result("account")["balance"] == 100000.0
    paths = [e["path"] for e in sim.request_log(path_prefix="/")]
    assert "/paper/v2/account" in paths and not any(p.startswith("/live") for p in paths)


def test_live_login_reads_the_live_account(sim, velto):
    run = velto.run(LOGIN_LIVE)
    login = run.result("login")
    assert login["ok"]
    assert login["account"] == sim.account("live", PAID[0])["account"]["account_number"]
    assert "Live mode" in run.messages
    assert any(e["path"] == "/live/v2/account" for e in sim.request_log(path_prefix="/live"))


def test_same_key_with_the_other_account_type_switches_the_endpoint(sim, velto):
    run = velto.run(LOGIN_PAPER, LOGIN_LIVE, "account")
    assert run.result("login", 0)["account"] != run.result("login", 1)["account"]
    accounts = [e["path"] for e in sim.request_log(path_prefix="/") if e["path"].endswith("/v2/account")]
    assert accounts == ["/paper/v2/account", "/live/v2/account", "/live/v2/account"]


def test_the_secret_travels_only_in_its_header(sim, velto):
    velto.configure(log_level=5, log_type=255)
    velto.run(LOGIN_PAPER, "asset AAPL")
    for entry in sim.request_log(path_prefix="/"):
        assert entry["headers"].get("KVRY-API-KEY-ID") == PAID[0]
    logs = [open(velto.path("Log", name)).read() for name in __import__("os").listdir(velto.path("Log"))]
    assert logs and all(PAID[1] not in text for text in logs)


def test_the_account_type_is_read_without_regard_to_case(sim, velto):
    run = velto.run("login $KAVORY_E2E_KEY $KAVORY_E2E_SECRET paper",
                    "login $KAVORY_E2E_KEY $KAVORY_E2E_SECRET LIVE")
    assert run.result("login", 0)["ok"] and run.result("login", 1)["ok"]
    assert "Paper mode" in run.messages_before("login", 0)
    assert "Live mode" in run.messages_before("login", 1)
    accounts = [e["path"] for e in sim.request_log(path_prefix="/") if e["path"].endswith("/v2/account")]
    assert accounts == ["/paper/v2/account", "/live/v2/account"]
