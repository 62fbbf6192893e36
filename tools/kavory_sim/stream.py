"""The market-data stream: websocket endpoints /v2/iex and /v2/sip.

Protocol, all messages JSON arrays of objects:
- on connect the server sends [{"T":"success","msg":"connected"}];
- {"action":"auth","key":...,"secret":...} is answered by
  [{"T":"success","msg":"authenticated"}], or by an error (below);
- {"action":"subscribe"|"unsubscribe","trades":[...],"quotes":[...],"bars":[...]}
  is answered by [{"T":"subscription","trades":[...],"quotes":[...],"bars":[...]}]
  listing everything the connection is subscribed to afterwards ("*" is every symbol);
- every market tick sends one array with a "q" and a "t" object per subscribed symbol;
- errors are [{"T":"error","code":N,"msg":...}]: 400 "invalid syntax",
  401 "not authenticated", 402 "auth failed", 403 "already authenticated",
  404 "auth timeout" (then the server closes), 405 "symbol limit exceeded" (a
  subscription that names a symbol the tests made refused: none of its symbols is
  taken), 406 "connection limit exceeded" (another connection to the endpoint is
  authenticated with the key; then the server closes), 407 "slow client" (then the
  server closes), 409 "insufficient subscription" (a basic key on /v2/sip).

Tests can stall the stream (no message goes out and none is read, pongs
included, until it resumes), drop connections, push raw text, have every
message sent in continuation frames of a given size, as a server whose writer
flushes every few kilobytes sends long ones, hold the greeting back, and lift
the limit of one connection per key.
"""

import asyncio
import collections
import itertools
import json
import time

from aiohttp import WSMsgType, web

import errors
from http_json import fail

FEEDS = ("iex", "sip")
QUEUE_LIMIT = 2000  # messages waiting for one client before it counts as slow
MAX_STREAM_LOG = 20000


def _error(code, msg):
    return [{"T": "error", "code": code, "msg": msg}]


def _dump(obj):
    return json.dumps(obj, separators=(",", ":"))


class StreamConnection:
    def __init__(self, conn_id, feed, ws, request):
        self.id = conn_id
        self.feed = feed
        self.ws = ws
        self.request = request
        self.key = None
        self.trades, self.quotes, self.bars = set(), set(), set()
        self.connected_at = time.time()
        self.queue = asyncio.Queue(QUEUE_LIMIT)
        self.sent = 0
        self.received = 0
        self.closing = False  # a task is closing the socket with an error; let it finish
        self.close_code = 1000
        self.tasks = []

    def wants(self, subs, symbol):
        return symbol in subs or "*" in subs

    def to_json(self):
        return {"id": self.id, "feed": self.feed, "remote": self.request.remote,
                "authenticated": self.key is not None,
                "key_id": self.key.id if self.key else None,
                "trades": sorted(self.trades), "quotes": sorted(self.quotes),
                "bars": sorted(self.bars), "connected_at": self.connected_at,
                "sent": self.sent, "received": self.received}


def _send_in_frames(ws, payload, size):
    """A text message as a first frame and continuation frames of at most `size` bytes, the
    last one final. aiohttp sends every message in one frame, so these are written as they go
    on the wire (a server's frames are not masked)."""
    transport = ws._writer.transport
    if transport is None or transport.is_closing():
        raise ConnectionResetError("the connection is closing")
    parts = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    for index, part in enumerate(parts):
        opcode = 0x1 if index == 0 else 0x0
        first = (0x80 if index == len(parts) - 1 else 0x00) | opcode
        if len(part) < 126:
            header = bytes([first, len(part)])
        elif len(part) < 1 << 16:
            header = bytes([first, 126]) + len(part).to_bytes(2, "big")
        else:
            header = bytes([first, 127]) + len(part).to_bytes(8, "big")
        transport.write(header + part)


class StreamHub:
    def __init__(self, state, auth_timeout):
        self.state = state
        self.auth_timeout = auth_timeout
        self.connections = {}
        self._ids = itertools.count(1)
        self._running = asyncio.Event()
        self._running.set()
        self._stall_task = None
        self.fragment_size = 0  # > 0: messages go out in frames of at most this many bytes
        self.refused = set()  # symbols whose subscription is answered with error 405
        self.greeting_delay_ms = 0  # > 0: a new connection is greeted only this much later
        self.connection_limit = state.settings.stream_connection_limit  # one connection per key
        self._log = collections.deque(maxlen=MAX_STREAM_LOG)
        self._log_seq = itertools.count(1)

    # ---- serving one connection --------------------------------------------------

    def handler(self, feed):
        async def handle(request):
            return await self._serve(request, feed)
        return handle

    def routes(self):
        return [web.get("/v2/" + feed, self.handler(feed)) for feed in FEEDS]

    async def _serve(self, request, feed):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=1 << 20)
        if not ws.can_prepare(request).ok:
            return fail(errors.ApiError(400, 40010000, "websocket upgrade required"))
        await ws.prepare(request)
        conn = StreamConnection(next(self._ids), feed, ws, request)
        self.connections[conn.id] = conn
        conn.tasks = [asyncio.ensure_future(self._write(conn)),
                      asyncio.ensure_future(self._auth_deadline(conn))]
        if self.greeting_delay_ms > 0:
            async def greet_later(delay):
                await asyncio.sleep(delay)
                self.send(conn, [{"T": "success", "msg": "connected"}])
            conn.tasks.append(asyncio.ensure_future(greet_later(self.greeting_delay_ms / 1000.0)))
        else:
            self.send(conn, [{"T": "success", "msg": "connected"}])
        try:
            await self._read(conn)
        finally:
            self.connections.pop(conn.id, None)
            writer = conn.tasks[0]
            for task in conn.tasks:
                if task is writer or not conn.closing:
                    task.cancel()
        return ws

    async def _read(self, conn):
        ws = conn.ws
        while True:
            msg = await ws.receive()
            await self._running.wait()
            if msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
            elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                text = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("utf-8", "replace")
                conn.received += 1
                self._record(conn, text)
                self._handle(conn, text)
            elif msg.type == WSMsgType.CLOSE:
                await ws.close()
                return
            elif msg.type == WSMsgType.CLOSING:
                # Another task is closing the socket: close it here, with its code,
                # before the end of the handler would close it with 1000.
                await ws.close(code=conn.close_code)
                return
            elif msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR):
                return

    async def _write(self, conn):
        while True:
            text = await conn.queue.get()
            await self._running.wait()
            if conn.ws.closed:
                return
            try:
                if self.fragment_size > 0:
                    _send_in_frames(conn.ws, text.encode(), self.fragment_size)
                else:
                    await conn.ws.send_str(text)
                conn.sent += 1
            except (ConnectionError, RuntimeError):
                return

    async def _auth_deadline(self, conn):
        await asyncio.sleep(self.auth_timeout)
        if conn.key is None and not conn.ws.closed:
            await self._close_with_error(conn, 404, "auth timeout")

    async def _close_with_error(self, conn, code, msg):
        if conn.closing:
            return
        conn.closing = True
        try:
            await conn.ws.send_str(_dump(_error(code, msg)))
            await conn.ws.close()
        except (ConnectionError, RuntimeError):
            pass

    def send(self, conn, messages):
        """Queue a message (a list, or a ready text) for one connection."""
        text = messages if isinstance(messages, str) else _dump(messages)
        try:
            conn.queue.put_nowait(text)
        except asyncio.QueueFull:
            conn.tasks.append(asyncio.ensure_future(self._close_with_error(conn, 407, "slow client")))

    # ---- the protocol ------------------------------------------------------------

    def _handle(self, conn, text):
        try:
            data = json.loads(text)
        except ValueError:
            self.send(conn, _error(400, "invalid syntax"))
            return
        for message in data if isinstance(data, list) else [data]:
            self._handle_one(conn, message)

    def _handle_one(self, conn, message):
        if not isinstance(message, dict):
            self.send(conn, _error(400, "invalid syntax"))
            return
        action = message.get("action")
        if action == "auth":
            self._auth(conn, message)
        elif action in ("subscribe", "unsubscribe"):
            if conn.key is None:
                self.send(conn, _error(401, "not authenticated"))
                return
            lists = {}
            for name in ("trades", "quotes", "bars"):
                value = message.get(name, [])
                if not isinstance(value, list) or not all(isinstance(s, str) for s in value):
                    self.send(conn, _error(400, "invalid syntax"))
                    return
                lists[name] = value
            if action == "subscribe" and any(s in self.refused for symbols in lists.values() for s in symbols):
                self.send(conn, _error(405, "symbol limit exceeded"))
                return
            for name, symbols in lists.items():
                subs = getattr(conn, name)
                if action == "subscribe":
                    subs.update(symbols)
                else:
                    subs.difference_update(symbols)
            self.send(conn, [{"T": "subscription", "trades": sorted(conn.trades),
                              "quotes": sorted(conn.quotes), "bars": sorted(conn.bars)}])
        else:
            self.send(conn, _error(400, "invalid syntax"))

    def _auth(self, conn, message):
        if conn.key is not None:
            self.send(conn, _error(403, "already authenticated"))
            return
        key = self.state.keys.check(message.get("key"), message.get("secret"))
        if isinstance(key, errors.ApiError):
            self.send(conn, _error(402, "auth failed"))
        elif conn.feed == "sip" and key.basic:
            self.send(conn, _error(409, "insufficient subscription"))
        elif self.connection_limit and self._holds_key(conn, key):
            conn.tasks.append(asyncio.ensure_future(self._close_with_error(conn, 406, "connection limit exceeded")))
        else:
            conn.key = key
            self.send(conn, [{"T": "success", "msg": "authenticated"}])

    def _holds_key(self, conn, key):
        """Whether another live connection to the same endpoint is authenticated with the key."""
        for other in self.connections.values():
            transport = other.request.transport
            if (other is not conn and other.feed == conn.feed and other.key is not None and other.key.id == key.id
                    and not other.closing and transport is not None and not transport.is_closing()):
                return True
        return False

    # ---- market data ---------------------------------------------------------------

    def publish(self, symbols):
        """Send the current quote and trade of the given symbols to their subscribers."""
        if not self._running.is_set():
            return
        market = self.state.market
        for conn in list(self.connections.values()):
            if conn.key is None:
                continue
            batch = []
            for symbol in symbols:
                if conn.wants(conn.quotes, symbol):
                    batch.append(dict({"T": "q", "S": symbol}, **market.quote(symbol).to_json()))
                if conn.wants(conn.trades, symbol):
                    batch.append(dict({"T": "t", "S": symbol}, **market.trade(symbol).to_json()))
            if batch:
                self.send(conn, batch)

    # ---- control ---------------------------------------------------------------------

    def _matching(self, feed):
        return [c for c in self.connections.values() if feed is None or c.feed == feed]

    def send_raw(self, text, feed=None):
        targets = self._matching(feed)
        for conn in targets:
            self.send(conn, text)
        return len(targets)

    async def drop(self, feed=None, code=1001, abrupt=False):
        targets = self._matching(feed)
        for conn in targets:
            if abrupt:
                if conn.request.transport is not None:
                    conn.request.transport.abort()
            else:
                conn.close_code = code
                try:
                    await asyncio.wait_for(conn.ws.close(code=code), 2.0)
                except (asyncio.TimeoutError, ConnectionError, RuntimeError):
                    if conn.request.transport is not None:
                        conn.request.transport.abort()
        return len(targets)

    def stall(self, ms=None):
        """Stop all stream traffic; for ms milliseconds, or until resume() when None."""
        self._running.clear()
        if self._stall_task:
            self._stall_task.cancel()
            self._stall_task = None
        if ms is not None:
            async def later():
                await asyncio.sleep(ms / 1000.0)
                self.resume()
            self._stall_task = asyncio.ensure_future(later())

    def resume(self):
        self._running.set()

    @property
    def stalled(self):
        return not self._running.is_set()

    def connections_json(self):
        return [c.to_json() for c in self.connections.values()]

    def _record(self, conn, text):
        self._log.append({"seq": next(self._log_seq), "time": time.time(), "connection": conn.id,
                          "feed": conn.feed, "text": self.state.keys.redact(text)})

    def log(self, since=0):
        return [e for e in self._log if e["seq"] > since]

    def clear_log(self):
        self._log.clear()
