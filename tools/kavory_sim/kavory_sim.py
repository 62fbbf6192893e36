#!/usr/bin/python3
"""kavory_sim: a stand-in for the Kavory brokerage, served on one loopback port.

  /live/v2/..., /paper/v2/...   trading REST (two separate accounts)
  /v2/stocks/...                market-data REST
  /v2/iex, /v2/sip              market-data stream (websocket)
  /_sim/...                     control endpoint for tests (loopback only)

Prints "kavory_sim listening on http://HOST:PORT" (https with TLS) once it
serves, and exits with 0 on SIGTERM or SIGINT. README.md has the details.
"""

import argparse
import asyncio
import ipaddress
import logging
import os
import signal
import ssl
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import catalogue  # noqa: E402
import control  # noqa: E402
import errors  # noqa: E402
import faults  # noqa: E402
import keys  # noqa: E402
import market_clock  # noqa: E402
from http_json import fail  # noqa: E402
from rest_data import DataApi  # noqa: E402
from rest_trading import TradingApi  # noqa: E402
from simstate import Settings, SimState  # noqa: E402

SHUTDOWN_GRACE = 2.0  # seconds given to open connections when stopping


def parse_options(argv):
    p = argparse.ArgumentParser(prog="kavory_sim", description=__doc__.split("\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--key", action="append", default=[], metavar="ID:SECRET[:basic|paid]",
                   help="an accepted key (repeatable); the plan defaults to paid")
    p.add_argument("--market", choices=market_clock.MODES, default="open")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--quote-interval-ms", type=int, default=250,
                   help="market tick period; 0 stops the ticker (ticks then come from /_sim/tick)")
    p.add_argument("--fill-delay-ms", type=int, default=200)
    p.add_argument("--cancel-delay-ms", type=int, default=50)
    p.add_argument("--partial-fill-above", type=float, default=100.0,
                   help="orders for more shares than this fill in two steps")
    p.add_argument("--cash", type=float, default=100000.0, help="starting cash of every account")
    p.add_argument("--rate-limit", type=int, default=0,
                   help="trading requests per key and minute before HTTP 429; 0 for no limit")
    p.add_argument("--auth-timeout-ms", type=int, default=10000,
                   help="a stream connection that has not authenticated by then is closed")
    p.add_argument("--no-stream-connection-limit", dest="stream_connection_limit", action="store_false",
                   help="let a key authenticate more than one stream connection at a time")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--symbols", type=int, default=0, metavar="N",
                   help="also list N generated symbols SYN0000... with prices and a stream")
    p.add_argument("--numbered-quotes", action="store_true",
                   help="quotes and trades carry their symbol's tick count n, and prices follow it")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    opts = p.parse_args(argv)
    for name in ("quote_interval_ms", "fill_delay_ms", "cancel_delay_ms", "rate_limit"):
        if getattr(opts, name) < 0:
            p.error("--%s must not be negative" % name.replace("_", "-"))
    if not 0 <= opts.symbols <= 10000:
        p.error("--symbols must be 0 to 10000")
    if opts.auth_timeout_ms <= 0:
        p.error("--auth-timeout-ms must be positive")
    if not 0 <= opts.port <= 65535:
        p.error("--port must be 0 to 65535")
    if bool(opts.tls_cert) != bool(opts.tls_key):
        p.error("--tls-cert and --tls-key go together")
    try:
        opts.keys = [keys.parse_key(k) for k in opts.key]
    except ValueError as e:
        p.error(str(e))
    if not opts.keys:
        # The built-in demo key is only good for a simulator that nobody else can reach.
        if not _is_loopback_host(opts.host):
            p.error("--key is required when listening on a non-loopback address")
        opts.keys = [keys.parse_key(keys.DEFAULT_KEY)]
    return opts


def _is_loopback_host(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _middleware(state):
    @web.middleware
    async def faults_and_log(request, handler):
        if request.path.startswith("/_sim/"):
            return await handler(request)
        body = await request.read()
        entry = state.log.record(request.method, request.path, request.rel_url.raw_query_string,
                                 request.headers, body.decode("utf-8", "replace"))
        fault = state.faults.take(request.method, request.path, faults.connection_reused(request))
        if fault is not None:
            entry["fault"] = fault.id
            response = await faults.apply(fault, request)
            if response is not None:
                entry["status"] = response.status
                return response
        response = await faults.serve(fault, request, lambda r: _handle(handler, r))
        entry["status"] = response.status
        await faults.close_after(fault, request, response)
        return response

    return faults_and_log


async def _handle(handler, request):
    """The handler's reply, with the brokerage's error object for what it does not serve."""
    try:
        return await handler(request)
    except web.HTTPNotFound:
        return fail(errors.ENDPOINT_NOT_FOUND)
    except web.HTTPMethodNotAllowed:
        return fail(errors.METHOD_NOT_ALLOWED)
    except web.HTTPException:
        raise
    except Exception:  # a handler bug must still answer like the brokerage does
        traceback.print_exc(file=sys.stderr)
        return fail(errors.INTERNAL)


def build_app(state):
    app = web.Application(middlewares=[control.loopback_only, _middleware(state)])
    app.add_routes(TradingApi(state).routes())
    app.add_routes(DataApi(state).routes())
    app.add_routes(state.stream.routes())
    app.add_routes(control.ControlApi(state).routes())
    return app


async def serve(opts, tls):
    catalogue.add_synthetic(opts.symbols)
    settings = Settings(keys=opts.keys, market=opts.market, seed=opts.seed,
                        quote_interval_ms=opts.quote_interval_ms, fill_delay_ms=opts.fill_delay_ms,
                        cancel_delay_ms=opts.cancel_delay_ms,
                        partial_fill_above=opts.partial_fill_above, cash=opts.cash,
                        rate_limit=opts.rate_limit, auth_timeout_ms=opts.auth_timeout_ms,
                        numbered_quotes=opts.numbered_quotes,
                        stream_connection_limit=opts.stream_connection_limit)
    state = SimState(settings)
    runner = web.AppRunner(build_app(state), access_log=logging.getLogger("aiohttp.access")
                           if opts.verbose else None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, opts.host, opts.port, ssl_context=tls,
                       shutdown_timeout=SHUTDOWN_GRACE)
    await site.start()
    host, port = runner.addresses[0][:2]
    shown = "[%s]" % host if ":" in host else host
    print("kavory_sim listening on %s://%s:%d" % ("https" if tls else "http", shown, port),
          flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    ticker = asyncio.ensure_future(state.run_ticker())
    try:
        await stop.wait()
    finally:
        ticker.cancel()
        state.stream.resume()
        await state.stream.drop(code=1001)
        await runner.cleanup()


def main(argv=None):
    opts = parse_options(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO if opts.verbose else logging.WARNING, stream=sys.stderr,
                        format="kavory_sim: %(message)s")
    tls = None
    if opts.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        try:
            tls.load_cert_chain(opts.tls_cert, opts.tls_key)
        except (OSError, ssl.SSLError) as e:
            print("kavory_sim: cannot use the TLS certificate %s and key %s: %s"
                  % (opts.tls_cert, opts.tls_key, e), file=sys.stderr)
            return 1
    try:
        asyncio.run(serve(opts, tls))
    except OSError as e:
        print("kavory_sim: cannot listen on %s:%d: %s" % (opts.host, opts.port, e.strerror or e),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
