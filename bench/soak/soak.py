"""Soak: several host processes stream prices through one proxy from the simulator for a long
time, while every process's resident memory, open files and shared-memory mappings are sampled.

    KAVORY_BUILD_DIR=build /usr/bin/python3 bench/soak/soak.py [--minutes 30] [--hosts 8]
        [--symbols 50] [--quotes-per-second 10000] [--sample-seconds 60] [--check]

Each host process (velto_host) logs in on the paper account with the stream on, subscribes every
symbol it was given and then polls one of them every 200 ms until the end. With --check the run
fails unless, after the warm-up (the first sample after a quarter of the run, at least 20 s):
- no process's private resident memory grew by more than 10 % + 4 MiB;
- every process holds as many open files and shared-memory mappings as at the warm-up;
- no REST price request was made (the stream served every price);
- the simulator saw one stream connection for the whole run, and no host was told of a
  disconnection or of records lost on the broadcast queue (the plugin logs "lapped");
- every host saw its price change in its last minutes.
It prints the samples either way. The proxy's shared-memory names are the machine's: the run
refuses to start while another proxy serves the machine.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools", "kavory_sim"))

import catalogue  # noqa: E402
from simctl import Simulator  # noqa: E402

KEY = ("SOAKKEY", "soak-secret-value")
PROXY = "velto_websocket_proxy"
START_GAP_S = 3
POLL_ROUND_S = 60


def proxy_pids():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.basename(os.readlink(f"/proc/{entry}/exe")).startswith(PROXY):
                    found.append(int(entry))
            except OSError:
                pass
    return found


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


def host_folder(build_dir, root, index, sim):
    folder = os.path.join(root, f"host{index}")
    shutil.copytree(os.path.join(build_dir, "host"), folder)
    with open(os.path.join(folder, "Velto.ini"), "w") as f:
        f.write("\n".join([
            "KavoryPaidDataPlan = 1", "KavoryUseWebsocket = 1", "KavoryLogLevel = 3", "KavoryLogType = 255",
            f"KavoryPaperUrl = {sim.paper_url}", f"KavoryLiveUrl = {sim.live_url}", f"KavoryDataUrl = {sim.data_url}",
            f"KavoryStreamUrl = {sim.url.replace('http', 'ws', 1)}"]) + "\n")
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--hosts", type=int, default=8)
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--quotes-per-second", type=int, default=10000)
    parser.add_argument("--sample-seconds", type=float, default=60)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    build_dir = os.environ.get("KAVORY_BUILD_DIR", os.path.join(REPO, "build"))
    if proxy_pids():
        sys.exit(f"another {PROXY} runs on this machine: the soak needs the machine's proxy names")

    symbols = [a.symbol for a in catalogue.ASSETS if a.active][:args.symbols]
    # Every tick quotes every symbol once.
    interval_ms = max(1, round(1000 * len(symbols) / args.quotes_per_second))
    duration = args.minutes * 60
    warm_up = max(20.0, duration / 4)
    root = tempfile.mkdtemp(prefix="kavory-soak-")
    sim = Simulator(keys=[":".join(KEY) + ":paid"], quote_interval_ms=interval_ms, fill_delay_ms=0,
                    stderr=subprocess.DEVNULL)
    sim.start()
    hosts = []
    env = dict(os.environ, SOAK_KEY=KEY[0], SOAK_SECRET=KEY[1])
    try:
        for i in range(args.hosts):
            folder = host_folder(build_dir, root, i, sim)
            polled = symbols[i % len(symbols)]
            # Polls in rounds of a minute: velto_host keeps every change of a poll until it ends.
            rounds = int((duration + args.hosts * START_GAP_S) // POLL_ROUND_S) + 2
            commands = ["login $SOAK_KEY $SOAK_SECRET Demo"] + [f"asset {s}" for s in symbols] + \
                       [f"asset {polled} every 200 for {POLL_ROUND_S}"] * rounds + ["logout"]
            hosts.append((folder, subprocess.Popen(
                [os.path.join(folder, "velto_host"), "--dir", folder, "--json", *commands],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)))
            # One at a time: hosts that open the shared stream at the same moment each answer
            # its greeting (see the README).
            time.sleep(START_GAP_S)
        started = time.monotonic()
        samples = []  # (seconds, {name: (rss, files, shared)})
        rest_after_warm_up = None
        connection_ids = set()
        while time.monotonic() - started < duration:
            time.sleep(min(args.sample_seconds, max(0.0, duration - (time.monotonic() - started))))
            now = time.monotonic() - started
            procs = {f"host{i}": p.pid for i, (_, p) in enumerate(hosts)}
            procs.update({f"proxy{j}": pid for j, pid in enumerate(proxy_pids())})
            samples.append((now, {name: sample(pid) for name, pid in procs.items()}))
            connection_ids.update(c["id"] for c in sim.stream_connections())
            if rest_after_warm_up is None and now >= warm_up:
                rest_after_warm_up = sim.request_log()[-1]["seq"] if sim.request_log() else 0
            print(f"{now:7.0f} s  " + "  ".join(f"{n}={s[0] / 1024:.1f}/{s[3] // 1024}MiB/{s[1]}fd/{s[2]}shm" if s else f"{n}=gone"
                                                  for n, s in samples[-1][1].items()), flush=True)
        sent = sum(c["sent"] for c in sim.stream_connections())
        price_requests = [e for e in sim.request_log(since=rest_after_warm_up or 0) if e["path"].startswith("/v2/stocks")]
    finally:
        outputs = []
        for folder, process in hosts:
            process.send_signal(signal.SIGINT)
        for folder, process in hosts:
            try:
                out, _ = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                out, _ = process.communicate()
            outputs.append((folder, out))
        sim.stop()

    failures = []
    print(f"stream messages sent by the simulator: {sent}; REST price requests after warm-up: {len(price_requests)}")
    base = next((s for t, s in samples if t >= warm_up), samples[0][1])
    last = samples[-1][1]
    for name, first in base.items():
        end = last.get(name)
        if first is None or end is None:
            failures.append(f"{name} ended during the run")
            continue
        if end[0] > first[0] * 1.10 + 4096:
            failures.append(f"{name}: private memory {first[0]} KiB after warm-up, {end[0]} KiB at the end")
        if end[1:3] != first[1:3]:
            failures.append(f"{name}: open files / shared mappings {first[1:3]} after warm-up, {end[1:3]} at the end")
    if price_requests:
        failures.append(f"{len(price_requests)} REST price requests after warm-up")
    if len(connection_ids) != 1:
        failures.append(f"stream connections seen: {sorted(connection_ids)}")
    for folder, out in outputs:
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        messages = [o["text"] for o in lines if o.get("cmd") == "message"]
        if os.environ.get("SOAK_VERBOSE"):
            print(folder, sorted(set(messages)))
            print([{k: v for k, v in o.items() if k != "changes"} for o in lines if o.get("cmd") == "asset"][-1:],
                  [len(p["changes"]) for p in [o for o in lines if "changes" in o]], duration)
        if any("disconnected" in m for m in messages):
            failures.append(f"{folder}: told of a disconnection")
        polls = [o for o in lines if o.get("cmd") == "asset" and "changes" in o]
        if not polls or not any(p["changes"] for p in polls[-2:]):
            failures.append(f"{folder}: no price change in its last minutes")
        logs = "".join(open(os.path.join(folder, "Log", f)).read()
                       for f in os.listdir(os.path.join(folder, "Log")) if f.startswith("Kavory_"))
        if "lapped" in logs:
            failures.append(f"{folder}: broadcast records lost (lapped)")
    shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if args.check and failures:
        sys.exit(1)
    print("soak: " + ("passed" if not failures else "done, with the failures above"))


if __name__ == "__main__":
    main()
