"""The assets the simulated brokerage lists, and their JSON form.

A handful of well-known US equities, some fractionable and some not, one that
cannot be shorted, and one inactive listing so that status filters have
something to filter. Asset ids are derived from the symbol, so they are the
same in every run.
"""

import uuid
from dataclasses import dataclass


@dataclass(frozen=True)
class AssetInfo:
    symbol: str
    name: str
    exchange: str
    base_price: float  # the walk is anchored so that prices stay near this
    annual_vol: float  # yearly volatility of the log price
    minute_volume: int  # typical shares traded per minute
    fractionable: bool = True
    shortable: bool = True
    easy_to_borrow: bool = True
    marginable: bool = True
    active: bool = True

    @property
    def id(self):
        return str(uuid.uuid5(uuid.NAMESPACE_URL, "kavory-sim-asset:" + self.symbol))

    @property
    def tradable(self):
        return self.active

    def to_json(self):
        return {
            "id": self.id,
            "class": "us_equity",
            "exchange": self.exchange,
            "symbol": self.symbol,
            "name": self.name,
            "status": "active" if self.active else "inactive",
            "tradable": self.tradable,
            "marginable": self.marginable,
            "maintenance_margin_requirement": 30,
            "shortable": self.shortable,
            "easy_to_borrow": self.easy_to_borrow,
            "fractionable": self.fractionable,
            "attributes": [],
        }


ASSETS = [
    AssetInfo("AAPL", "Apple Inc. Common Stock", "NASDAQ", 190.0, 0.25, 4000),
    AssetInfo("MSFT", "Microsoft Corporation Common Stock", "NASDAQ", 410.0, 0.24, 2500),
    AssetInfo("AMZN", "Amazon.com, Inc. Common Stock", "NASDAQ", 180.0, 0.30, 3000),
    AssetInfo("NVDA", "NVIDIA Corporation Common Stock", "NASDAQ", 120.0, 0.50, 9000),
    AssetInfo("TSLA", "Tesla, Inc. Common Stock", "NASDAQ", 240.0, 0.60, 6000),
    AssetInfo("SPY", "SPDR S&P 500 ETF Trust", "ARCA", 520.0, 0.15, 8000),
    AssetInfo("QQQ", "Invesco QQQ Trust, Series 1", "NASDAQ", 440.0, 0.20, 5000),
    AssetInfo("IBM", "International Business Machines Corporation Common Stock", "NYSE",
              170.0, 0.20, 800, fractionable=False, shortable=False, easy_to_borrow=False),
    AssetInfo("GE", "General Electric Company Common Stock", "NYSE", 160.0, 0.28, 900,
              fractionable=False),
    AssetInfo("F", "Ford Motor Company Common Stock", "NYSE", 12.0, 0.35, 7000,
              fractionable=False, easy_to_borrow=False),
    AssetInfo("BRK.B", "Berkshire Hathaway Inc. Class B Common Stock", "NYSE", 410.0, 0.16,
              600),
    AssetInfo("OLDCO", "Old Company Inc. Common Stock (delisted)", "NYSE", 3.0, 0.40, 50,
              fractionable=False, shortable=False, easy_to_borrow=False, marginable=False,
              active=False),
]

BY_SYMBOL = {a.symbol: a for a in ASSETS}
BY_ID = {a.id: a for a in ASSETS}


def synthetic_symbol(number):
    """The symbol of the generated asset `number` (0 on): SYN0000, SYN0001, ..."""
    return "SYN%04d" % number


def add_synthetic(count):
    """Lists `count` generated assets beside the well-known ones, for a host that follows
    hundreds or thousands of symbols. Their prices spread from 10 to about 500 and walk like
    the others'; they stream like the others."""
    if not 0 <= count <= 10000:
        raise ValueError("the synthetic catalogue holds 0 to 10000 symbols")
    for number in range(count):
        info = AssetInfo(synthetic_symbol(number), "Synthetic Asset %d Common Stock" % number,
                         "NYSE", 10.0 + (number * 7.3) % 490, 0.30, 1000,
                         fractionable=number % 2 == 0)
        if info.symbol in BY_SYMBOL:
            continue
        ASSETS.append(info)
        BY_SYMBOL[info.symbol] = info
        BY_ID[info.id] = info


def find(symbol_or_id):
    """The asset named by its symbol (any case) or its id, or None."""
    if not isinstance(symbol_or_id, str):
        return None
    return BY_SYMBOL.get(symbol_or_id.upper()) or BY_ID.get(symbol_or_id)
