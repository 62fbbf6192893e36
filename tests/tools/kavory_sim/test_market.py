"""The random walk, the quotes built from it, Eastern time and the market clock."""

import datetime as dt

import pytest

import market_clock
import timefmt
from market import Market
from walk import HISTORY_START, PriceWalk

T0 = 1718900000.0  # 2024-06-20 16:13:20 UTC, a Thursday


def et(y, mo, d, h, mi):
    """Unix seconds of an Eastern wall-clock time."""
    return timefmt.eastern_wall(dt.date(y, mo, d), h, mi)


def test_walk_is_a_function_of_seed_and_time_whatever_the_reading_order():
    times = [HISTORY_START + 5, T0, T0 + 0.5, T0 + 1, T0 - 86400 * 400, T0 + 3600]
    forward = PriceWalk(7, 100.0, 0.3)
    backward = PriceWalk(7, 100.0, 0.3)
    ahead = [forward.price(t) for t in times]
    behind = [backward.price(t) for t in reversed(times)][::-1]
    assert ahead == behind
    assert ahead != [PriceWalk(8, 100.0, 0.3).price(t) for t in times]


def test_walk_moves_a_little_per_second_and_more_per_year():
    walk = PriceWalk(3, 100.0, 0.3)
    step = abs(walk.price(T0 + 1) / walk.price(T0) - 1)
    assert 0 < step < 0.01
    between = walk.price(T0 + 0.25)
    assert min(walk.price(T0), walk.price(T0 + 1)) <= between <= max(walk.price(T0), walk.price(T0 + 1))
    yearly = [walk.price(T0 - k * 86400 * 365) for k in range(5)]
    assert len(set(round(p, 2) for p in yearly)) == 5


def test_ticks_give_cent_quotes_with_the_ask_above_the_bid_and_trades_between():
    market = Market(seed=5, now=T0)
    for k in range(20):
        market.tick(T0 + k)
        for symbol in ("AAPL", "F", "SPY"):
            q, t = market.quote(symbol), market.trade(symbol)
            assert 0 < q.bp < q.ap
            assert round(q.bp, 2) == q.bp and round(q.ap, 2) == q.ap
            assert q.bp <= t.p <= q.ap and t.s > 0
    assert Market(seed=5, now=T0).quote("AAPL") == Market(seed=5, now=T0).quote("AAPL")


def test_a_pinned_symbol_keeps_its_prices_until_released():
    market = Market(seed=1, now=T0)
    market.pin("AAPL", 99.0, 99.5, T0)
    market.tick(T0 + 10)
    assert (market.quote("AAPL").bp, market.quote("AAPL").ap, market.trade("AAPL").p) == (99.0, 99.5, 99.25)
    market.release("AAPL", T0 + 11)
    assert market.quote("AAPL").bp != 99.0


@pytest.mark.parametrize("when, offset", [
    ((2024, 3, 10, 6, 59), -18000),   # just before the spring change (07:00 UTC)
    ((2024, 3, 10, 7, 0), -14400),
    ((2024, 11, 3, 5, 59), -14400),   # just before the autumn change (06:00 UTC)
    ((2024, 11, 3, 6, 0), -18000),
    ((2024, 1, 15, 12, 0), -18000),
    ((2024, 7, 4, 12, 0), -14400),
])
def test_eastern_offset_follows_us_daylight_saving(when, offset):
    t = dt.datetime(*when, tzinfo=dt.timezone.utc).timestamp()
    assert timefmt.eastern_offset(t) == offset


@pytest.mark.parametrize("text, expected", [
    ("2024-01-02T15:00:00Z", 1704207600),
    ("2024-01-02T10:00:00-05:00", 1704207600),
    ("2024-01-02T10:00:00.123456789-05:00", 1704207600.123456789),
    ("2024-01-02", 1704153600),
    ("2024-02-30T00:00:00Z", None),
    ("2024-01-02T25:00:00Z", None),
    ("yesterday", None),
    ("", None),
])
def test_parse_rfc3339(text, expected):
    got = timefmt.parse_rfc3339(text)
    assert got == pytest.approx(expected) if expected is not None else got is None


@pytest.mark.parametrize("when, is_open", [
    ((2024, 6, 20, 9, 29), False),
    ((2024, 6, 20, 9, 30), True),
    ((2024, 6, 20, 15, 59), True),
    ((2024, 6, 20, 16, 0), False),
    ((2024, 6, 22, 12, 0), False),    # Saturday
    ((2024, 1, 16, 9, 30), True),     # winter: 14:30 UTC
    ((2024, 1, 16, 9, 29), False),
])
def test_regular_hours(when, is_open):
    clock = market_clock.MarketClock("hours")
    assert clock.is_open(et(*when)) is is_open


def test_clock_reply_texts_carry_the_eastern_offset_and_a_nine_digit_fraction():
    clock = market_clock.MarketClock("hours")
    now = et(2024, 6, 21, 15, 0) + 0.25  # a Friday afternoon
    reply = clock.clock_json(now)
    assert reply["is_open"] is True
    assert reply["timestamp"] == "2024-06-21T15:00:00.250000000-04:00"
    assert reply["next_close"] == "2024-06-21T16:00:00-04:00"
    assert reply["next_open"] == "2024-06-24T09:30:00-04:00"  # Monday
    assert timefmt.parse_rfc3339(reply["timestamp"]) == pytest.approx(now)


def test_held_modes_report_the_regular_times_around_them():
    now = et(2024, 6, 21, 11, 0)
    closed = market_clock.MarketClock("closed").clock_json(now)
    assert closed["is_open"] is False
    assert closed["next_open"] == "2024-06-24T09:30:00-04:00"
    opened = market_clock.MarketClock("open").clock_json(et(2024, 6, 22, 3, 0))
    assert opened["is_open"] is True
    assert opened["next_close"] == "2024-06-24T16:00:00-04:00"


def test_session_numbers_only_grow_across_closes_and_mode_changes():
    clock = market_clock.MarketClock("open")
    t = et(2024, 6, 20, 12, 0)
    seen = [clock.session(t)]
    for mode in ("closed", "open", "hours", "closed", "open"):
        clock.set_mode(mode, t)
        seen.append(clock.session(t))
    numbers = [n for n, _ in seen]
    assert numbers == sorted(numbers)
    # Each close ends a session: open -> closed, and hours (open at noon) -> closed.
    assert numbers[-1] - numbers[0] == 2
