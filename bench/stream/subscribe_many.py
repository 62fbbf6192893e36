#!/usr/bin/env python3
"""Subscribing many symbols: how long the first sights of N symbols (kavory_sim --symbols N) hold
the host, with velto_host's `subscribe` (one BrokerAsset without price per symbol, as the host's
asset loop does). Three ways in one run:

  rest        the stream off: a first sight only notes the symbol (the peer: the host's and the
              plugin's own cost of a first sight)
  stream-paid the paid plan with the stream up: one Subscribe per symbol through the real
              velto_websocket_proxy, the wait for the brokerage's confirmation, and a REST seed
  stream-basic the basic plan with the stream up: the same without the seed

Then the first price of every symbol after the subscriptions (`asset` of each), which on the
basic plan comes from the multi-symbol answers in turn, and the REST price requests that the
subscriptions and the first prices made.

    KAVORY_BUILD_DIR=build /usr/bin/python3 bench/stream/subscribe_many.py [--symbols N]

Needs the targets Kavory, velto_host and velto_websocket_proxy, and no other proxy running.
"""

import argparse
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench", "common"))

from bench_support import bench_run, build_dir  # noqa: E402
import conftest  # noqa: E402
from conftest import Session, proxy_processes  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=1000)
    args = parser.parse_args()
    build = build_dir()
    os.environ["VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS"] = "1000"  # each run's proxy ends before the next

    symbols = ["SYN%04d" % i for i in range(args.symbols)]
    results = {}
    with bench_run(conftest, "subscribe_many_", ("paid", "basic"),
                   extra_args=("--symbols", str(args.symbols))) as (work, sim):
        runs = [("rest", True, False, conftest.LOGIN_PAPER),
                ("stream-paid", True, True, conftest.LOGIN_PAPER),
                ("stream-basic", False, True, conftest.LOGIN_BASIC)]
        for name, paid, websocket, login in runs:
            while proxy_processes():
                time.sleep(0.1)
            host = conftest.Host(build, os.path.join(work, name), sim)
            host.configure(paid=paid, websocket=websocket)
            session = Session(host)
            try:
                assert session(login)["ok"]
                seq = max((e["seq"] for e in sim.request_log()), default=0)
                start = time.perf_counter()
                assert session("subscribe " + ",".join(symbols))["subscribed"] == len(symbols)
                subscribed = time.perf_counter() - start
                start = time.perf_counter()
                for symbol in symbols:
                    assert session("asset " + symbol)["ok"]
                first = time.perf_counter() - start
                prices = sum(1 for e in sim.request_log(since=seq) if e["path"].startswith("/v2/stocks"))
                results[name] = (subscribed, first, prices)
            finally:
                session.close()

    base = results["rest"][0]
    print(f"{len(symbols)} symbols")
    print(f"{'path':<13} {'subscribe s':>11} {'ms/symbol':>10} {'/ rest':>8} {'first prices s':>15} "
          f"{'REST price requests':>20}")
    for name, (subscribed, first, prices) in results.items():
        print(f"{name:<13} {subscribed:>11.3f} {subscribed * 1000 / len(symbols):>10.3f} "
              f"{subscribed / base:>8.1f} {first:>15.3f} {prices:>20}")


if __name__ == "__main__":
    main()
