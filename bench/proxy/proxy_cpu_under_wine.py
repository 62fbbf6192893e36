#!/usr/bin/env python3
"""The proxy's processor time per stream message: the Linux velto_websocket_proxy against the
Windows velto_websocket_proxy.exe under Wine, on the same machine, in one run.

For each build: a simulator, one host (velto_host, or velto_host.exe under Wine) logged in with
the stream and AAPL subscribed, so that the plugin started the build's proxy. The proxy's
processor time (user + system, from /proc: under Wine the program's own process) is read over
an idle spell, then while the simulator sends one stream frame (one quote) per market tick as
fast as its control calls go. Per message is the processor time of the flowing spell less the
idle rate over the same time, divided by the frames sent.

    KAVORY_BUILD_DIR=build KAVORY_WIN_BUILD_DIR=build-win64 /usr/bin/python3 bench/proxy/proxy_cpu_under_wine.py [--seconds S]

Like the stream benchmark it needs a machine where no other proxy runs; see bench/stream/README.md.
"""

import argparse
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench", "common"))

from bench_support import bench_run, cpu_seconds, load_host_fixtures  # noqa: E402

TICKS_PER_CALL = 50


def measure(fixtures, build, seconds):
    with bench_run(fixtures, "proxy_cpu_") as (work, sim):
        host = fixtures.Host(build, work, sim)
        host.configure(websocket=True)
        session = fixtures.Session(host)
        try:
            assert session(fixtures.LOGIN_PAPER)["ok"]
            assert session("asset AAPL")["ok"]
            proxies = [pid for pid, exe in fixtures.proxy_processes().items() if exe.startswith(work)]
            assert len(proxies) == 1, f"expected this host's proxy, found {fixtures.proxy_processes()}"
            (pid,) = proxies
            time.sleep(1)
            start, cpu = time.monotonic(), cpu_seconds(pid)
            time.sleep(seconds)
            idle = (cpu_seconds(pid) - cpu) / (time.monotonic() - start)
            start, cpu, sent = time.monotonic(), cpu_seconds(pid), 0
            while time.monotonic() - start < seconds:
                sim.tick(count=TICKS_PER_CALL, symbols=["AAPL"])
                sent += TICKS_PER_CALL
            elapsed = time.monotonic() - start
            busy = cpu_seconds(pid) - cpu
            return {"idle": idle, "rate": sent / elapsed, "busy": busy / elapsed,
                    "per_message_us": (busy - idle * elapsed) / sent * 1e6}
        finally:
            session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    linux_build = os.environ.get("KAVORY_BUILD_DIR", "build")
    windows_build = os.environ.get("KAVORY_WIN_BUILD_DIR", "build-win64")
    results = {
        "linux": measure(load_host_fixtures(False, linux_build), linux_build, args.seconds),
        "wine": measure(load_host_fixtures(True, windows_build, "kavory_windows_fixtures"), windows_build, args.seconds),
    }
    linux = results["linux"]["per_message_us"]
    print(f"{'proxy':<6} {'idle cores':>10} {'msg/s':>8} {'busy cores':>10} {'µs/msg above idle':>18} {'/ linux':>8}")
    for name, r in results.items():
        print(f"{name:<6} {r['idle']:>10.2f} {r['rate']:>8.0f} {r['busy']:>10.2f} {r['per_message_us']:>18.1f} "
              f"{r['per_message_us'] / linux:>8.2f}")


if __name__ == "__main__":
    main()
