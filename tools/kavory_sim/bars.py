"""Bar history of a symbol, generated from the same walk that drives its quotes.

A bar covering [a, b) opens at the walk's price at a and closes at its price at
b (at now for the bar that is still forming); high and low take in its middle
too, so consecutive bars join up and the newest bar ends at the current
price. Bars start at multiples of the timeframe counted from Eastern midnight;
days start at Eastern midnight and weeks on Monday.

With regular hours, intraday bars exist only for the part of an interval that
lies in a weekday's 09:30-16:00 session, day bars only for weekdays, and week
bars span their sessions. Otherwise (a market held open or closed) the history
runs around the clock. Nothing exists before walk.HISTORY_START or after now.
"""

import base64
import datetime as _dt
import json
import math
import re
from dataclasses import dataclass

import market_clock
import timefmt
from walk import HISTORY_START, uniform

MAX_LIMIT = 10000
DEFAULT_LIMIT = 1000
ADJUSTMENTS = ("raw", "split", "dividend", "devidend", "all")


@dataclass(frozen=True)
class Timeframe:
    amount: int
    unit: str  # "Min", "Hour", "Day" or "Week"

    @property
    def text(self):
        return "%d%s" % (self.amount, self.unit)


_TIMEFRAME = re.compile(r"^([1-9][0-9]*)(Min|T|Hour|H|Day|D|Week|W)$")
_UNITS = {"Min": "Min", "T": "Min", "Hour": "Hour", "H": "Hour", "Day": "Day", "D": "Day",
          "Week": "Week", "W": "Week"}


def parse_timeframe(text):
    """The Timeframe named by text (1Min..59Min, 1Hour..23Hour, 1Day, 1Week), or None."""
    m = _TIMEFRAME.match(text or "")
    if not m:
        return None
    amount, unit = int(m.group(1)), _UNITS[m.group(2)]
    limits = {"Min": 59, "Hour": 23, "Day": 1, "Week": 1}
    if amount > limits[unit]:
        return None
    return Timeframe(amount, unit)


@dataclass
class Bar:
    start: int
    o: float
    h: float
    l: float
    c: float
    v: int
    n: int
    vw: float

    def to_json(self):
        return {"t": timefmt.rfc3339_utc(self.start, fraction=False), "o": self.o, "h": self.h,
                "l": self.l, "c": self.c, "v": self.v, "n": self.n, "vw": self.vw}


def _day_of(t):
    return timefmt.eastern(t).date()


def _intervals_of_day(day, tf, regular_hours):
    """(bar start, covered from, covered to) of every bar that starts on the day."""
    midnight = timefmt.eastern_midnight(day)
    next_midnight = timefmt.eastern_midnight(day + _dt.timedelta(days=1))
    if regular_hours:
        if day.weekday() >= 5:
            return []
        lo, hi = market_clock._session_bounds(day)
    else:
        lo, hi = midnight, next_midnight
    if tf.unit == "Day":
        return [(midnight, lo, hi)]
    if tf.unit == "Week":
        if day.weekday() != 0:
            return []
        if regular_hours:
            friday = day + _dt.timedelta(days=4)
            return [(midnight, lo, market_clock._session_bounds(friday)[1])]
        return [(midnight, midnight, timefmt.eastern_midnight(day + _dt.timedelta(days=7)))]
    step = tf.amount * (60 if tf.unit == "Min" else 3600)
    out = []
    start = midnight + max(0, (lo - midnight) // step) * step
    while start < hi:
        a, b = max(start, lo), min(start + step, hi, next_midnight)
        if a < b:
            out.append((start, a, b))
        start += step
    return out


class BarSource:
    """Bars of one symbol, from its walk; see the module text."""

    def __init__(self, symbol, walk, minute_volume, seed, regular_hours):
        self.symbol = symbol
        self._walk = walk
        self._minute_volume = minute_volume
        self._seed = seed
        self._regular_hours = regular_hours

    def _bar(self, start, a, b, now, memo):
        b = min(b, now)
        a = max(a, HISTORY_START)
        prices = []
        for t in (a, (a + b) / 2.0, b):
            # Neighbouring bars share their edge, so each edge is read once.
            p = memo.get(t)
            if p is None:
                p = memo[t] = self._walk.price(t)
            prices.append(p)
        o, c = prices[0], prices[-1]
        # The samples miss the extremes between them; widen by a drawn fraction
        # of the move one would expect over half of the bar.
        spread = self._walk.sigma() * math.sqrt(max(b - a, 1) / 2.0)
        h = max(prices) * (1 + spread * uniform(self._seed ^ start ^ 0x51))
        l = min(prices) * (1 - spread * uniform(self._seed ^ start ^ 0x52))
        minutes = max((b - a) / 60.0, 1.0 / 60.0)
        v = int(self._minute_volume * minutes * (0.5 + uniform(self._seed ^ start)))
        v = max(v, 1)
        vw = (h + l + c) / 3
        return Bar(start, round(o, 4), round(h, 4), round(l, 4), round(c, 4), v,
                   max(1, v // 100), round(vw, 6))

    def iterate(self, tf, first, last, descending, now):
        """Bars whose start lies in [first, last], oldest first or newest first."""
        last = min(last, now)
        first = max(first, HISTORY_START - 7 * 86400)
        if last < first:
            return
        step = _dt.timedelta(days=-1 if descending else 1)
        day = _day_of(last if descending else first)
        if tf.unit == "Week":  # a week bar starts on the Monday before
            day -= _dt.timedelta(days=day.weekday())
            if not descending and timefmt.eastern_midnight(day) < first:
                day += _dt.timedelta(days=7)
        end_day = _day_of(first if descending else last)
        memo = {}
        while (day >= end_day) if descending else (day <= end_day):
            intervals = _intervals_of_day(day, tf, self._regular_hours)
            if descending:
                intervals = reversed(intervals)
            for start, a, b in intervals:
                if first <= start <= last and b > HISTORY_START and a <= now:
                    yield self._bar(start, a, b, now, memo)
            day += step


@dataclass
class BarQuery:
    timeframe: Timeframe
    start: float
    end: float
    limit: int
    descending: bool
    after_start: int = None  # page token position: continue past this bar start


def encode_token(symbol, query, bar_start):
    raw = json.dumps({"s": symbol, "tf": query.timeframe.text,
                      "d": query.descending, "t": bar_start}, separators=(",", ":"))
    return base64.urlsafe_b64encode(raw.encode()).decode().rstrip("=")


def decode_token(token, symbol, query):
    """The bar start a page token continues after, or None when it does not fit the query."""
    try:
        raw = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4))
        data = json.loads(raw)
        if (data["s"] != symbol or data["tf"] != query.timeframe.text
                or data["d"] != query.descending):
            return None
        return int(data["t"])
    except (ValueError, KeyError, TypeError):
        return None


def page(source, query, now):
    """(bars, next page token or None) for one page of the query."""
    first, last = query.start, query.end
    if query.after_start is not None:
        if query.descending:
            last = min(last, query.after_start - 1)
        else:
            first = max(first, query.after_start + 1)
    bars = []
    more = False
    for bar in source.iterate(query.timeframe, first, last, query.descending, now):
        if len(bars) == query.limit:
            more = True
            break
        bars.append(bar)
    token = encode_token(source.symbol, query, bars[-1].start) if more else None
    return bars, token
