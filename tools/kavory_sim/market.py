"""Current quotes and trades of every listed symbol.

Each tick samples every symbol's random walk (walk.py) at the tick's time and
turns the mid price into a quote (bid and ask a cent-rounded spread apart) and
a trade. Ticks come from the simulator's ticker at the configured rate, or from
the control endpoint when the ticker is off, so tests can hold prices still.

A test can pin a symbol's bid and ask (to cross a resting limit order, say);
a pinned symbol keeps those prices on every tick until it is released.

Numbered quotes (for a soak that must tell a lost, doubled or reordered quote
even where only prices are seen): every quote and trade carries n, its
symbol's tick count (1, 2, ...: one more per tick), and an unpinned symbol's
prices are made from it: ask 1 + n/100, bid a cent below, the trade at the
ask. A receiver that reads only the ask still knows which tick it has.
"""

import functools
import zlib
from dataclasses import dataclass, field

import catalogue
import timefmt
from walk import PriceWalk, splitmix64, uniform

EXCHANGES = "VQKPZ"

# Every quote and trade of one tick has the tick's time: its text is made once.
_time_text = functools.lru_cache(maxsize=4)(timefmt.rfc3339_utc)


@dataclass
class Quote:
    bp: float
    bs: int
    ap: float
    as_: int
    t: float
    bx: str = "V"
    ax: str = "V"
    n: int = None  # the symbol's tick count, with numbered quotes only

    def to_json(self):
        out = {"t": _time_text(self.t), "ax": self.ax, "ap": self.ap, "as": self.as_,
               "bx": self.bx, "bp": self.bp, "bs": self.bs, "c": ["R"], "z": "C"}
        if self.n is not None:
            out["n"] = self.n
        return out


@dataclass
class Trade:
    p: float
    s: int
    i: int
    t: float
    x: str = "V"
    n: int = None  # as the quote's

    def to_json(self):
        out = {"t": _time_text(self.t), "x": self.x, "p": self.p, "s": self.s,
               "c": ["@"], "i": self.i, "z": "C"}
        if self.n is not None:
            out["n"] = self.n
        return out


@dataclass
class Pin:
    bid: float
    ask: float
    bid_size: int = 100
    ask_size: int = 100
    last: float = 0.0


@dataclass
class SymbolState:
    info: catalogue.AssetInfo
    walk: PriceWalk
    quote: Quote = None
    trade: Trade = None
    pin: Pin = None
    ticks: int = field(default=0)
    key: int = 0  # symbol_seed of the market's seed and the symbol, the root of its draws


def _cents(x):
    return round(x + 1e-9, 2)


def symbol_seed(seed, symbol):
    return splitmix64((seed << 32) ^ zlib.crc32(symbol.encode()))


class Market:
    def __init__(self, seed, now, numbered=False):
        self.seed = seed
        self.numbered = numbered
        self._trade_id = 0
        self.symbols = {}
        for info in catalogue.ASSETS:
            key = symbol_seed(seed, info.symbol)
            walk = PriceWalk(key, info.base_price, info.annual_vol)
            self.symbols[info.symbol] = SymbolState(info, walk, key=key)
        self.tick(now)

    def walk(self, symbol):
        return self.symbols[symbol].walk

    def _draw(self, state, salt):
        return uniform(state.key ^ (state.ticks << 8) ^ salt)

    def _sample(self, state, t):
        if self.numbered:
            ask = _cents(1 + state.ticks / 100)
            return _cents(ask - 0.01), 100, ask, 100
        mid = state.walk.price(t)
        spread = max(0.01, _cents(mid * 0.0002))
        bid = _cents(mid - spread / 2)
        ask = _cents(bid + spread)
        bs = 1 + int(self._draw(state, 1) * 20) * (1 if state.info.base_price > 50 else 10)
        as_ = 1 + int(self._draw(state, 2) * 20) * (1 if state.info.base_price > 50 else 10)
        return bid, bs, ask, as_

    def _trade_price(self, state, bid, ask):
        u = self._draw(state, 3)
        return bid if u < 0.4 else ask if u < 0.8 else _cents((bid + ask) / 2)

    def tick(self, now, symbols=None):
        """Move the given symbols (all when None) to time now; returns the changed ones."""
        changed = []
        for symbol in symbols or self.symbols:
            state = self.symbols[symbol]
            state.ticks += 1
            if state.pin:
                pin = state.pin
                bid, bs, ask, as_ = pin.bid, pin.bid_size, pin.ask, pin.ask_size
                price = pin.last or _cents((bid + ask) / 2)
            else:
                bid, bs, ask, as_ = self._sample(state, now)
                price = ask if self.numbered else self._trade_price(state, bid, ask)
            x = EXCHANGES[int(self._draw(state, 4) * len(EXCHANGES))]
            n = state.ticks if self.numbered else None
            state.quote = Quote(bp=bid, bs=bs, ap=ask, as_=as_, t=now, bx=x, ax=x, n=n)
            self._trade_id += 1
            size = 1 + int(self._draw(state, 5) * 300)
            state.trade = Trade(p=price, s=size, i=self._trade_id, t=now, x=x, n=n)
            changed.append(symbol)
        return changed

    def pin(self, symbol, bid, ask, now, bid_size=100, ask_size=100, last=0.0):
        """Hold the symbol at these prices from now on; the quote changes at once."""
        self.symbols[symbol].pin = Pin(bid, ask, bid_size, ask_size, last)
        self.tick(now, [symbol])

    def release(self, symbol, now):
        self.symbols[symbol].pin = None
        self.tick(now, [symbol])

    def quote(self, symbol):
        return self.symbols[symbol].quote

    def trade(self, symbol):
        return self.symbols[symbol].trade

    def last_price(self, symbol):
        return self.symbols[symbol].trade.p

    def reference_price(self, symbol, now):
        """The price a day ago, for the position's change of the day."""
        return _cents(self.symbols[symbol].walk.price(now - 86400))
