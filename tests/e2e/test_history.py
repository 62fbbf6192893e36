"""Price history: day bars as the host gets them, two-day bars joined from them, and the basic
plan's limit on recent bars."""

import calendar
import time
import urllib.parse

from conftest import LOGIN_BASIC, LOGIN_PAPER

DAY = 86400
START = "2024-01-01T00:00:00Z"
END = "2024-02-01T12:00:00Z"


def seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def host_seconds(host_date):
    return round((host_date - 25569.0) * DAY)


def day_bars(sim, start, end):
    """The simulator's own day bars between start and end, oldest first."""
    status, reply = sim.rest("GET", "/v2/stocks/AAPL/bars?" + urllib.parse.urlencode(
        {"timeframe": "1Day", "start": start, "end": end, "limit": 10000, "sort": "asc"}))
    assert status == 200, reply
    return [dict(b, start=seconds(b["t"])) for b in reply["bars"]]


def bar_queries(sim):
    """The bar requests the simulator received (and answered with `status`), oldest first."""
    return [dict(urllib.parse.parse_qsl(e["query"]), status=e["status"])
            for e in sim.request_log(path_prefix="/v2/stocks/AAPL/bars")]


def close_enough(got, want):
    # The host's prices and volumes are 32-bit floats.
    return abs(got - want) <= 1e-6 * max(1.0, abs(want))


def host_bar(close, o, h, l, c, v):
    return {"time": close, "open": o, "high": h, "low": l, "close": c, "volume": v}


def assert_same_bars(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert host_seconds(g["time"]) == w["time"], (g, w)
        for member in ("open", "high", "low", "close", "volume"):
            assert close_enough(g[member], w[member]), (member, g, w)


def test_day_bars_arrive_newest_first_stamped_with_their_close(sim, velto):
    run = velto.run(LOGIN_PAPER, f"history AAPL 1440 5 {START} {END}")
    history = run.result("history")
    assert history["ok"], run.lines
    (query,) = bar_queries(sim)
    assert query["timeframe"] == "1Day"
    assert query["start"] == START and query["end"] == END
    assert (query["limit"], query["sort"], query["adjustment"]) == ("10000", "desc", "all")

    expected = [host_bar(b["start"] + DAY, b["o"], b["h"], b["l"], b["c"], b["v"])
                for b in reversed(day_bars(sim, START, END)) if b["start"] + DAY <= seconds(END)]
    assert_same_bars(history["bars"], expected[:5])


def test_two_day_bars_join_the_day_bars_of_their_period(sim, velto):
    run = velto.run(LOGIN_PAPER, f"history AAPL 2880 6 {START} {END}")
    history = run.result("history")
    assert history["ok"], run.lines
    assert [q["timeframe"] for q in bar_queries(sim)] == ["1Day"]

    # Independently of the plugin: day n since 1970 belongs to two-day bar n // 2, which closes
    # when its second day's bar would; a bar still forming at the end is left out.
    periods = {}
    for b in day_bars(sim, START, END):
        periods.setdefault((b["start"] // DAY) // 2, []).append(b)
    expected = []
    for index in sorted(periods, reverse=True):
        members = periods[index]
        newest, oldest = members[-1], members[0]
        close = (index + 1) * 2 * DAY + newest["start"] % DAY
        if close > seconds(END):
            continue
        expected.append(host_bar(close, oldest["o"], max(b["h"] for b in members),
                                 min(b["l"] for b in members), newest["c"], sum(b["v"] for b in members)))
    assert_same_bars(history["bars"], expected[:6])
    closes = [host_seconds(b["time"]) for b in history["bars"]]
    assert all(a - b == 2 * DAY for a, b in zip(closes, closes[1:]))  # the market runs every day here


def test_basic_plan_asks_for_nothing_from_the_last_fifteen_minutes(sim, velto):
    velto.configure(paid=False)
    before = time.time()
    run = velto.run(LOGIN_BASIC, "history AAPL 1 10")
    after = time.time()
    assert run.result("history")["ok"], run.lines
    (query,) = bar_queries(sim)  # no refusal and no retry
    assert query["status"] == 200
    assert before - 930 - 1 <= seconds(query["end"]) <= after - 930  # now - 930 when it asked


def test_an_end_refused_as_too_late_moves_back_a_minute_at_a_time(sim, velto):
    # The host believes in the paid plan, the key is on the basic one: the brokerage refuses
    # every end within 15 minutes of now, and the plugin steps back until one is accepted.
    velto.configure(paid=True)
    run = velto.run(LOGIN_BASIC, "history AAPL 1 10")
    history = run.result("history")
    assert history["ok"], run.lines
    assert len(history["bars"]) == 10
    assert not any("too late" in m for m in run.messages_before("history"))

    queries = bar_queries(sim)
    ends = [seconds(q["end"]) for q in queries]
    statuses = [q["status"] for q in queries]
    assert statuses[-1] == 200 and all(s == 400 for s in statuses[:-1])
    assert 14 <= len(queries) <= 17
    assert all(e % 60 == 0 for e in ends[1:])
    assert all(a - b == 60 for a, b in zip(ends[1:], ends[2:]))
    assert ends[0] - ends[1] <= 120 and ends[0] - ends[1] > 60
