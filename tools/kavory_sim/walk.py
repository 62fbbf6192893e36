"""A seeded random walk that can be read at any second, past or present.

The live quotes and the bar history must tell the same story, and a bar query
may ask for any range at any time. So the walk is not stepped forward: its
value at second s is built top-down as a Brownian bridge over a fixed span of
2**31 seconds from HISTORY_START, each midpoint drawn from a hash of
(seed, midpoint). The same seed gives the same path in every run and every
process, and reading one second costs at most 31 bridge steps; reads close to
the previous one reuse its path and cost only a few.
"""

import math

HISTORY_START = 1420070400  # 2015-01-01T00:00:00Z: no bar exists before it
SPAN_BITS = 31
SPAN = 1 << SPAN_BITS
ANCHOR = 1735689600  # 2025-01-01T00:00:00Z: prices sit at the base price here

_MASK = (1 << 64) - 1


def splitmix64(x):
    x = (x + 0x9E3779B97F4A7C15) & _MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK
    return x ^ (x >> 31)


def uniform(key):
    """A float in (0, 1) drawn from the hash of key."""
    return ((splitmix64(key) >> 11) + 0.5) / float(1 << 53)


def normal(key):
    """A standard normal value drawn from the hash of key (Box-Muller)."""
    h1 = splitmix64(key)
    h2 = splitmix64(h1)
    u1 = ((h1 >> 11) + 0.5) / float(1 << 53)
    u2 = (h2 >> 11) / float(1 << 53)
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


class BrownianPath:
    """Standard Brownian motion W over the integers 0..SPAN, W(0) = 0."""

    def __init__(self, seed):
        self._seed = splitmix64(seed & _MASK)
        self._end = math.sqrt(SPAN) * normal(self._seed ^ SPAN)
        # The descent of the previous read: one (lo, hi, w_lo, w_hi) per level.
        self._path = [(0, SPAN, 0.0, self._end)]

    def _mid(self, lo, hi, w_lo, w_hi):
        mid = (lo + hi) >> 1
        return mid, 0.5 * (w_lo + w_hi) + 0.5 * math.sqrt(hi - lo) * normal(self._seed ^ mid)

    def at(self, s):
        """W at the integer s, clamped to 0..SPAN."""
        s = 0 if s < 0 else SPAN if s > SPAN else int(s)
        path = self._path
        # Climb back to the deepest interval of the previous descent that holds s.
        while len(path) > 1 and not (path[-1][0] <= s <= path[-1][1]):
            path.pop()
        lo, hi, w_lo, w_hi = path[-1]
        while True:
            if s == lo:
                return w_lo
            if s == hi:
                return w_hi
            mid, w_mid = self._mid(lo, hi, w_lo, w_hi)
            if s < mid:
                hi, w_hi = mid, w_mid
            else:
                lo, w_lo = mid, w_mid
            path.append((lo, hi, w_lo, w_hi))


class PriceWalk:
    """Geometric random walk of one symbol's mid price, readable at any time."""

    def __init__(self, seed, base_price, annual_vol):
        self._path = BrownianPath(seed)
        self._sigma = annual_vol / math.sqrt(365.0 * 86400.0)  # per sqrt(second)
        self._base = base_price
        self._w_anchor = self._path.at(ANCHOR - HISTORY_START)

    def _w(self, t):
        s = t - HISTORY_START
        whole = math.floor(s)
        w0 = self._path.at(whole)
        frac = s - whole
        if frac == 0.0:
            return w0
        return w0 + (self._path.at(whole + 1) - w0) * frac

    def price(self, t):
        """Mid price at Unix seconds t (a float; between seconds it is interpolated)."""
        return self._base * math.exp(self._sigma * (self._w(t) - self._w_anchor))

    def sigma(self):
        return self._sigma
