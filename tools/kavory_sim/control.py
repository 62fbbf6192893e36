"""The control endpoint under /_sim/ through which tests steer the simulator.

JSON in and out, no key needed, and only from loopback addresses: anyone who
reaches it can move prices and read the request log. Refusals are HTTP 400
with {"error": text}. README.md lists every call.
"""

import ipaddress
import json

from aiohttp import web

import catalogue
import market_clock
import rest_trading
from accounts import num
from faults import Fault


def _ok(obj=None, status=200):
    return web.Response(status=status, text=json.dumps(obj if obj is not None else {"ok": True}),
                        content_type="application/json")


def _refuse(text, status=400):
    return _ok({"error": text}, status)


def is_loopback(remote):
    try:
        return remote is not None and ipaddress.ip_address(remote).is_loopback
    except ValueError:
        return False


async def _body(request):
    text = await request.text()
    if not text.strip():
        return {}
    try:
        body = json.loads(text)
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


def _int(value, name, low=None):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
        return None, "%s must be an integer" % name
    if low is not None and value < low:
        return None, "%s must be at least %d" % (name, low)
    return int(value), None


class ControlApi:
    def __init__(self, state):
        self.state = state

    def routes(self):
        r = "/_sim"
        return [
            web.get(r + "/state", self.get_state),
            web.post(r + "/reset", self.reset),
            web.post(r + "/market", self.set_market),
            web.get(r + "/price", self.get_price),
            web.post(r + "/price", self.set_price),
            web.post(r + "/tick", self.tick),
            web.post(r + "/config", self.set_config),
            web.get(r + "/faults", self.list_faults),
            web.post(r + "/faults", self.add_fault),
            web.delete(r + "/faults", self.clear_faults),
            web.get(r + "/log", self.get_log),
            web.delete(r + "/log", self.clear_log),
            web.get(r + "/stream/connections", self.stream_connections),
            web.post(r + "/stream/drop", self.stream_drop),
            web.post(r + "/stream/stall", self.stream_stall),
            web.post(r + "/stream/fragments", self.stream_fragments),
            web.post(r + "/stream/refuse", self.stream_refuse),
            web.post(r + "/stream/greeting", self.stream_greeting),
            web.post(r + "/stream/connection-limit", self.stream_connection_limit),
            web.post(r + "/stream/resume", self.stream_resume),
            web.post(r + "/stream/send", self.stream_send),
            web.get(r + "/stream/log", self.stream_log),
            web.delete(r + "/stream/log", self.stream_clear_log),
            web.get(r + "/account", self.get_account),
            web.post(r + "/account", self.set_account),
        ]

    def _config_json(self):
        c = self.state.brokerage.config
        return {"fill_delay_ms": round(c.fill_delay * 1000), "cancel_delay_ms": round(c.cancel_delay * 1000),
                "partial_fill_above": c.partial_fill_above,
                "quote_interval_ms": self.state.quote_interval_ms,
                "rate_limit": self.state.rate_limiter.per_minute}

    async def get_state(self, request):
        now = self.state.now()
        return _ok({"market": {"mode": self.state.clock.mode, "is_open": self.state.clock.is_open(now)},
                    "keys": self.state.keys.ids(), "seed": self.state.settings.seed,
                    "numbered_quotes": self.state.settings.numbered_quotes,
                    "config": self._config_json(), "symbols": sorted(catalogue.BY_SYMBOL),
                    "stream_stalled": self.state.stream.stalled})

    async def reset(self, request):
        self.state.reset()
        return _ok()

    async def set_market(self, request):
        body = await _body(request)
        mode = (body or {}).get("mode")
        if mode not in market_clock.MODES:
            return _refuse("mode must be one of " + ", ".join(market_clock.MODES))
        now = self.state.now()
        self.state.clock.set_mode(mode, now)
        self.state.brokerage.process(now)
        return _ok({"mode": mode, "is_open": self.state.clock.is_open(now)})

    def _symbol(self, name):
        asset = catalogue.find(name) if isinstance(name, str) else None
        return asset.symbol if asset else None

    def _price_json(self, symbol):
        market = self.state.market
        return {"symbol": symbol, "quote": market.quote(symbol).to_json(),
                "trade": market.trade(symbol).to_json(),
                "pinned": market.symbols[symbol].pin is not None}

    async def get_price(self, request):
        symbol = self._symbol(request.query.get("symbol"))
        if symbol is None:
            return _refuse("unknown symbol")
        return _ok(self._price_json(symbol))

    async def set_price(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        symbol = self._symbol(body.get("symbol"))
        if symbol is None:
            return _refuse("unknown symbol")
        now = self.state.now()
        if body.get("release"):
            self.state.market.release(symbol, now)
        else:
            bid, ask = body.get("bid"), body.get("ask")
            numbers = [v for v in (bid, ask) if isinstance(v, (int, float)) and not isinstance(v, bool)]
            if len(numbers) != 2 or not 0 < bid <= ask:
                return _refuse("bid and ask must be numbers with 0 < bid <= ask")
            sizes = {}
            for name in ("bid_size", "ask_size"):
                if name in body:
                    sizes[name], err = _int(body[name], name, 1)
                    if err:
                        return _refuse(err)
            last = body.get("last", 0.0)
            if isinstance(last, bool) or not isinstance(last, (int, float)) or last < 0:
                return _refuse("last must be a positive number")
            self.state.market.pin(symbol, float(bid), float(ask), now, last=float(last), **sizes)
        self.state.brokerage.process(now)
        self.state.stream.publish([symbol])
        return _ok(self._price_json(symbol))

    async def tick(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        count, err = _int(body.get("count", 1), "count", 1)
        if err:
            return _refuse(err)
        symbols = body.get("symbols")
        if symbols is not None:
            picked = [self._symbol(s) for s in symbols] if isinstance(symbols, list) else [None]
            if None in picked:
                return _refuse("symbols must be a list of listed symbols")
            symbols = picked
        for _ in range(count):
            self.state.advance(symbols)
        return _ok({"ticks": count})

    async def set_config(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        config = self.state.brokerage.config
        for name in ("fill_delay_ms", "cancel_delay_ms", "quote_interval_ms", "rate_limit"):
            if name in body:
                value, err = _int(body[name], name, 0)
                if err:
                    return _refuse(err)
                if name == "fill_delay_ms":
                    config.fill_delay = value / 1000.0
                elif name == "cancel_delay_ms":
                    config.cancel_delay = value / 1000.0
                elif name == "rate_limit":
                    self.state.rate_limiter.per_minute = value
                else:
                    self.state.quote_interval_ms = value
        if "partial_fill_above" in body:
            value = body["partial_fill_above"]
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                return _refuse("partial_fill_above must be a number >= 0")
            config.partial_fill_above = float(value)
        return _ok(self._config_json())

    async def list_faults(self, request):
        return _ok({"faults": self.state.faults.list()})

    async def add_fault(self, request):
        body = await _body(request)
        fault = self.state.faults.add(body)
        if not isinstance(fault, Fault):
            return _refuse(fault)
        return _ok({"id": fault.id})

    async def clear_faults(self, request):
        self.state.faults.clear()
        return _ok()

    async def get_log(self, request):
        q = request.query
        try:
            since = int(q.get("since", 0))
        except ValueError:
            return _refuse("since must be an integer")
        return _ok({"entries": self.state.log.entries(since, q.get("path_prefix"), q.get("method"))})

    async def clear_log(self, request):
        self.state.log.clear()
        return _ok()

    async def stream_connections(self, request):
        return _ok({"connections": self.state.stream.connections_json()})

    def _feed(self, body):
        feed = body.get("feed")
        return feed if feed in (None, "iex", "sip") else False

    async def stream_drop(self, request):
        body = await _body(request)
        if body is None or self._feed(body) is False:
            return _refuse("feed must be iex, sip or absent")
        code, err = _int(body.get("code", 1001), "code", 1000)
        if err:
            return _refuse(err)
        count = await self.state.stream.drop(self._feed(body), code, bool(body.get("abrupt")))
        return _ok({"dropped": count})

    async def stream_stall(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        ms = body.get("ms")
        if ms is not None:
            ms, err = _int(ms, "ms", 1)
            if err:
                return _refuse(err)
        self.state.stream.stall(ms)
        return _ok()

    async def stream_fragments(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        size, err = _int(body.get("size", 0), "size", 0)
        if err:
            return _refuse(err)
        self.state.stream.fragment_size = size
        return _ok()

    async def stream_refuse(self, request):
        body = await _body(request)
        symbols = body.get("symbols") if body is not None else None
        if not isinstance(symbols, list) or not all(isinstance(s, str) for s in symbols):
            return _refuse("symbols must be a list of texts")
        self.state.stream.refused = set(symbols)
        return _ok()

    async def stream_greeting(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        delay, err = _int(body.get("delay_ms", 0), "delay_ms", 0)
        if err:
            return _refuse(err)
        self.state.stream.greeting_delay_ms = delay
        return _ok()

    async def stream_connection_limit(self, request):
        body = await _body(request)
        if body is None or not isinstance(body.get("enabled"), bool):
            return _refuse("body must be a JSON object with enabled true or false")
        self.state.stream.connection_limit = body["enabled"]
        return _ok()

    async def stream_resume(self, request):
        self.state.stream.resume()
        return _ok()

    async def stream_send(self, request):
        body = await _body(request)
        if body is None or self._feed(body) is False:
            return _refuse("feed must be iex, sip or absent")
        text = body.get("text")
        if text is None and "json" in body:
            text = json.dumps(body["json"], separators=(",", ":"))
        if not isinstance(text, str):
            return _refuse("text (a string) or json is required")
        return _ok({"sent": self.state.stream.send_raw(text, self._feed(body))})

    async def stream_log(self, request):
        try:
            since = int(request.query.get("since", 0))
        except ValueError:
            return _refuse("since must be an integer")
        return _ok({"entries": self.state.stream.log(since)})

    async def stream_clear_log(self, request):
        self.state.stream.clear_log()
        return _ok()

    def _account_of(self, query_or_body):
        mode = query_or_body.get("mode", "paper")
        if mode not in rest_trading.MODES:
            return None, "mode must be live or paper"
        key_id = query_or_body.get("key") or self.state.keys.first().id
        if self.state.keys.get(key_id) is None:
            return None, "unknown key id"
        now = self.state.now()
        self.state.brokerage.process(now)
        return self.state.brokerage.account(mode, key_id, now), None

    async def get_account(self, request):
        acct, err = self._account_of(request.query)
        if err:
            return _refuse(err)
        market = self.state.market
        now = self.state.now()
        lastday = lambda s: market.reference_price(s, now)
        return _ok({"account": acct.to_json(market.last_price, lastday),
                    "positions": [p.to_json(market.last_price(s), lastday(s))
                                  for s, p in acct.positions.items()],
                    "orders": [o.to_json() for o in acct.orders.values()]})

    async def set_account(self, request):
        body = await _body(request)
        if body is None:
            return _refuse("body must be a JSON object")
        acct, err = self._account_of(body)
        if err:
            return _refuse(err)
        if "cash" in body:
            cash = body["cash"]
            if isinstance(cash, bool) or not isinstance(cash, (int, float)):
                return _refuse("cash must be a number")
            acct.cash = float(cash)
        return _ok({"cash": num(acct.cash)})


@web.middleware
async def loopback_only(request, handler):
    if request.path.startswith("/_sim/") and not is_loopback(request.remote):
        return _refuse("the control endpoint answers loopback clients only", 403)
    return await handler(request)
