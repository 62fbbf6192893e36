"""JSON replies, request bodies and the key check, shared by the REST handlers."""

import collections
import json

from aiohttp import web

import errors


def reply(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj, separators=(",", ":")),
                        content_type="application/json")


def fail(error):
    return reply(error.to_json(), error.status)


async def body_json(request):
    """The request's JSON body, or errors.bad_body() when it has none or it does not parse."""
    text = await request.text()
    try:
        return json.loads(text)
    except ValueError:
        return errors.bad_body()


class RateLimiter:
    """At most `per_minute` requests per key in any 60 seconds; 0 lets everything through."""

    def __init__(self, per_minute):
        self.per_minute = per_minute
        self._times = collections.defaultdict(collections.deque)

    def allow(self, key_id, now):
        if not self.per_minute:
            return True
        times = self._times[key_id]
        while times and times[0] <= now - 60.0:
            times.popleft()
        if len(times) >= self.per_minute:
            return False
        times.append(now)
        return True


def authenticate(state, request):
    """The request's Key, or the ApiError to answer with."""
    key = state.keys.check_headers(request.headers)
    if isinstance(key, errors.ApiError):
        return key
    if not state.rate_limiter.allow(key.id, state.now()):
        return errors.RATE_LIMITED
    return key
