"""Soak: several host processes stream prices through one proxy from the simulator for a long
time, while every process's resident memory, open files and shared-memory mappings are sampled
and every quote is numbered.

    KAVORY_BUILD_DIR=build /usr/bin/python3 bench/soak/soak.py [--minutes 30] [--hosts 8]
        [--symbols 50] [--quotes-per-second 10000] [--sample-seconds 60] [--check]

Each host process (velto_host, soak_host.py) logs in on the paper account with the stream on,
subscribes symbols of its own (SYN0000... of the simulator's generated catalogue) and polls them
in rounds until the end. Beside the hosts, a reader of the proxy's broadcast queue
(broadcast_watch.py) sees every message the simulator streamed. At the end the simulator stops
ticking and every host reads every symbol once more. With --check the run fails unless:
- after the warm-up (the first sample after a quarter of the run, at least 20 s) no process's
  private resident memory grew by more than 10 % + 4 MiB, and every process holds as many open
  files and shared-memory mappings as at the warm-up;
- no REST price request was made after the warm-up, and at most one per host and symbol before
  (the seeds, which each host asks for together in a request per URL-bound part);
- the simulator saw one stream connection for the whole run, and no host was told of a
  disconnection or logged records lost on the broadcast queue ("lapped");
- on the broadcast queue every symbol's quotes followed one another (nothing lost, doubled or
  reordered), and the last one seen was the simulator's last;
- at every host no symbol's price went back, every price read was answered, and the last read
  of every symbol gave the simulator's last quote; the polled symbol moved in the last round.
It prints the samples either way. The proxy's shared-memory names are the machine's: the run
refuses to start while another proxy serves the machine.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
for folder in (("tests", "e2e"), ("tools", "kavory_sim"), ("bench", "common")):
    sys.path.insert(0, os.path.join(REPO, *folder))

import catalogue  # noqa: E402
import conftest  # noqa: E402
from bench_support import build_dir, cpu_seconds, refuse_other_proxy  # noqa: E402
from broadcast_watch import BroadcastWatch  # noqa: E402
from simctl import Simulator  # noqa: E402
from soak_host import ROUND_S, SoakHost  # noqa: E402

SUBSCRIBE_WAIT_S = 120  # for one host's log-in and subscriptions
SETTLE_S = 2  # after the ticker stops, for the last quotes to reach every reader


def sample(pid):
    """(private resident KiB, open files, shared-memory mappings, resident KiB) of a process, or
    None once it ended. The queues' shared memory is resident only as far as the rings have been
    written, which takes a lap of the 16 MiB broadcast ring (and its record slots): private
    memory is what would show a leak."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = {line.split(":")[0]: line.split()[1] for line in f if line.startswith(("VmRSS:", "RssAnon:"))}
        files = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/maps") as f:
            shared = sum(1 for line in f if "/dev/shm/" in line)
        return int(fields["RssAnon"]), files, shared, int(fields["VmRSS"])
    except (OSError, KeyError):
        return None


def stream_feed(sim, timeout):
    """The feed of the simulator's authenticated stream connection, once there is one."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for c in sim.stream_connections():
            if c["authenticated"]:
                return c["feed"]
        time.sleep(0.2)
    return None


def memory_failures(base, last):
    failures = []
    for name, first in base.items():
        end = last.get(name)
        if first is None or end is None:
            failures.append(f"{name} ended during the run")
            continue
        if end[0] > first[0] * 1.10 + 4096:
            failures.append(f"{name}: private memory {first[0]} KiB after warm-up, {end[0]} KiB at the end")
        if end[1:3] != first[1:3]:
            failures.append(f"{name}: open files / shared mappings {first[1:3]} after warm-up, {end[1:3]} at the end")
    return failures


def sequence_failures(where, sequence, final):
    failures = [f"{where}: {sequence.fault_count} out of order, first {sequence.faults}"] if sequence.fault_count else []
    missed = {s: (sequence.last.get(s), n) for s, n in final.items() if sequence.last.get(s) != n}
    if missed:
        failures.append(f"{where}: {len(missed)} symbols without the last quote (seen, last), e.g. "
                        f"{dict(list(missed.items())[:3])}")
    return failures


def host_failures(name, host, final):
    failures = [f"{name}: {f}" for f in host.failures[:5]]
    failures += sequence_failures(name, host.prices, {s: final[s] for s in host.symbols})
    if set(host.final) != set(host.symbols) or any(host.final[s] != final[s] for s in host.final):
        failures.append(f"{name}: the last reads gave {len(host.final)} symbols, "
                        f"{sum(host.final.get(s) == final[s] for s in host.symbols)} of {len(host.symbols)} at the last quote")
    if any("disconnected" in m for m in host.messages):
        failures.append(f"{name}: told of a disconnection")
    if host.last_round_changes < 2:
        failures.append(f"{name}: its polled symbol moved {host.last_round_changes} times in the last round")
    if "lapped" in host.log_text():
        failures.append(f"{name}: broadcast records lost (lapped)")
    return failures


def print_sample(now, procs):
    print(f"{now:7.0f} s  " + "  ".join(f"{n}={s[0] / 1024:.1f}/{s[3] // 1024}MiB/{s[1]}fd/{s[2]}shm" if s else f"{n}=gone"
                                          for n, s in procs.items()), flush=True)


def start_hosts(args, build, root, sim, symbols, watch):
    """The hosts, one after the other once the one before has subscribed, and the broadcast
    watch on the first one's websocket; failures of the start."""
    hosts, failures = [], []
    for i in range(args.hosts):
        mine = symbols[i * args.symbols:(i + 1) * args.symbols]
        hosts.append(SoakHost(build, os.path.join(root, f"host{i}"), sim, mine, mine[0]))
        # One at a time: hosts that open the shared stream at the same moment each answer its
        # greeting (see the README).
        if not hosts[-1].subscribed.wait(SUBSCRIBE_WAIT_S):
            failures.append(f"host{i}: not subscribed within {SUBSCRIBE_WAIT_S} s")
        if i == 0:
            feed = stream_feed(sim, 30)
            error = watch.open(sim.stream_url(feed), conftest.PAID) if feed else "no stream connection authenticated"
            if error:
                sys.exit(error)
    return hosts, failures


class Samples:
    """What the run's samples found, from the start until `duration` seconds after it."""

    def __init__(self, sim, watch, hosts, duration, warm_up, every):
        started = time.monotonic()
        ticks_at_start = sim.price(hosts[0].symbols[0])["quote"]["n"]
        self.samples = []  # (seconds, {name: sample(pid)})
        self.rest_after_warm_up = None  # the request log's sequence number at the warm-up
        self.connection_ids = set()
        cpu_start = {}
        while time.monotonic() - started < duration:
            time.sleep(min(every, max(0.0, duration - (time.monotonic() - started))))
            now = time.monotonic() - started
            procs = {f"host{i}": h.process.pid for i, h in enumerate(hosts)}
            procs.update({f"proxy{j}": pid for j, pid in enumerate(conftest.proxy_processes())})
            if not self.samples:
                pids = dict(procs, watch=watch.process.pid, simulator=sim.process.pid)
                cpu_start = {n: cpu_seconds(pid) for n, pid in pids.items()}
                cpu_start["soak"] = time.process_time()
            self.samples.append((now, {name: sample(pid) for name, pid in procs.items()}))
            self.connection_ids.update(c["id"] for c in sim.stream_connections())
            if now >= warm_up and self.rest_after_warm_up is None:
                self.rest_after_warm_up = max((e["seq"] for e in sim.request_log()), default=0)
            print_sample(now, self.samples[-1][1])
        span = time.monotonic() - started - self.samples[0][0]
        self.cpu = {n: (cpu_seconds(pid) - cpu_start[n]) / span for n, pid in pids.items() if cpu_start[n] is not None}
        self.cpu["soak"] = (time.process_time() - cpu_start["soak"]) / span
        self.ticks_per_second = (sim.price(hosts[0].symbols[0])["quote"]["n"] - ticks_at_start) / (
            time.monotonic() - started)
        self.warm_up = next(((t, s) for t, s in self.samples if t >= warm_up), self.samples[0])
        self.failures = memory_failures(self.warm_up[1], self.samples[-1][1])

    def print_memory(self):
        (first_t, first), (warm_t, warm), (last_t, last) = self.samples[0], self.warm_up, self.samples[-1]
        print(f"private memory KiB at {first_t:.0f} s, at the warm-up ({warm_t:.0f} s) and at {last_t:.0f} s: " +
              "  ".join(f"{n}={first[n][0]}/{warm[n][0]}/{last[n][0]} ({last[n][0] / warm[n][0]:.3f})"
                        for n in warm if first.get(n) and warm[n] and last.get(n)))


def end_run(sim, watch, hosts, symbols):
    """No new round, the ticker stopped, and one more read everywhere: the simulator's last
    number of every symbol, and failures of the end."""
    failures = []
    for h in hosts:
        h.stop_polling()
    for i, h in enumerate(hosts):
        if not h.idle.wait(ROUND_S + 60):
            failures.append(f"host{i}: its last round did not end")
    sim.configure(quote_interval_ms=0)
    time.sleep(SETTLE_S)
    final = {s: sim.price(s)["quote"]["n"] for s in symbols}
    watch.stop()
    for i, h in enumerate(hosts):
        if not h.read_final(60):
            failures.append(f"host{i}: its last reads did not end")
    return final, failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--hosts", type=int, default=8)
    parser.add_argument("--symbols", type=int, default=50, help="per host, each its own")
    parser.add_argument("--quotes-per-second", type=int, default=10000)
    parser.add_argument("--sample-seconds", type=float, default=60)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    build = build_dir()
    refuse_other_proxy(conftest.proxy_processes)

    count = args.hosts * args.symbols
    symbols = [catalogue.synthetic_symbol(i) for i in range(count)]
    # Every tick quotes every subscribed symbol once, in one message.
    interval_ms = max(1, round(1000 * count / args.quotes_per_second))
    duration = args.minutes * 60
    warm_up = max(20.0, duration / 4)
    root = tempfile.mkdtemp(prefix="kavory-soak-")
    sim = Simulator(keys=[":".join(conftest.PAID) + ":paid"], quote_interval_ms=interval_ms, fill_delay_ms=0,
                    numbered_quotes=True, extra_args=("--symbols", str(count)), stderr=subprocess.DEVNULL)
    sim.start()
    watch = BroadcastWatch(build)
    hosts = []
    try:
        hosts, failures = start_hosts(args, build, root, sim, symbols, watch)
        print(f"{args.hosts} hosts subscribed, the last {time.monotonic() - watch.opened_at:.0f} s after the first; "
              f"ticks every {interval_ms} ms", flush=True)
        run = Samples(sim, watch, hosts, duration, warm_up, args.sample_seconds)
        final, end_failures = end_run(sim, watch, hosts, symbols)
        failures += run.failures + end_failures
        run.connection_ids.update(c["id"] for c in sim.stream_connections())
        sent = sum(c["sent"] for c in sim.stream_connections())
        price_requests = [e for e in sim.request_log() if e["path"].startswith("/v2/stocks")]
        late_requests = [e for e in price_requests if e["seq"] > (run.rest_after_warm_up or 0)]
    finally:
        for h in hosts:
            h.end()
        if watch.process.poll() is None:
            watch.process.kill()
        sim.stop()

    print(f"quotes streamed: {run.ticks_per_second * count:.0f} a second ({run.ticks_per_second:.1f} ticks of "
          f"{count}); stream messages sent by the simulator: {sent}; on the broadcast queue: {watch.messages} "
          f"messages, {watch.quotes.seen} quotes; REST price requests: {len(price_requests)} "
          f"({len(late_requests)} after warm-up)")
    run.print_memory()
    print("processor seconds per second, from the first sample: " +
          "  ".join(f"{n}={c:.3f}" for n, c in sorted(run.cpu.items())))
    host_cpu = sorted(c for n, c in run.cpu.items() if n.startswith("host"))
    proxy_cpu = sum(c for n, c in run.cpu.items() if n.startswith("proxy"))
    quotes_per_second = run.ticks_per_second * count
    if host_cpu and quotes_per_second > 0:
        median = host_cpu[len(host_cpu) // 2]
        print(f"each host: {median / quotes_per_second * 1e6:.2f} us of processor per quote on the shared websocket "
              f"(median of {len(host_cpu)} hosts, each following {args.symbols} of {count} symbols)" +
              (f", {median / proxy_cpu:.2f} x the proxy's processor time" if proxy_cpu > 0 else ""))
    if late_requests:
        failures.append(f"{len(late_requests)} REST price requests after warm-up")
    if len(price_requests) > count:
        failures.append(f"{len(price_requests)} REST price requests for {count} subscribed symbols")
    if len(run.connection_ids) != 1:
        failures.append(f"stream connections seen: {sorted(run.connection_ids)}")
    failures += sequence_failures("broadcast queue", watch.quotes, final)
    if watch.broken or watch.unreadable:
        failures.append(f"broadcast queue: {watch.broken} messages broken, {watch.unreadable} unreadable")
    for i, h in enumerate(hosts):
        failures += host_failures(f"host{i}", h, final)
    shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if args.check and failures:
        sys.exit(1)
    print("soak: " + ("passed" if not failures else "done, with the failures above"))


if __name__ == "__main__":
    main()
