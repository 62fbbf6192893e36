#!/usr/bin/env python3
"""Idle cost: processor time of the proxy and of each host process while hosts are logged in with
the stream open and a symbol subscribed, and nothing flows. Two ways in one run, with 1 and with 8
host processes:

  polling   KavoryIdleWait = 0 in every host, and a proxy started beforehand with "-w poll" (the
            plugin finds it running and uses it): every waiting thread polls and yields
  parking   KavoryIdleWait = 1, and the proxy the plugin starts itself, without arguments

    KAVORY_BUILD_DIR=build /usr/bin/python3 bench/stream/idle_cost.py [--seconds S]

Needs the targets Kavory, velto_host and velto_websocket_proxy, and no other proxy running (run it
in namespaces of its own on a shared machine, as README.md shows).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench", "common"))

from bench_support import bench_run, build_dir, cpu_seconds, kill_proxies_under, proxy_under  # noqa: E402
import conftest  # noqa: E402
from conftest import Session, proxy_processes  # noqa: E402


def run(build, work, sim, hosts, mode, seconds):
    folder = os.path.join(work, f"{mode}-{hosts}")
    started = []
    proxy = None
    try:
        made = []
        for i in range(hosts):
            host = conftest.Host(build, os.path.join(folder, str(i)), sim)
            host.configure(websocket=True, KavoryIdleWait=0 if mode == "polling" else 1)
            made.append(host)
        if mode == "polling":
            exe = made[0].path("Plugin", "websocket_proxy", "velto_websocket_proxy")
            proxy = subprocess.Popen([exe, "-w", "poll"], cwd=made[0].folder, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            proxy_under(work, proxy_processes)
        for host in made:
            session = Session(host)
            started.append(session)
            assert session(conftest.LOGIN_PAPER)["ok"]
            session("asset AAPL")
        pid = proxy_under(work, proxy_processes)
        time.sleep(2)  # the subscriptions settle
        pids = [pid] + [s.process.pid for s in started]
        before = [cpu_seconds(p) for p in pids]
        time.sleep(seconds)
        used = [(cpu_seconds(p) - b) * 60 / seconds for p, b in zip(pids, before)]
        return used[0], used[1:]
    finally:
        for s in started:
            s.close()
        kill_proxies_under(work, conftest)
        if proxy:
            proxy.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    build = build_dir()
    os.environ.update(conftest.KEY_ENVIRONMENT)
    rows = []
    with bench_run(conftest, "idle_cost_") as (work, sim):
        for hosts in (1, 8):
            for mode in ("polling", "parking"):
                proxy, each = run(build, work, sim, hosts, mode, args.seconds)
                rows.append((hosts, mode, proxy, each))

    print(f"Processor seconds per minute over {args.seconds:g} s, nothing flowing (60 s/min = one core)")
    print("| hosts | way | proxy s/min | proxy % core | host s/min, median (max) | host % core, median | "
          "proxy + one host % core |")
    print("|---|---|---|---|---|---|---|")
    for hosts, mode, proxy, each in rows:
        host = statistics.median(each)
        print(f"| {hosts} | {mode} | {proxy:.2f} | {proxy / 0.6:.2f} | {host:.2f} ({max(each):.2f}) | "
              f"{host / 0.6:.2f} | {(proxy + host) / 0.6:.2f} |")


if __name__ == "__main__":
    main()
