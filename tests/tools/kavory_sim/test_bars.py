"""Bar history: timeframes, shape, sessions and paging."""

import datetime as dt

import pytest

import bars
import timefmt
from walk import PriceWalk

NOW = timefmt.eastern_wall(dt.date(2024, 6, 21), 12, 0) + 17.5  # Friday 12:00:17.5 Eastern


def source(regular_hours=False):
    return bars.BarSource("AAPL", PriceWalk(11, 190.0, 0.25), 4000, 99, regular_hours)


def query(tf, start, end, limit=10000, descending=False):
    return bars.BarQuery(bars.parse_timeframe(tf), start, end, limit, descending)


@pytest.mark.parametrize("text, expected", [
    ("1Min", (1, "Min")), ("5Min", (5, "Min")), ("59Min", (59, "Min")), ("15T", (15, "Min")),
    ("1Hour", (1, "Hour")), ("2Hour", (2, "Hour")), ("23Hour", (23, "Hour")),
    ("1Day", (1, "Day")), ("1Week", (1, "Week")),
    ("60Min", None), ("24Hour", None), ("2Day", None), ("2Week", None), ("0Min", None),
    ("1Month", None), ("Min", None), ("", None), (None, None), ("1min", None),
])
def test_timeframes(text, expected):
    tf = bars.parse_timeframe(text)
    assert (tf.amount, tf.unit) == expected if expected else tf is None


def test_bars_join_up_and_hold_their_prices_and_the_newest_ends_at_the_current_price():
    src = source()
    found = list(src.iterate(bars.parse_timeframe("1Min"), NOW - 3 * 3600, NOW, False, NOW))
    assert len(found) == 180  # from 09:01 to the forming 12:00 bar
    for prev, bar in zip(found, found[1:]):
        assert bar.start - prev.start == 60
        assert bar.o == prev.c
    for bar in found:
        assert bar.l <= min(bar.o, bar.c) <= max(bar.o, bar.c) <= bar.h
        assert bar.v > 0
    assert found[-1].c == round(src._walk.price(NOW), 4)


@pytest.mark.parametrize("tf, step", [("5Min", 300), ("1Hour", 3600), ("1Day", 86400)])
def test_around_the_clock_bars_start_at_multiples_of_their_timeframe(tf, step):
    found = list(source().iterate(bars.parse_timeframe(tf), NOW - 20 * step, NOW, False, NOW))
    starts = [b.start for b in found]
    midnight = timefmt.eastern_midnight(dt.date(2024, 6, 21))
    assert all((s - midnight) % step == 0 for s in starts)
    assert [b - a for a, b in zip(starts, starts[1:])] == [step] * (len(starts) - 1)


def test_regular_hours_history_has_no_bars_outside_sessions():
    src = source(regular_hours=True)
    week_ago = NOW - 7 * 86400
    minutes = list(src.iterate(bars.parse_timeframe("1Min"), week_ago, NOW, False, NOW))
    for bar in minutes:
        local = timefmt.eastern(bar.start)
        assert local.weekday() < 5
        assert (9, 30) <= (local.hour, local.minute) < (16, 0)
    hours = list(src.iterate(bars.parse_timeframe("1Hour"), NOW - 86400, NOW, False, NOW))
    first_of_day = [b for b in hours if timefmt.eastern(b.start).date() == dt.date(2024, 6, 21)][0]
    assert timefmt.eastern(first_of_day.start).hour == 9  # the 09:00 bar holds 09:30 to 10:00
    days = list(src.iterate(bars.parse_timeframe("1Day"), NOW - 14 * 86400, NOW, False, NOW))
    assert [timefmt.eastern(b.start).weekday() for b in days] == [0, 1, 2, 3, 4] * 2
    weeks = list(src.iterate(bars.parse_timeframe("1Week"), NOW - 30 * 86400, NOW, True, NOW))
    assert all(timefmt.eastern(b.start).weekday() == 0 for b in weeks) and len(weeks) == 4


def test_no_bar_starts_after_now_or_outside_the_range():
    src = source()
    found = list(src.iterate(bars.parse_timeframe("1Min"), NOW - 600, NOW + 3600, True, NOW))
    assert found[0].start <= NOW < found[0].start + 60
    assert found[-1].start >= NOW - 600
    assert list(src.iterate(bars.parse_timeframe("1Day"), 0, 86400 * 365, False, NOW)) == []


@pytest.mark.parametrize("descending", [False, True])
def test_pages_through_tokens_join_to_the_single_page(descending):
    src = source()
    q = query("1Min", NOW - 5 * 3600, NOW - 3600, limit=10000, descending=descending)
    whole, token = bars.page(src, q, NOW)
    assert token is None and len(whole) == 240
    pages, token = [], None
    while True:
        q = query("1Min", NOW - 5 * 3600, NOW - 3600, limit=100, descending=descending)
        if token:
            q.after_start = bars.decode_token(token, "AAPL", q)
        got, token = bars.page(src, q, NOW)
        pages.append(len(got))
        whole_part = got
        assert whole_part == whole[sum(pages[:-1]):sum(pages)]
        if token is None:
            break
    assert pages == [100, 100, 40]


def test_a_token_fits_only_its_own_symbol_timeframe_and_order():
    q = query("1Min", NOW - 3600, NOW, limit=10, descending=True)
    token = bars.page(source(), q, NOW)[1]
    assert bars.decode_token(token, "AAPL", q) is not None
    assert bars.decode_token(token, "MSFT", q) is None
    assert bars.decode_token(token, "AAPL", query("5Min", 0, NOW, descending=True)) is None
    assert bars.decode_token(token, "AAPL", query("1Min", 0, NOW, descending=False)) is None
    assert bars.decode_token("not a token", "AAPL", q) is None


def test_a_token_used_with_a_moved_end_continues_after_its_bar():
    src = source()
    q = query("1Min", NOW - 3600, NOW, limit=10, descending=True)
    first, token = bars.page(src, q, NOW)
    moved = query("1Min", NOW - 3600, first[-1].start - 30, limit=10, descending=True)
    moved.after_start = bars.decode_token(token, "AAPL", moved)
    second, _ = bars.page(src, moved, NOW)
    assert second[0].start == first[-1].start - 60
