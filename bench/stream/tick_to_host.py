#!/usr/bin/env python3
"""Tick to host: how long after the simulator is told a new quote does BrokerAsset, on the host's
thread, return it. Three ways in one run, each with the same quotes:

  stream     the paid plan with the stream up: kavory_sim sends the quote on its websocket, the
             real velto_websocket_proxy relays it, the plugin's reader thread stores it; on
             Linux run twice: "stream" parking (KavoryIdleWait = 1, the proxy the plugin
             starts) and "stream-poll" polling (KavoryIdleWait = 0, a proxy started with
             "-w poll")
  rest-paid  the paid plan without stream: every BrokerAsset asks the REST latest quotes
  rest-basic the basic plan without stream: REST answers reused for 333 ms

A sample starts just before the control call that pins the new price (the simulator sends it to
its stream subscribers within that call) and ends when an `asset` command through velto_host
returns that ask. Both ends cross velto_host's command pipe, so one bare `asset` round trip is
measured too, as the floor every path stands on, and so is the control call alone, which every
sample begins with; "after control" is a path's median less that call's.

    KAVORY_BUILD_DIR=build /usr/bin/python3 bench/stream/tick_to_host.py [--samples N]
    KAVORY_BUILD_DIR=build-win64 /usr/bin/python3 bench/stream/tick_to_host.py --windows

With --windows the build is a Windows one and velto_host.exe, Kavory.dll and
velto_websocket_proxy.exe run under Wine, in the build's Wine prefix (the Windows end-to-end
tests' host, tests/windows/e2e/conftest.py).

Needs the targets Kavory, velto_host and velto_websocket_proxy, and no other proxy running.
Every sample also goes to tick_to_host_latency.csv (path,unit,value) in $KAVORY_BENCH_CSV_DIR or
the current directory, which scripts/plot-bench draws.
"""

import argparse
import csv
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench", "common"))

from bench_support import (bench_run, build_dir, kill_proxies_under, load_host_fixtures, percentile,  # noqa: E402
                           proxy_under)


def write_samples(results):
    folder = os.environ.get("KAVORY_BENCH_CSV_DIR") or "."
    with open(os.path.join(folder, "tick_to_host_latency.csv"), "w", newline="") as f:
        out = csv.writer(f, quoting=csv.QUOTE_NONNUMERIC)
        out.writerow(["path", "unit", "value"])
        for name, times in results.items():
            out.writerows([name, "ms", t] for t in times)


def milliseconds(samples, sample):
    """How long each of `samples` calls sample(i) took, in milliseconds."""
    times = []
    for i in range(samples):
        start = time.perf_counter()
        sample(i)
        times.append((time.perf_counter() - start) * 1000)
    return times


def measure(session, sim, samples, symbol="AAPL"):
    def new_quote_reaches_host(i):
        ask = round(100 + (i + 1) % 10000 / 100, 2)  # 100.01, 100.02, ... below 200
        start = time.perf_counter()
        sim.set_price(symbol, bid=ask - 0.05, ask=ask)
        while abs(session(f"asset {symbol}")["price"] - ask) > 1e-9:
            if time.perf_counter() - start > 5:
                raise RuntimeError(f"{ask} never arrived")
    return milliseconds(samples, new_quote_reaches_host)


def control(sim, samples, symbol="MSFT"):
    """The control call alone, which every sample begins with."""
    return milliseconds(samples, lambda i: sim.set_price(symbol, bid=50 + i * 0.01, ask=50.05 + i * 0.01))


def floor(session, samples, symbol="AAPL"):
    return milliseconds(samples, lambda i: session(f"asset {symbol}"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--windows", action="store_true", help="a Windows build, run under Wine")
    args = parser.parse_args()
    build = build_dir()
    conftest = load_host_fixtures(args.windows, build)
    Session = conftest.Session
    proxy_processes = conftest.proxy_processes
    results = {}
    with bench_run(conftest, "tick_to_host_", ("paid", "basic")) as (work, sim):
        runs = [("stream", True, True, conftest.LOGIN_PAPER), ("rest-paid", True, False, conftest.LOGIN_PAPER),
                ("rest-basic", False, False, conftest.LOGIN_BASIC)]
        if not args.windows:
            runs.insert(1, ("stream-poll", True, True, conftest.LOGIN_PAPER))
        for name, paid, websocket, login in runs:
            host = conftest.Host(build, os.path.join(work, name), sim)
            polling = name == "stream-poll"
            host.configure(paid=paid, websocket=websocket, KavoryIdleWait=0 if polling else 1)
            proxy = None
            if polling:
                proxy = subprocess.Popen([host.path("Plugin", "websocket_proxy", "velto_websocket_proxy"), "-w", "poll"],
                                         cwd=host.folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                proxy_under(host.folder, proxy_processes)
            session = Session(host)
            try:
                assert session(login)["ok"]
                session("asset AAPL")
                samples = args.samples if name != "rest-basic" else max(20, args.samples // 4)
                results[name] = measure(session, sim, samples)
                if name == "stream":
                    results["floor"] = floor(session, args.samples)
                    results["control"] = control(sim, args.samples)
            finally:
                session.close()
                # The next stream run starts a proxy of its own way of waiting.
                kill_proxies_under(work, conftest)
                if proxy:
                    proxy.wait()

    write_samples(results)
    # What a path adds after the control call that told the simulator the quote.
    base = statistics.median(results["control"])
    stream = statistics.median(results["stream"]) - base
    print(f"{'path':<11} {'samples':>7} {'median ms':>10} {'p99 ms':>8} {'after control':>14} {'/ stream':>9}")
    for name in ("control", "floor", "stream", "stream-poll", "rest-paid", "rest-basic"):
        if name not in results:
            continue
        t = results[name]
        after = statistics.median(t) - base if name not in ("control", "floor") else float("nan")
        print(f"{name:<11} {len(t):>7} {statistics.median(t):>10.3f} {percentile(t, 99):>8.3f} "
              f"{after:>14.3f} {after / stream:>9.2f}")


if __name__ == "__main__":
    main()
