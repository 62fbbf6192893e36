"""The trading REST interface, served at /live/v2/... and at /paper/v2/...

Both prefixes serve the same calls against separate accounts. Every call needs
the two key headers; the account is the one of (endpoint, key id). The request
limit (rate_limit a minute, 0 for none) counts a key's calls on both prefixes.
"""

import re

from aiohttp import web

import catalogue
import errors
import timefmt
from http_json import authenticate, body_json, fail, rate_limited, reply

MODES = ("live", "paper")
ORDER_LIST_STATUS = ("open", "closed", "all")
MAX_ORDER_LIST = 500
DEFAULT_ORDER_LIST = 50


def query_time(text):
    """Unix seconds of a time in a query, or None.

    An offset's "+" written unescaped into a URL arrives as a blank; take it back.
    """
    if text is None:
        return None
    return timefmt.parse_rfc3339(re.sub(r" (\d{2}:\d{2})$", r"+\1", text))


class TradingApi:
    def __init__(self, state):
        self.state = state

    def _account(self, request, mode):
        """(account, None) for an authenticated request within the request limit, else
        (None, error reply)."""
        key = authenticate(self.state, request)
        if isinstance(key, errors.ApiError):
            return None, fail(key)
        now = self.state.now()
        wait = self.state.rate_limiter.wait(key.id, now)
        if wait is not None:
            return None, rate_limited(wait)
        self.state.brokerage.process(now)
        return self.state.brokerage.account(mode, key.id, now), None

    def _order_reply(self, result):
        if isinstance(result, errors.ApiError):
            return fail(result)
        return reply(result.to_json())

    def routes(self):
        table = []
        for mode in MODES:
            base = "/%s/v2" % mode
            table += [
                web.get(base + "/account", self._bind(self.get_account, mode)),
                web.get(base + "/clock", self._bind(self.get_clock, mode)),
                web.get(base + "/assets", self._bind(self.list_assets, mode)),
                web.get(base + "/assets/{symbol}", self._bind(self.get_asset, mode)),
                web.post(base + "/orders", self._bind(self.submit_order, mode)),
                web.get(base + "/orders", self._bind(self.list_orders, mode)),
                web.get(base + "/orders:by_client_order_id", self._bind(self.get_by_client_id, mode)),
                web.get(base + "/orders/{order_id}", self._bind(self.get_order, mode)),
                web.patch(base + "/orders/{order_id}", self._bind(self.replace_order, mode)),
                web.delete(base + "/orders/{order_id}", self._bind(self.cancel_order, mode)),
                web.get(base + "/positions", self._bind(self.list_positions, mode)),
                web.get(base + "/positions/{symbol}", self._bind(self.get_position, mode)),
            ]
        return table

    @staticmethod
    def _bind(handler, mode):
        async def bound(request):
            return await handler(request, mode)
        return bound

    async def get_account(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        market = self.state.market
        now = self.state.now()
        return reply(acct.to_json(market.last_price, lambda s: market.reference_price(s, now)))

    async def get_clock(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        return reply(self.state.clock.clock_json(self.state.now()))

    async def list_assets(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        status = request.query.get("status")
        asset_class = request.query.get("asset_class")
        if status not in (None, "active", "inactive"):
            return fail(errors.invalid_query("invalid status"))
        if asset_class not in (None, "us_equity"):
            return reply([])
        listed = [a.to_json() for a in catalogue.ASSETS
                  if status is None or (status == "active") == a.active]
        return reply(listed)

    async def get_asset(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        asset = catalogue.find(request.match_info["symbol"])
        if asset is None:
            return fail(errors.not_found("asset not found"))
        return reply(asset.to_json())

    async def submit_order(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        body = await body_json(request)
        if isinstance(body, errors.ApiError):
            return fail(body)
        return self._order_reply(self.state.brokerage.submit(acct, body, self.state.now()))

    async def list_orders(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        q = request.query
        status = q.get("status", "open")
        if status not in ORDER_LIST_STATUS:
            return fail(errors.invalid_query("invalid status"))
        try:
            limit = int(q.get("limit", DEFAULT_ORDER_LIST))
        except ValueError:
            limit = 0
        if not 1 <= limit <= MAX_ORDER_LIST:
            return fail(errors.invalid_query("invalid limit"))
        bounds = {}
        for name in ("after", "until"):
            text = q.get(name)
            bounds[name] = query_time(text)
            if text is not None and bounds[name] is None:
                return fail(errors.invalid_query("invalid " + name))
        direction = q.get("direction", "desc")
        if direction not in ("asc", "desc"):
            return fail(errors.invalid_query("invalid direction"))
        symbols = {s.strip().upper() for s in q.get("symbols", "").split(",") if s.strip()}
        orders = self.state.brokerage.list_orders(acct, status, bounds["after"], bounds["until"],
                                                  limit, direction == "desc", symbols)
        return reply([o.to_json() for o in orders])

    async def get_by_client_id(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        client_id = request.query.get("client_order_id")
        if not client_id:
            return fail(errors.invalid_query("client_order_id is required"))
        return self._order_reply(self.state.brokerage.find_by_client_id(acct, client_id))

    async def get_order(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        return self._order_reply(self.state.brokerage.find(acct, request.match_info["order_id"]))

    async def replace_order(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        body = await body_json(request)
        if isinstance(body, errors.ApiError):
            return fail(body)
        return self._order_reply(self.state.brokerage.replace(
            acct, request.match_info["order_id"], body, self.state.now()))

    async def cancel_order(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        return self._order_reply(self.state.brokerage.cancel(
            acct, request.match_info["order_id"], self.state.now()))

    def _position_json(self, pos):
        market = self.state.market
        return pos.to_json(market.last_price(pos.symbol),
                           market.reference_price(pos.symbol, self.state.now()))

    async def list_positions(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        return reply([self._position_json(p) for p in acct.positions.values()])

    async def get_position(self, request, mode):
        acct, refusal = self._account(request, mode)
        if refusal is not None:
            return refusal
        asset = catalogue.find(request.match_info["symbol"])
        pos = acct.positions.get(asset.symbol) if asset else None
        if pos is None:
            return fail(errors.not_found("position does not exist"))
        return reply(self._position_json(pos))
