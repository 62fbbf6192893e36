"""Whether the simulated market is open, and which trading session it is in.

Three modes: "open" and "closed" hold the market in that state until a test
changes it, "hours" follows regular US hours (09:30 to 16:00 Eastern, Monday to
Friday; holidays are not modelled).

Sessions are numbered so that day orders can expire: while the market is open,
session() gives the current session's number; while it is closed, the number
of the session that opens next. A day order belongs to the session it was
placed for and expires once session() moves past it. Numbers only grow, also
across mode changes.
"""

import datetime as _dt

import timefmt

MODES = ("open", "closed", "hours")
OPEN_HM = (9, 30)
CLOSE_HM = (16, 0)


def _session_bounds(day):
    return (timefmt.eastern_wall(day, *OPEN_HM), timefmt.eastern_wall(day, *CLOSE_HM))


def _next_weekday(day):
    day += _dt.timedelta(days=1)
    while day.weekday() >= 5:
        day += _dt.timedelta(days=1)
    return day


def regular_session_day(t):
    """The date of the regular session that is open at t, or that opens next."""
    day = timefmt.eastern(t).date()
    if day.weekday() < 5 and t < _session_bounds(day)[1]:
        return day
    return _next_weekday(day)


def in_regular_hours(t):
    day = timefmt.eastern(t).date()
    if day.weekday() >= 5:
        return False
    start, end = _session_bounds(day)
    return start <= t < end


class MarketClock:
    def __init__(self, mode="open"):
        if mode not in MODES:
            raise ValueError("market mode must be one of " + ", ".join(MODES))
        self.mode = mode
        self._offset = 0

    def _raw(self, t):
        if self.mode == "hours":
            return regular_session_day(t).toordinal(), in_regular_hours(t)
        return 0, self.mode == "open"

    def is_open(self, t):
        return self._raw(t)[1]

    def session(self, t):
        """(session number, is open) at t; see the module text."""
        raw, is_open = self._raw(t)
        return raw + self._offset, is_open

    def set_mode(self, mode, t):
        if mode not in MODES:
            raise ValueError("market mode must be one of " + ", ".join(MODES))
        before, was_open = self.session(t)
        self.mode = mode
        raw, is_open = self._raw(t)
        # Closing ends the session; opening starts the one that was next. A mode
        # change must not move the numbering backwards.
        target = before + (1 if was_open and not is_open else 0)
        self._offset = max(target, before) - raw

    def next_open_close(self, t):
        """(next open, next close) in Unix seconds, as the clock reply gives them."""
        if self.is_open(t):
            close_day = regular_session_day(t)
            close = _session_bounds(close_day)[1]
            return _session_bounds(_next_weekday(close_day))[0], close
        open_day = regular_session_day(t)
        start, end = _session_bounds(open_day)
        if start <= t:  # "closed" mode during regular hours: the next session is tomorrow's
            start, end = _session_bounds(_next_weekday(open_day))
        return start, end

    def clock_json(self, t):
        next_open, next_close = self.next_open_close(t)
        return {
            "timestamp": timefmt.rfc3339_eastern(t),
            "is_open": self.is_open(t),
            "next_open": timefmt.rfc3339_eastern(next_open, fraction=False),
            "next_close": timefmt.rfc3339_eastern(next_close, fraction=False),
        }
