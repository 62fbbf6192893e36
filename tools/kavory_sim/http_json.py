"""JSON replies, request bodies and the key check, shared by the REST handlers."""

import collections
import json
import math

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
    """At most `per_minute` requests per key in any 60 seconds; 0 lets everything through.

    Requests let through count, also while there is no limit, so that a limit set (or changed)
    while the simulator runs applies at once to the requests of the last minute."""

    def __init__(self, per_minute):
        self.per_minute = per_minute
        self._times = collections.defaultdict(collections.deque)

    def wait(self, key_id, now):
        """None when this request may go through (and counts it), else the seconds until the
        request that holds it back leaves the window."""
        times = self._times[key_id]
        while times and times[0] <= now - 60.0:
            times.popleft()
        if self.per_minute and len(times) >= self.per_minute:
            return times[len(times) - self.per_minute] + 60.0 - now
        times.append(now)
        return None


def rate_limited(seconds):
    """The brokerage's 429 reply, with the whole seconds to wait in Retry-After."""
    response = fail(errors.RATE_LIMITED)
    response.headers["Retry-After"] = str(max(1, math.ceil(seconds)))
    return response


def authenticate(state, request):
    """The request's Key, or the ApiError to answer with."""
    return state.keys.check_headers(request.headers)
