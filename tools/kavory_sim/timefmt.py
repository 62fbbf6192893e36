"""Time texts and US Eastern wall-clock arithmetic for the simulator.

Every function here is pure: it takes Unix seconds (float or int) and returns
values, so the market and order code can be driven by a test's clock.
Eastern time is computed from the US daylight-saving rule in force since 2007
rather than from a tz database, so the simulator runs the same on any machine.
"""

import datetime as _dt
import re

UTC = _dt.timezone.utc
DAY = 86400


def _nth_sunday(year, month, n):
    first = _dt.date(year, month, 1)
    offset = (6 - first.weekday()) % 7  # weekday(): Monday 0 .. Sunday 6
    return first + _dt.timedelta(days=offset + 7 * (n - 1))


def eastern_offset(t):
    """UTC offset of US Eastern time at Unix seconds t, in seconds (-14400 or -18000)."""
    year = _dt.datetime.fromtimestamp(int(t), UTC).year
    # Daylight time runs from 02:00 local standard time on the second Sunday of
    # March (07:00 UTC) to 02:00 local daylight time on the first Sunday of
    # November (06:00 UTC).
    start = _dt.datetime.combine(_nth_sunday(year, 3, 2), _dt.time(7), UTC).timestamp()
    end = _dt.datetime.combine(_nth_sunday(year, 11, 1), _dt.time(6), UTC).timestamp()
    return -14400 if start <= t < end else -18000


def eastern(t):
    """Aware datetime of Unix seconds t in US Eastern time."""
    off = eastern_offset(t)
    return _dt.datetime.fromtimestamp(t, _dt.timezone(_dt.timedelta(seconds=off)))


def eastern_midnight(day):
    """Unix seconds of 00:00 Eastern on the given date."""
    return eastern_wall(day, 0, 0)


def eastern_wall(day, hour, minute):
    """Unix seconds of the Eastern wall-clock time hour:minute on the given date."""
    naive = _dt.datetime.combine(day, _dt.time(hour, minute), UTC).timestamp()
    # The offset at the wanted instant; try standard time first, then daylight.
    for off in (-18000, -14400):
        t = naive - off
        if eastern_offset(t) == off:
            return int(t)
    return int(naive + 18000)  # inside the skipped spring hour: keep standard time


def _fraction9(t):
    nanos = int(round((t - int(t // 1)) * 1e9))
    if nanos >= 1_000_000_000:
        nanos = 999_999_999
    return "%09d" % nanos


def rfc3339_utc(t, fraction=True):
    """2024-01-02T15:00:00.123456789Z (or without the fraction)."""
    whole = int(t // 1)
    text = _dt.datetime.fromtimestamp(whole, UTC).strftime("%Y-%m-%dT%H:%M:%S")
    return text + ("." + _fraction9(t) if fraction else "") + "Z"


def rfc3339_eastern(t, fraction=True):
    """2024-01-02T10:00:00.123456789-05:00 (or without the fraction), Eastern offset."""
    whole = int(t // 1)
    local = eastern(whole)
    text = local.strftime("%Y-%m-%dT%H:%M:%S")
    off = eastern_offset(whole)
    sign = "-" if off < 0 else "+"
    off = abs(off)
    zone = "%s%02d:%02d" % (sign, off // 3600, off % 3600 // 60)
    return text + ("." + _fraction9(t) if fraction else "") + zone


_RFC3339 = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})"
    r"(?:[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|z|[+-]\d{2}:\d{2}))?$"
)


def parse_rfc3339(text):
    """Unix seconds (float) of an RFC 3339 time or a bare date (taken as UTC midnight).

    Returns None for anything else, including out-of-range fields.
    """
    if not isinstance(text, str):
        return None
    m = _RFC3339.match(text.strip())
    if not m:
        return None
    year, month, day = int(m.group(1)), int(m.group(2)), int(m.group(3))
    try:
        if m.group(4) is None:
            return _dt.datetime(year, month, day, tzinfo=UTC).timestamp()
        hh, mm, ss = int(m.group(4)), int(m.group(5)), int(m.group(6))
        base = _dt.datetime(year, month, day, hh, mm, ss, tzinfo=UTC).timestamp()
    except ValueError:
        return None
    frac = float(m.group(7)) if m.group(7) else 0.0
    zone = m.group(8)
    offset = 0
    if zone not in ("Z", "z"):
        sign = -1 if zone[0] == "-" else 1
        zh, zm = int(zone[1:3]), int(zone[4:6])
        if zh > 23 or zm > 59:
            return None
        offset = sign * (zh * 3600 + zm * 60)
    return base + frac - offset
