"""Everything one running simulator holds, and the market tick that moves it."""

import asyncio
import time
from dataclasses import dataclass

import bars
import catalogue
import faults
import keys
import market_clock
from http_json import RateLimiter
from market import Market, symbol_seed
from orders import Brokerage, EngineConfig
from stream import StreamHub


@dataclass
class Settings:
    keys: list
    market: str = "open"
    seed: int = 1
    quote_interval_ms: int = 250
    fill_delay_ms: int = 200
    cancel_delay_ms: int = 50
    partial_fill_above: float = 100.0
    cash: float = 100000.0
    rate_limit: int = 0
    auth_timeout_ms: int = 10000
    numbered_quotes: bool = False
    stream_connection_limit: bool = True


class SimState:
    def __init__(self, settings):
        self.settings = settings
        self.keys = keys.KeyStore(settings.keys)
        self.rate_limiter = RateLimiter(settings.rate_limit)
        self.faults = faults.FaultRegistry()
        self.log = faults.RequestLog(self.keys)
        # The bar history follows regular hours when the market starts out doing
        # so, and runs around the clock otherwise; it does not change with later
        # mode switches, so a history read twice reads the same.
        self._regular_history = settings.market == "hours"
        self.quote_interval_ms = settings.quote_interval_ms
        self.stream = StreamHub(self, settings.auth_timeout_ms / 1000.0)
        self._build_market()

    def _build_market(self):
        now = self.now()
        s = self.settings
        self.clock = market_clock.MarketClock(s.market)
        self.market = Market(s.seed, now, numbered=s.numbered_quotes)
        config = EngineConfig(fill_delay=s.fill_delay_ms / 1000.0,
                              cancel_delay=s.cancel_delay_ms / 1000.0,
                              partial_fill_above=s.partial_fill_above, starting_cash=s.cash)
        self.brokerage = Brokerage(self.market, self.clock, config)
        self._bar_sources = {}

    @staticmethod
    def now():
        return time.time()

    def bar_source(self, symbol):
        source = self._bar_sources.get(symbol)
        if source is None:
            info = catalogue.BY_SYMBOL[symbol]
            source = bars.BarSource(symbol, self.market.walk(symbol), info.minute_volume,
                                    symbol_seed(self.settings.seed, symbol) ^ 0xBA5,
                                    self._regular_history)
            self._bar_sources[symbol] = source
        return source

    def advance(self, symbols=None):
        """One market tick: new quotes and trades, orders processed, subscribers told."""
        now = self.now()
        changed = self.market.tick(now, symbols)
        self.brokerage.process(now)
        self.stream.publish(changed)
        return changed

    def reset(self):
        """Back to the state at start: accounts, prices, faults, logs and quote rate."""
        self.quote_interval_ms = self.settings.quote_interval_ms
        self.faults.clear()
        self.log.clear()
        self.stream.clear_log()
        self.stream.resume()
        self.stream.fragment_size = 0
        self.stream.refused.clear()
        self.stream.greeting_delay_ms = 0
        self.stream.connection_limit = self.settings.stream_connection_limit
        self.rate_limiter = RateLimiter(self.settings.rate_limit)
        self._build_market()

    async def run_ticker(self):
        # Ticks keep to their schedule, so the period is the interval however long a tick takes
        # (a few hundred symbols take milliseconds); a tick that falls behind is not made up.
        loop = asyncio.get_running_loop()
        due = None
        while True:
            interval = self.quote_interval_ms / 1000.0
            if interval > 0:
                now = loop.time()
                due = now + interval if due is None else max(due + interval, now)
                await asyncio.sleep(due - now)
                if self.quote_interval_ms > 0:
                    self.advance()
            else:
                due = None
                await asyncio.sleep(0.05)
