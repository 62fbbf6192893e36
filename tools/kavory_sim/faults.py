"""Injected faults and the request log, applied to every request but the control ones.

A fault matches requests by path prefix and, optionally, method, and acts on
the next `count` of them (-1: until cleared):
- "fail": answer with the given status and body (by default the brokerage's
  error object for an internal error);
- "delay": hold the request for delay_ms, then serve it normally;
- "malformed": answer 200 with a body that is not valid JSON;
- "close": drop the connection without an answer;
- "lose_reply": serve the request (an order is taken, say), then drop the
  connection before the answer goes out, as when a reply is lost on the way;
- "duplicate": serve the request twice and answer with the second reply, as
  when a client's HTTP layer sent it twice (a new order: the first copy is
  placed, the answer is the refusal of the repeated client order id);
- "fail_after": serve the request, then answer with the given status and
  body instead of the handler's reply (an order is placed, the answer is 500);
- "close_after": serve the request, let its whole answer go out, then close the
  connection without having said so in the answer, as a server does that keeps
  no connection open between requests (with count -1, after every reply);
- "drop_reused": drop, without an answer, a request that came on a connection
  that already carried one, as when a server closes a kept-alive connection
  just as the client sends on it (requests on new connections pass).
Any fault can also carry delay_ms, which is waited before it acts. Websocket
upgrades on the stream paths pass through here too, so "fail" refuses a stream
connection.

The log keeps the newest MAX_LOG requests, with the secret header's value and
any configured secret inside a body replaced.
"""

import asyncio
import collections
import itertools
import json
import time
import weakref
from dataclasses import asdict, dataclass

import errors
import keys

KINDS = ("fail", "delay", "malformed", "close", "lose_reply", "duplicate", "fail_after", "close_after",
         "drop_reused")
SERVED = ("delay", "lose_reply", "duplicate", "fail_after", "close_after")  # kinds that let the handler serve
ANSWERS_ERROR = ("fail", "fail_after")  # kinds whose default reply is the internal error
MAX_LOG = 20000
MAX_LOGGED_BODY = 65536
REDACTED_HEADERS = {keys.SECRET_HEADER.lower(), "authorization", "proxy-authorization", "cookie"}


@dataclass
class Fault:
    id: int
    kind: str
    path: str
    method: str
    count: int  # requests still to act on; -1 for no end
    status: int
    body: str
    content_type: str
    delay_ms: int

    def matches(self, method, path, reused):
        return (self.count != 0 and path.startswith(self.path)
                and (self.method is None or self.method == method)
                and (reused or self.kind != "drop_reused"))


class FaultRegistry:
    def __init__(self):
        self._faults = []
        self._ids = itertools.count(1)

    def add(self, wanted):
        """The new Fault made from the wanted fields, or a text saying what is wrong with them."""
        if not isinstance(wanted, dict):
            return "a fault is a JSON object"
        kind = wanted.get("kind", "fail")
        if kind not in KINDS:
            return "kind must be one of " + ", ".join(KINDS)
        path = wanted.get("path", "/")
        if not isinstance(path, str) or not path.startswith("/"):
            return "path must be a text that starts with /"
        method = wanted.get("method")
        if method is not None and not isinstance(method, str):
            return "method must be a text"
        count = wanted.get("count", 1)
        status = wanted.get("status", 500 if kind in ANSWERS_ERROR else 200)
        delay_ms = wanted.get("delay_ms", 0)
        for name, value in (("count", count), ("status", status), ("delay_ms", delay_ms)):
            if isinstance(value, bool) or not isinstance(value, int):
                return name + " must be an integer"
        if count < -1 or count == 0:
            return "count must be positive, or -1 for every request"
        if not 100 <= status <= 599:
            return "status must be an HTTP status"
        if delay_ms < 0:
            return "delay_ms must not be negative"
        body = wanted.get("body")
        if body is None and "json" in wanted:
            body = json.dumps(wanted["json"])
        if body is None:
            body = (json.dumps(errors.INTERNAL.to_json()) if kind in ANSWERS_ERROR
                    else '{"code": 40010000, "message": "trunc' if kind == "malformed" else "")
        if not isinstance(body, str):
            return "body must be a text (use json for an object)"
        content_type = wanted.get("content_type", "application/json")
        if not isinstance(content_type, str):
            return "content_type must be a text"
        fault = Fault(next(self._ids), kind, path, method.upper() if method else None, count,
                      status, body, content_type, delay_ms)
        self._faults.append(fault)
        return fault

    def take(self, method, path, reused=False):
        """The first fault for this request (`reused`: its connection carried one before), with
        one use consumed, or None."""
        for fault in self._faults:
            if fault.matches(method, path, reused):
                if fault.count > 0:
                    fault.count -= 1
                return fault
        return None

    def list(self):
        return [asdict(f) for f in self._faults if f.count != 0]

    def clear(self):
        self._faults.clear()


class RequestLog:
    def __init__(self, key_store):
        self._entries = collections.deque(maxlen=MAX_LOG)
        self._seq = itertools.count(1)
        self._keys = key_store

    def record(self, method, path, query, headers, body):
        shown = {}
        for name, value in headers.items():
            shown[name] = keys.REDACTED if name.lower() in REDACTED_HEADERS else self._keys.redact(value)
        entry = {
            "seq": next(self._seq),
            "time": time.time(),
            "method": method,
            "path": path,
            "query": query,
            "headers": shown,
            "body": self._keys.redact(body[:MAX_LOGGED_BODY]) if body else None,
            "status": None,
            "fault": None,
        }
        self._entries.append(entry)
        return entry

    def entries(self, since=0, path_prefix=None, method=None):
        return [e for e in self._entries
                if e["seq"] > since
                and (path_prefix is None or e["path"].startswith(path_prefix))
                and (method is None or e["method"] == method.upper())]

    def clear(self):
        self._entries.clear()


def _reply(fault):
    from aiohttp import web

    return web.Response(status=fault.status, body=fault.body.encode(),
                        headers={"Content-Type": fault.content_type})


# The requests each open connection carried so far.
_carried = weakref.WeakKeyDictionary()


def connection_reused(request):
    """Counts the request on its connection; True when that connection carried one before."""
    transport = request.transport
    if transport is None:
        return False
    before = _carried.get(transport, 0)
    _carried[transport] = before + 1
    return before > 0


async def close_after(fault, request, response):
    """After the handler served a request: for a close_after fault, send the whole answer, then
    close the connection. True when it did."""
    if fault is None or fault.kind != "close_after":
        return False
    await response.prepare(request)
    await response.write_eof()
    if request.transport is not None:
        request.transport.close()
    return True


async def apply(fault, request):
    """The reply a fault gives instead of serving the request, or None to let it be served
    (through serve())."""
    if fault.delay_ms:
        await asyncio.sleep(fault.delay_ms / 1000.0)
    if fault.kind in SERVED:
        return None
    if fault.kind in ("close", "drop_reused"):
        from aiohttp import web

        if request.transport is not None:
            request.transport.abort()
        # Nothing reaches the client; the reply below only ends the handler.
        return web.Response(status=fault.status)
    return _reply(fault)


async def serve(fault, request, handler):
    """Serves a request that apply() let through, as the fault (or None) wants: once or twice,
    and the reply the handler's, the fault's, or none (the connection cut after serving)."""
    response = await handler(request)
    if fault is None:
        return response
    if fault.kind == "duplicate":
        response = await handler(request)
    elif fault.kind == "fail_after":
        response = _reply(fault)
    elif fault.kind == "lose_reply" and request.transport is not None:
        request.transport.abort()
    return response
