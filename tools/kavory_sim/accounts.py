"""Accounts of the simulated brokerage: cash, positions and orders, and their JSON.

An account is one (endpoint, key id) pair: the live and the paper endpoint keep
separate accounts, so a test can tell which one the plugin used. The brokerage
writes amounts and quantities as JSON strings; num() gives that form.
"""

import uuid
import zlib
from dataclasses import dataclass, field

import timefmt

FINAL_STATUSES = {"filled", "canceled", "expired", "replaced", "rejected"}
EPSILON = 1e-9


def num(x):
    """An amount as the brokerage writes it: a decimal text without trailing zeros."""
    text = "%.9f" % x
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _time(t):
    return timefmt.rfc3339_utc(t) if t is not None else None


@dataclass
class Order:
    id: str
    client_order_id: str
    symbol: str
    asset_id: str
    qty: float
    side: str
    type: str
    time_in_force: str
    limit_price: float
    stop_price: float
    extended_hours: bool
    created_at: float
    session: int  # the trading session the order is for (market_clock.MarketClock)
    accept_at: float  # when a waiting market order shows "accepted"
    due_at: float  # when the engine next tries to fill it
    status: str = "new"
    updated_at: float = None
    submitted_at: float = None
    filled_at: float = None
    expired_at: float = None
    canceled_at: float = None
    failed_at: float = None
    replaced_at: float = None
    replaced_by: str = None
    replaces: str = None
    filled_qty: float = 0.0
    filled_value: float = 0.0
    fills: int = 0
    triggered: bool = False
    cancel_at: float = None

    @property
    def remaining(self):
        return self.qty - self.filled_qty

    @property
    def is_open(self):
        return self.status not in FINAL_STATUSES

    def to_json(self):
        avg = self.filled_value / self.filled_qty if self.filled_qty > EPSILON else None
        return {
            "id": self.id,
            "client_order_id": self.client_order_id,
            "created_at": _time(self.created_at),
            "updated_at": _time(self.updated_at),
            "submitted_at": _time(self.submitted_at),
            "filled_at": _time(self.filled_at),
            "expired_at": _time(self.expired_at),
            "canceled_at": _time(self.canceled_at),
            "failed_at": _time(self.failed_at),
            "replaced_at": _time(self.replaced_at),
            "replaced_by": self.replaced_by,
            "replaces": self.replaces,
            "asset_id": self.asset_id,
            "symbol": self.symbol,
            "asset_class": "us_equity",
            "notional": None,
            "qty": num(self.qty),
            "filled_qty": num(self.filled_qty),
            "filled_avg_price": num(round(avg, 6)) if avg is not None else None,
            "order_class": "",
            "order_type": self.type,
            "type": self.type,
            "side": self.side,
            "time_in_force": self.time_in_force,
            "limit_price": num(self.limit_price) if self.limit_price is not None else None,
            "stop_price": num(self.stop_price) if self.stop_price is not None else None,
            "status": self.status,
            "extended_hours": self.extended_hours,
            "legs": None,
            "trail_percent": None,
            "trail_price": None,
            "hwm": None,
        }


@dataclass
class Position:
    symbol: str
    asset_id: str
    exchange: str
    qty: float = 0.0  # negative when short
    avg_entry_price: float = 0.0

    def to_json(self, current, lastday):
        qty = self.qty
        market_value = qty * current
        cost_basis = qty * self.avg_entry_price
        unrealized = market_value - cost_basis
        intraday = qty * (current - lastday)
        return {
            "asset_id": self.asset_id,
            "symbol": self.symbol,
            "exchange": self.exchange,
            "asset_class": "us_equity",
            "asset_marginable": True,
            "qty": num(qty),
            "qty_available": num(qty),
            "avg_entry_price": num(round(self.avg_entry_price, 6)),
            "side": "long" if qty > 0 else "short",
            "market_value": num(round(market_value, 4)),
            "cost_basis": num(round(cost_basis, 4)),
            "unrealized_pl": num(round(unrealized, 4)),
            "unrealized_plpc": num(round(unrealized / abs(cost_basis), 6)) if cost_basis else "0",
            "unrealized_intraday_pl": num(round(intraday, 4)),
            "unrealized_intraday_plpc":
                num(round(intraday / abs(qty * lastday), 6)) if qty and lastday else "0",
            "current_price": num(current),
            "lastday_price": num(lastday),
            "change_today": num(round((current - lastday) / lastday, 6)) if lastday else "0",
        }


@dataclass
class Account:
    mode: str  # "live" or "paper"
    key_id: str
    cash: float
    created_at: float
    orders: dict = field(default_factory=dict)  # id -> Order, in submission order
    by_client_id: dict = field(default_factory=dict)
    positions: dict = field(default_factory=dict)  # symbol -> Position

    @property
    def id(self):
        return str(uuid.uuid5(uuid.NAMESPACE_URL, "kavory-sim-account:%s:%s" % (self.mode, self.key_id)))

    @property
    def account_number(self):
        digits = zlib.crc32(("%s:%s" % (self.mode, self.key_id)).encode()) % 10**9
        return ("PA" if self.mode == "paper" else "LA") + "%09d" % digits

    def apply_fill(self, symbol, asset_id, exchange, signed_qty, price):
        """Move cash and the position by one fill (signed_qty > 0 buys)."""
        self.cash -= signed_qty * price
        pos = self.positions.get(symbol) or Position(symbol, asset_id, exchange)
        old = pos.qty
        new = round(old + signed_qty, 9)
        if abs(new) < EPSILON:
            self.positions.pop(symbol, None)
            return
        if abs(old) < EPSILON or old * signed_qty > 0:
            pos.avg_entry_price = (pos.avg_entry_price * abs(old) + price * abs(signed_qty)) / abs(new)
        elif old * new < 0:  # crossed through flat: the rest is a new position
            pos.avg_entry_price = price
        pos.qty = new
        self.positions[symbol] = pos

    def open_orders(self, symbol=None, side=None):
        return [o for o in self.orders.values() if o.is_open
                and (symbol is None or o.symbol == symbol) and (side is None or o.side == side)]

    def reserved_cash(self, price_of):
        """Cash held back for open buy orders, at their limit or the current ask."""
        total = 0.0
        for o in self.open_orders(side="buy"):
            total += o.remaining * (o.limit_price if o.limit_price is not None else price_of(o.symbol))
        return total

    def to_json(self, price_of, lastday_of):
        long_value = sum(p.qty * price_of(s) for s, p in self.positions.items() if p.qty > 0)
        short_value = sum(p.qty * price_of(s) for s, p in self.positions.items() if p.qty < 0)
        equity = self.cash + long_value + short_value
        last_equity = self.cash + sum(p.qty * lastday_of(s) for s, p in self.positions.items())
        buying_power = max(0.0, self.cash - self.reserved_cash(price_of))
        margin = abs(long_value) * 0.5 + abs(short_value) * 0.5
        return {
            "id": self.id,
            "account_number": self.account_number,
            "status": "ACTIVE",
            "crypto_status": "INACTIVE",
            "currency": "USD",
            "buying_power": num(round(buying_power, 2)),
            "regt_buying_power": num(round(buying_power, 2)),
            "daytrading_buying_power": "0",
            "non_marginable_buying_power": num(round(buying_power, 2)),
            "cash": num(round(self.cash, 4)),
            "accrued_fees": "0",
            "portfolio_value": num(round(equity, 4)),
            "pattern_day_trader": False,
            "trading_blocked": False,
            "transfers_blocked": False,
            "account_blocked": False,
            "created_at": timefmt.rfc3339_utc(self.created_at),
            "trade_suspended_by_user": False,
            "multiplier": "1",
            "shorting_enabled": True,
            "equity": num(round(equity, 4)),
            "last_equity": num(round(last_equity, 4)),
            "long_market_value": num(round(long_value, 4)),
            "short_market_value": num(round(short_value, 4)),
            "initial_margin": num(round(margin, 4)),
            "maintenance_margin": num(round(margin * 0.6, 4)),
            "last_maintenance_margin": "0",
            "sma": "0",
            "daytrade_count": 0,
        }
