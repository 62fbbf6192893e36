"""The market-data REST interface at /v2/stocks/...: latest quotes and trades, and bars."""

from aiohttp import web

import bars
import catalogue
import errors
import timefmt
from http_json import authenticate, fail, reply
from rest_trading import query_time

BASIC_PLAN_DELAY = 900  # seconds: a basic key sees no bar query ending later than this before now


class DataApi:
    def __init__(self, state):
        self.state = state

    def routes(self):
        return [
            web.get("/v2/stocks/quotes/latest", self.latest_quotes),
            web.get("/v2/stocks/trades/latest", self.latest_trades),
            web.get("/v2/stocks/{symbol}/quotes/latest", self.latest_quote),
            web.get("/v2/stocks/{symbol}/trades/latest", self.latest_trade),
            web.get("/v2/stocks/{symbol}/bars", self.get_bars),
        ]

    def _key(self, request):
        key = authenticate(self.state, request)
        return (None, fail(key)) if isinstance(key, errors.ApiError) else (key, None)

    def _symbols(self, request):
        text = request.query.get("symbols", "")
        names = [s.strip() for s in text.split(",") if s.strip()]
        return [a.symbol for a in (catalogue.find(n) for n in names) if a is not None], names

    async def latest_quote(self, request):
        return self._latest_one(request, "quote", self.state.market.quote)

    async def latest_trade(self, request):
        return self._latest_one(request, "trade", self.state.market.trade)

    async def latest_quotes(self, request):
        return self._latest_many(request, "quotes", self.state.market.quote)

    async def latest_trades(self, request):
        return self._latest_many(request, "trades", self.state.market.trade)

    def _latest_one(self, request, member, read):
        key, refusal = self._key(request)
        if refusal is not None:
            return refusal
        asset = catalogue.find(request.match_info["symbol"])
        if asset is None:
            return fail(errors.not_found("symbol not found"))
        return reply({"symbol": asset.symbol, member: read(asset.symbol).to_json()})

    def _latest_many(self, request, member, read):
        key, refusal = self._key(request)
        if refusal is not None:
            return refusal
        symbols, names = self._symbols(request)
        if not names:
            return fail(errors.invalid_query("missing symbols"))
        return reply({member: {s: read(s).to_json() for s in symbols}})

    async def get_bars(self, request):
        key, refusal = self._key(request)
        if refusal is not None:
            return refusal
        asset = catalogue.find(request.match_info["symbol"])
        if asset is None:
            return fail(errors.not_found("symbol not found"))
        now = self.state.now()
        query = parse_bar_query(request.query, asset.symbol, now, key.basic)
        if isinstance(query, errors.ApiError):
            return fail(query)
        found, token = bars.page(self.state.bar_source(asset.symbol), query, now)
        return reply({"bars": [b.to_json() for b in found] or None, "symbol": asset.symbol,
                      "next_page_token": token})


def parse_bar_query(q, symbol, now, basic_plan):
    """The BarQuery of a bar request's query, or the ApiError that refuses it."""
    timeframe = bars.parse_timeframe(q.get("timeframe"))
    if timeframe is None:
        return errors.invalid_query("invalid timeframe")
    end = query_time(q.get("end")) if "end" in q else (now - BASIC_PLAN_DELAY if basic_plan else now)
    if end is None:
        return errors.invalid_query("invalid end")
    if basic_plan and end > now - BASIC_PLAN_DELAY:
        return errors.END_TOO_LATE
    if "start" in q:
        start = query_time(q.get("start"))
        if start is None:
            return errors.invalid_query("invalid start")
    else:
        start = _start_of_day(now)
    if start > end:
        return errors.invalid_query("start must not be after end")
    try:
        limit = int(q.get("limit", bars.DEFAULT_LIMIT))
    except ValueError:
        limit = 0
    if not 1 <= limit <= bars.MAX_LIMIT:
        return errors.invalid_query("invalid limit")
    sort = q.get("sort", "asc")
    if sort not in ("asc", "desc"):
        return errors.invalid_query("invalid sort")
    if q.get("adjustment", "raw") not in bars.ADJUSTMENTS:
        return errors.invalid_query("invalid adjustment")
    if q.get("feed", "iex") not in ("iex", "sip", "otc"):
        return errors.invalid_query("invalid feed")
    query = bars.BarQuery(timeframe, start, end, limit, sort == "desc")
    token = q.get("page_token")
    if token:
        query.after_start = bars.decode_token(token, symbol, query)
        if query.after_start is None:
            return errors.invalid_query("invalid page_token")
    return query


def _start_of_day(now):
    return timefmt.eastern_midnight(timefmt.eastern(now).date())
