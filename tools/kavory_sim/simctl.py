"""Start, steer and stop a kavory_sim from a test, with the standard library only.

    from simctl import Simulator

    with Simulator(quote_interval_ms=0, fill_delay_ms=0) as sim:
        sim.set_price("AAPL", bid=99.0, ask=99.02)
        status, order = sim.rest("POST", "/paper/v2/orders", {...})
        assert sim.request_log(path_prefix="/v2/stocks")  == []

The simulator listens on a free port that it picks itself (port 0) and reports
in its ready line, so parallel tests never collide. A control call that the
simulator refuses raises SimControlError with the simulator's reason.
"""

import json
import os
import re
import signal
import ssl
import subprocess
import threading
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "kavory_sim.py")
READY = re.compile(r"^kavory_sim listening on (https?)://(\S+):(\d+)$")
DEFAULT_KEY = ("DEMOKEY", "DEMOSECRET")


class SimControlError(RuntimeError):
    pass


class Simulator:
    def __init__(self, keys=None, market=None, seed=None, quote_interval_ms=None,
                 fill_delay_ms=None, cancel_delay_ms=None, partial_fill_above=None, cash=None,
                 rate_limit=None, auth_timeout_ms=None, tls_cert=None, tls_key=None,
                 numbered_quotes=False, extra_args=(), python="/usr/bin/python3", ready_timeout=60.0,
                 stderr=None):
        """keys: texts "ID:SECRET[:basic|paid]"; the first one is what rest() sends by default.
        ready_timeout: the bound on the start; the wait ends at the ready line. Two cores shared
        with other suites once took more than 20 s to start Python and aiohttp."""
        self.keys = list(keys or [])
        args = [python, SCRIPT, "--host", "127.0.0.1", "--port", "0"]
        for key in self.keys:
            args += ["--key", key]
        options = {"--market": market, "--seed": seed, "--quote-interval-ms": quote_interval_ms,
                   "--fill-delay-ms": fill_delay_ms, "--cancel-delay-ms": cancel_delay_ms,
                   "--partial-fill-above": partial_fill_above, "--cash": cash,
                   "--rate-limit": rate_limit, "--auth-timeout-ms": auth_timeout_ms,
                   "--tls-cert": tls_cert, "--tls-key": tls_key}
        for flag, value in options.items():
            if value is not None:
                args += [flag, str(value)]
        if numbered_quotes:
            args.append("--numbered-quotes")
        self.args = args + list(extra_args)
        self.tls_cert = tls_cert
        self.ready_timeout = ready_timeout
        self.stderr = stderr
        self.process = None
        self.url = None
        self.port = None
        handlers = [urllib.request.ProxyHandler({})]  # loopback calls never go through a proxy
        if tls_cert:
            handlers.append(urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=tls_cert)))
        self._opener = urllib.request.build_opener(*handlers)

    # ---- life cycle ---------------------------------------------------------------

    def start(self):
        self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True)
        ready = threading.Event()
        lines = []

        def pump():
            # Keep reading after the ready line so the simulator never blocks on stdout.
            for line in self.process.stdout:
                if not ready.is_set():
                    lines.append(line.rstrip("\n"))
                    if READY.match(lines[-1]):
                        ready.set()
            ready.set()

        threading.Thread(target=pump, daemon=True).start()
        ready.wait(self.ready_timeout)
        m = READY.match(lines[-1]) if lines else None
        if m is None:
            self.stop()
            raise SimControlError("kavory_sim did not get ready: %s" % (lines or "no output"))
        scheme, host, port = m.groups()
        self.port = int(port)
        self.url = "%s://%s:%d" % (scheme, host, self.port)
        return self

    def stop(self, timeout=10.0):
        """Stop the simulator with SIGTERM (SIGKILL if it hangs); returns its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- addresses --------------------------------------------------------------------

    @property
    def live_url(self):
        return self.url + "/live"

    @property
    def paper_url(self):
        return self.url + "/paper"

    @property
    def data_url(self):
        return self.url

    def stream_url(self, feed="iex"):
        return self.url.replace("http", "ws", 1) + "/v2/" + feed

    # ---- HTTP ---------------------------------------------------------------------------

    def _http(self, method, path, body=None, headers=None, timeout=30.0):
        """(status, reply text) of one request; HTTP errors are answers, not exceptions."""
        data = None
        if body is not None:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers=dict(headers or {}))
        if data is not None and "Content-Type" not in req.headers:
            req.add_header("Content-Type", "application/json")
        try:
            with self._opener.open(req, timeout=timeout) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def rest(self, method, path, body=None, key=None, secret=None, headers=None):
        """(status, JSON reply or text) of a brokerage call with the key headers.

        key and secret default to the first key the simulator was started with.
        """
        default = self.keys[0].split(":")[:2] if self.keys else DEFAULT_KEY
        all_headers = {"KVRY-API-KEY-ID": key or default[0],
                       "KVRY-API-SECRET-KEY": secret or default[1]}
        all_headers.update(headers or {})
        status, text = self._http(method, path, body, all_headers)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def _control(self, verb, path, body=None, query=None):
        query = {k: v for k, v in (query or {}).items() if v is not None}
        if query:
            path += "?" + urllib.parse.urlencode(query)
        status, text = self._http(verb, "/_sim" + path, body)
        reply = json.loads(text) if text else {}
        if status != 200:
            raise SimControlError(reply.get("error", text))
        return reply

    # ---- control calls (README.md describes each) ---------------------------------------

    def state(self):
        return self._control("GET", "/state")

    def reset(self):
        return self._control("POST", "/reset", {})

    def set_market(self, mode):
        return self._control("POST", "/market", {"mode": mode})

    def price(self, symbol):
        return self._control("GET", "/price", query={"symbol": symbol})

    def set_price(self, symbol, bid, ask, bid_size=None, ask_size=None, last=None):
        body = {"symbol": symbol, "bid": bid, "ask": ask}
        for name, value in (("bid_size", bid_size), ("ask_size", ask_size), ("last", last)):
            if value is not None:
                body[name] = value
        return self._control("POST", "/price", body)

    def release_price(self, symbol):
        return self._control("POST", "/price", {"symbol": symbol, "release": True})

    def tick(self, count=1, symbols=None):
        body = {"count": count}
        if symbols is not None:
            body["symbols"] = list(symbols)
        return self._control("POST", "/tick", body)

    def configure(self, **settings):
        """fill_delay_ms, cancel_delay_ms, partial_fill_above, quote_interval_ms, rate_limit
        (trading requests per key and minute, 0 for no limit)."""
        return self._control("POST", "/config", settings)

    def add_fault(self, **wanted):
        """kind, path, method, count, status, body or json, content_type, delay_ms; returns its id."""
        return self._control("POST", "/faults", wanted)["id"]

    def fail_next(self, path, count=1, status=500, body=None, json_body=None, method=None):
        wanted = {"kind": "fail", "path": path, "count": count, "status": status}
        if body is not None:
            wanted["body"] = body
        if json_body is not None:
            wanted["json"] = json_body
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def delay_next(self, path, delay_ms, count=1, method=None):
        wanted = {"kind": "delay", "path": path, "count": count, "delay_ms": delay_ms}
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def malformed_next(self, path, count=1, body=None, method=None):
        wanted = {"kind": "malformed", "path": path, "count": count}
        if body is not None:
            wanted["body"] = body
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def close_next(self, path, count=1, method=None):
        wanted = {"kind": "close", "path": path, "count": count}
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def lose_reply_next(self, path, count=1, method=None):
        wanted = {"kind": "lose_reply", "path": path, "count": count}
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def duplicate_next(self, path, count=1, method=None):
        """The next matching requests are served twice, as if sent twice; the second reply is
        the answer."""
        wanted = {"kind": "duplicate", "path": path, "count": count}
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def close_after_next(self, path, count=1, method=None):
        wanted = {"kind": "close_after", "path": path, "count": count}
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def fail_after_next(self, path, count=1, status=500, json_body=None, method=None):
        """The next matching requests are served, then answered with `status` (and the internal
        error object, or json_body) instead of their reply."""
        wanted = {"kind": "fail_after", "path": path, "count": count, "status": status}
        if json_body is not None:
            wanted["json"] = json_body
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def drop_reused_next(self, path, count=1, method=None):
        wanted = {"kind": "drop_reused", "path": path, "count": count}
        if method:
            wanted["method"] = method
        return self.add_fault(**wanted)

    def faults(self):
        return self._control("GET", "/faults")["faults"]

    def clear_faults(self):
        return self._control("DELETE", "/faults")

    def request_log(self, path_prefix=None, method=None, since=0):
        query = {"path_prefix": path_prefix, "method": method, "since": since}
        return self._control("GET", "/log", query=query)["entries"]

    def clear_log(self):
        return self._control("DELETE", "/log")

    def stream_connections(self):
        return self._control("GET", "/stream/connections")["connections"]

    def drop_streams(self, feed=None, code=1001, abrupt=False):
        body = {"code": code, "abrupt": abrupt}
        if feed:
            body["feed"] = feed
        return self._control("POST", "/stream/drop", body)["dropped"]

    def stall_streams(self, ms=None):
        return self._control("POST", "/stream/stall", {} if ms is None else {"ms": ms})

    def fragment_streams(self, size):
        """Every stream message from now on in continuation frames of at most `size` bytes
        (0: one frame each, as normally)."""
        return self._control("POST", "/stream/fragments", {"size": size})

    def refuse_subscriptions(self, symbols):
        """Subscriptions naming one of these symbols are answered with error 405 from now on
        ([] for none, as after a reset)."""
        return self._control("POST", "/stream/refuse", {"symbols": list(symbols)})

    def hold_greetings(self, ms):
        """New stream connections are greeted only `ms` milliseconds after they open (0: at once)."""
        return self._control("POST", "/stream/greeting", {"delay_ms": ms})

    def limit_stream_connections(self, enabled):
        """Whether a key may authenticate only one stream connection at a time (406 for a second)."""
        return self._control("POST", "/stream/connection-limit", {"enabled": enabled})

    def resume_streams(self):
        return self._control("POST", "/stream/resume", {})

    def send_stream(self, text=None, json_body=None, feed=None):
        body = {"text": text} if text is not None else {"json": json_body}
        if feed:
            body["feed"] = feed
        return self._control("POST", "/stream/send", body)["sent"]

    def stream_log(self, since=0):
        return self._control("GET", "/stream/log", query={"since": since})["entries"]

    def clear_stream_log(self):
        return self._control("DELETE", "/stream/log")

    def account(self, mode="paper", key=None):
        """{"account": ..., "positions": [...], "orders": [...]} of (mode, key id)."""
        return self._control("GET", "/account", query={"mode": mode, "key": key})

    def set_cash(self, cash, mode="paper", key=None):
        body = {"mode": mode, "cash": cash}
        if key:
            body["key"] = key
        return self._control("POST", "/account", body)
