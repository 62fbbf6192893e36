"""The order engine: checks new orders, walks them through their states, fills them.

Every operation takes the time as a value, so a test drives the engine with its
own clock. Orders move on whenever process() runs: on every market tick, after
a price is pinned, and before any trading reply is written.

States of an order, in simple form:
- market orders: "new", then "accepted" after half the fill delay, then
  "filled" after the fill delay at the ask (buy) or bid (sell).
- limit orders rest as "new" until the market crosses them, then fill the same
  way. Stop orders rest as "new" until the market reaches the stop, then act
  as market (stop) or limit (stop_limit) orders.
- an order for more than partial_fill_above shares fills half first
  ("partially_filled") and the rest one fill delay later.
- a closed market holds everything until it opens.
- time in force: "day" expires when its session ends; "gtc" never expires;
  "ioc" fills what it can when due and cancels the rest; "fok" fills entirely
  when due or is canceled; "opg" fills at its session's opening (an order
  placed while open waits for the next one) or expires; "cls" fills when its
  session closes or expires.
- DELETE puts an open order into "pending_cancel"; it is "canceled" after
  the cancel delay. PATCH replaces an order that has no fill yet by a new one:
  the old one becomes "replaced", the new one starts as "new".
"""

import math
import uuid
from dataclasses import dataclass

import catalogue
import errors
from accounts import EPSILON, Account, Order, num

ORDER_TYPES = ("market", "limit", "stop", "stop_limit", "trailing_stop")
SIDES = ("buy", "sell")
TIME_IN_FORCE = ("day", "gtc", "opg", "cls", "ioc", "fok")
REPLACEABLE = ("new", "accepted")
MAX_CLIENT_ORDER_ID = 128


@dataclass
class EngineConfig:
    fill_delay: float = 0.2  # seconds from submission to fill
    cancel_delay: float = 0.05  # seconds from DELETE to "canceled"
    partial_fill_above: float = 100.0  # larger orders fill in two steps
    starting_cash: float = 100000.0


def _number(value, name):
    """A positive finite number from a JSON number or numeric text, or an ApiError."""
    if isinstance(value, bool) or value is None:
        return errors.unprocessable("%s is required" % name if value is None else "invalid " + name)
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return errors.unprocessable("invalid " + name)
    if not isinstance(value, (int, float)) or not math.isfinite(value):
        return errors.unprocessable("invalid " + name)
    if value <= 0:
        return errors.unprocessable("%s must be > 0" % name)
    return float(value)


def _is_whole(qty):
    return abs(qty - round(qty)) < EPSILON


class Brokerage:
    def __init__(self, market, clock, config=None):
        self.market = market
        self.clock = clock
        self.config = config or EngineConfig()
        self.accounts = {}  # (mode, key id) -> Account

    def account(self, mode, key_id, now):
        acct = self.accounts.get((mode, key_id))
        if acct is None:
            acct = Account(mode, key_id, self.config.starting_cash, now)
            self.accounts[(mode, key_id)] = acct
        return acct

    def price_of(self, symbol):
        return self.market.last_price(symbol)

    # ---- checks shared by submission and replacement --------------------------

    def _check_terms(self, acct, asset, side, type_, tif, qty, limit_price, stop_price,
                     replacing=None):
        if not _is_whole(qty):
            if type_ != "market" or tif != "day":
                return errors.unprocessable(
                    "fractional orders must be market orders with time_in_force day")
            if not asset.fractionable:
                return errors.unprocessable("asset %s is not fractionable" % asset.symbol)
        quote = self.market.quote(asset.symbol)
        if side == "buy":
            price = limit_price if limit_price is not None else quote.ap
            held = acct.reserved_cash(self.price_of)
            if replacing is not None:
                held -= replacing.remaining * (replacing.limit_price if replacing.limit_price
                                               is not None else self.price_of(asset.symbol))
            if qty * price > acct.cash - held + EPSILON:
                return errors.forbidden("insufficient buying power")
            return None
        pos = acct.positions.get(asset.symbol)
        long_qty = pos.qty if pos and pos.qty > 0 else 0.0
        if long_qty > 0:
            selling = sum(o.remaining for o in acct.open_orders(asset.symbol, "sell")
                          if o is not replacing)
            available = round(long_qty - selling, 9)
            if qty > available + EPSILON:
                return errors.forbidden("insufficient qty available for order (requested: %s, "
                                        "available: %s)" % (num(qty), num(available)))
            return None
        if not _is_whole(qty):
            return errors.forbidden("fractional orders cannot be sold short")
        if not asset.shortable:
            return errors.forbidden("asset %s cannot be sold short" % asset.symbol)
        return None

    def _session_for(self, tif, now):
        n, is_open = self.clock.session(now)
        return n + 1 if tif == "opg" and is_open else n

    # ---- operations -----------------------------------------------------------

    def submit(self, acct, body, now):
        """The new order, or an ApiError."""
        if not isinstance(body, dict):
            return errors.bad_body()
        symbol = body.get("symbol")
        if not isinstance(symbol, str) or not symbol:
            return errors.unprocessable("symbol is required")
        asset = catalogue.find(symbol)
        if asset is None:
            return errors.unprocessable('asset "%s" not found' % symbol)
        if not asset.tradable:
            return errors.forbidden("asset %s is not active" % asset.symbol)
        qty = _number(body.get("qty"), "qty")
        if isinstance(qty, errors.ApiError):
            return qty
        side, type_, tif = body.get("side"), body.get("type"), body.get("time_in_force")
        if side not in SIDES:
            return errors.unprocessable("invalid side")
        if type_ not in ORDER_TYPES:
            return errors.unprocessable("invalid type")
        if type_ == "trailing_stop":
            return errors.unprocessable("trailing_stop orders are not supported")
        if tif not in TIME_IN_FORCE:
            return errors.unprocessable("invalid time_in_force")
        limit_price = stop_price = None
        if type_ in ("limit", "stop_limit"):
            limit_price = _number(body.get("limit_price"), "limit_price")
            if isinstance(limit_price, errors.ApiError):
                return limit_price
        if type_ in ("stop", "stop_limit"):
            stop_price = _number(body.get("stop_price"), "stop_price")
            if isinstance(stop_price, errors.ApiError):
                return stop_price
        extended = body.get("extended_hours", False)
        if not isinstance(extended, bool):
            return errors.unprocessable("invalid extended_hours")
        client_id = body.get("client_order_id")
        failure = self._check_client_id(acct, client_id)
        if failure:
            return failure
        failure = self._check_terms(acct, asset, side, type_, tif, qty, limit_price, stop_price)
        if failure:
            return failure
        order = self._new_order(acct, asset, client_id, qty, side, type_, tif, limit_price,
                                stop_price, extended, now)
        self.process_order(acct, order, now)
        return order

    def _check_client_id(self, acct, client_id):
        if client_id is None:
            return None
        if not isinstance(client_id, str):
            return errors.unprocessable("invalid client_order_id")
        if len(client_id) > MAX_CLIENT_ORDER_ID:
            return errors.unprocessable("client_order_id must be no more than %d characters"
                                        % MAX_CLIENT_ORDER_ID)
        if client_id in acct.by_client_id:
            return errors.unprocessable("client_order_id must be unique")
        return None

    def _new_order(self, acct, asset, client_id, qty, side, type_, tif, limit_price, stop_price,
                   extended, now):
        delay = self.config.fill_delay
        order = Order(id=str(uuid.uuid4()), client_order_id=client_id or str(uuid.uuid4()),
                      symbol=asset.symbol, asset_id=asset.id, qty=qty, side=side, type=type_,
                      time_in_force=tif, limit_price=limit_price, stop_price=stop_price,
                      extended_hours=extended, created_at=now, session=self._session_for(tif, now),
                      accept_at=now + delay / 2, due_at=now + delay, updated_at=now,
                      submitted_at=now)
        acct.orders[order.id] = order
        acct.by_client_id[order.client_order_id] = order
        return order

    def find(self, acct, order_id):
        order = acct.orders.get(order_id)
        return order if order else errors.not_found("order not found")

    def find_by_client_id(self, acct, client_id):
        order = acct.by_client_id.get(client_id)
        return order if order else errors.not_found("order not found for %s" % client_id)

    def cancel(self, acct, order_id, now):
        """The order, now "pending_cancel", or an ApiError."""
        order = acct.orders.get(order_id)
        if order is None:
            return errors.not_found("order not found")
        self.process_order(acct, order, now)
        if not order.is_open:
            return errors.unprocessable('order is already in "%s" state' % order.status, 42210000)
        if order.status != "pending_cancel":
            order.status = "pending_cancel"
            order.cancel_at = now + self.config.cancel_delay
            order.updated_at = now
        return order

    def replace(self, acct, order_id, body, now):
        """The replacing order, or an ApiError."""
        if not isinstance(body, dict):
            return errors.bad_body()
        old = acct.orders.get(order_id)
        if old is None:
            return errors.not_found("order not found")
        self.process_order(acct, old, now)
        if old.status not in REPLACEABLE or old.filled_qty > EPSILON:
            return errors.unprocessable('order is not replaceable in "%s" state' % old.status,
                                        42210000)
        qty = old.qty if body.get("qty") is None else _number(body.get("qty"), "qty")
        if isinstance(qty, errors.ApiError):
            return qty
        tif = body.get("time_in_force", old.time_in_force)
        if tif not in TIME_IN_FORCE:
            return errors.unprocessable("invalid time_in_force")
        limit_price, stop_price = old.limit_price, old.stop_price
        if body.get("limit_price") is not None:
            if old.type not in ("limit", "stop_limit"):
                return errors.unprocessable("limit_price is only for limit orders")
            limit_price = _number(body.get("limit_price"), "limit_price")
            if isinstance(limit_price, errors.ApiError):
                return limit_price
        if body.get("stop_price") is not None:
            if old.type not in ("stop", "stop_limit"):
                return errors.unprocessable("stop_price is only for stop orders")
            stop_price = _number(body.get("stop_price"), "stop_price")
            if isinstance(stop_price, errors.ApiError):
                return stop_price
        client_id = body.get("client_order_id")
        failure = self._check_client_id(acct, client_id)
        if failure:
            return failure
        asset = catalogue.find(old.symbol)
        failure = self._check_terms(acct, asset, old.side, old.type, tif, qty, limit_price,
                                    stop_price, replacing=old)
        if failure:
            return failure
        new = self._new_order(acct, asset, client_id, qty, old.side, old.type, tif, limit_price,
                              stop_price, old.extended_hours, now)
        new.replaces = old.id
        old.status = "replaced"
        old.replaced_at = old.updated_at = now
        old.replaced_by = new.id
        self.process_order(acct, new, now)
        return new

    def list_orders(self, acct, status, after, until, limit, descending, symbols):
        picked = []
        for order in acct.orders.values():
            if status == "open" and not order.is_open:
                continue
            if status == "closed" and order.is_open:
                continue
            if after is not None and not order.submitted_at > after:
                continue
            if until is not None and not order.submitted_at < until:
                continue
            if symbols and order.symbol not in symbols:
                continue
            picked.append(order)
        picked.sort(key=lambda o: o.submitted_at, reverse=descending)
        return picked[:limit]

    # ---- the engine -------------------------------------------------------------

    def process(self, now):
        for acct in self.accounts.values():
            for order in list(acct.orders.values()):
                self.process_order(acct, order, now)

    def _marketable(self, order, quote):
        if order.type in ("stop", "stop_limit") and not order.triggered:
            hit = quote.ap >= order.stop_price if order.side == "buy" else quote.bp <= order.stop_price
            if not hit:
                return False
            order.triggered = True
        if order.limit_price is None:
            return True
        if order.side == "buy":
            return quote.ap <= order.limit_price + EPSILON
        return quote.bp >= order.limit_price - EPSILON

    def _fill(self, acct, order, qty, quote, now):
        price = quote.ap if order.side == "buy" else quote.bp
        asset = catalogue.find(order.symbol)
        signed = qty if order.side == "buy" else -qty
        acct.apply_fill(order.symbol, asset.id, asset.exchange, signed, price)
        order.filled_qty = round(order.filled_qty + qty, 9)
        order.filled_value += qty * price
        order.fills += 1
        order.updated_at = now
        if order.remaining <= EPSILON:
            order.status = "filled"
            order.filled_at = now

    def _end(self, order, status, now):
        order.status = status
        order.updated_at = now
        if status == "expired":
            order.expired_at = now
        else:
            order.canceled_at = now

    def _first_portion(self, order):
        if order.fills or order.qty <= self.config.partial_fill_above or order.time_in_force == "fok":
            return order.remaining
        if _is_whole(order.qty):
            return max(1.0, math.floor(order.remaining / 2))
        return round(order.remaining / 2, 9)

    def process_order(self, acct, order, now):
        if order.status == "pending_cancel":
            if now >= order.cancel_at:
                order.status = "canceled"
                order.canceled_at = order.updated_at = order.cancel_at
            return
        if not order.is_open:
            return
        session, is_open = self.clock.session(now)
        quote = self.market.quote(order.symbol)
        tif = order.time_in_force
        if tif == "cls":
            # A closing-auction order acts once its session has closed.
            if session > order.session:
                if self._marketable(order, quote):
                    self._fill(acct, order, order.remaining, quote, now)
                else:
                    self._end(order, "expired", now)
            return
        if tif == "opg":
            if session > order.session:
                self._end(order, "expired", now)
            elif is_open and session == order.session and now >= order.due_at:
                if self._marketable(order, quote):
                    self._fill(acct, order, order.remaining, quote, now)
                else:
                    self._end(order, "expired", now)
            return
        if tif == "day" and session > order.session:
            self._end(order, "expired", now)
            return
        waiting_market = order.type == "market" and order.fills == 0
        if waiting_market and order.status == "new" and now >= order.accept_at:
            order.status = "accepted"
            order.updated_at = now
        if not is_open or now < order.due_at:
            return
        if not self._marketable(order, quote):
            if tif in ("ioc", "fok"):
                self._end(order, "canceled", now)
            return
        self._fill(acct, order, self._first_portion(order), quote, now)
        if order.status == "filled":
            return
        if tif == "ioc":
            self._end(order, "canceled", now)
        else:
            order.status = "partially_filled"
            order.due_at = now + self.config.fill_delay
