"""One host process of the soak: velto_host with the plugin, driven through its standard input.

It logs in with the stream on, subscribes its symbols, then runs rounds until told to stop:
one symbol polled every 200 ms for ROUND_S seconds (velto_host keeps every change of a poll
until the poll ends, so rounds stay short), then one price read of every symbol. Every price the
host is given is a numbered quote's ask, so the host's view of each symbol must never go back.
"""

import json
import os
import shutil
import subprocess
import threading

from sequence import Sequence, number_of_price

ROUND_S = 15
END_OF_ROUND = "sleep 1"  # the marker command a round ends with


def host_folder(build_dir, root, index, sim):
    folder = os.path.join(root, f"host{index}")
    shutil.copytree(os.path.join(build_dir, "host"), folder)
    with open(os.path.join(folder, "Velto.ini"), "w") as f:
        f.write("\n".join([
            "KavoryPaidDataPlan = 1", "KavoryUseWebsocket = 1", "KavoryLogLevel = 3", "KavoryLogType = 255",
            f"KavoryPaperUrl = {sim.paper_url}", f"KavoryLiveUrl = {sim.live_url}", f"KavoryDataUrl = {sim.data_url}",
            f"KavoryStreamUrl = {sim.url.replace('http', 'ws', 1)}"]) + "\n")
    return folder


class SoakHost:
    def __init__(self, folder, symbols, polled, env):
        self.folder = folder
        self.symbols = symbols
        self.polled = polled
        self.prices = Sequence(every_one=False)
        self.failures = []  # commands that failed, prices missing
        self.messages = []  # what the plugin told the host
        self.rounds = 0
        self.last_round_changes = 0
        self.final = {}  # symbol: number, from the last read of every symbol
        self.subscribed = threading.Event()
        self.idle = threading.Event()  # a round ended and no other was asked for
        self._polling = True
        self._final = False
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [os.path.join(folder, "velto_host"), "--dir", folder, "--json", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._write(["login $SOAK_KEY $SOAK_SECRET Demo", "subscribe " + ",".join(symbols)])
        self._write_round()

    def _write(self, lines):
        with self._lock:
            try:
                self.process.stdin.write("".join(line + "\n" for line in lines))
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def _write_round(self):
        self._write([f"asset {self.polled} every 200 for {ROUND_S}"] + [f"asset {s}" for s in self.symbols] +
                    [END_OF_ROUND])

    def _read(self):
        for line in self.process.stdout:
            if not line.startswith("{"):
                continue
            result = json.loads(line)
            command = result.get("cmd")
            if command == "message":
                self.messages.append(result.get("text", ""))
            elif command == "subscribe":
                if not result.get("ok"):
                    self.failures.append(f"subscribe: {result.get('error')}")
                self.subscribed.set()
            elif command == "asset":
                self._note_asset(result)
            elif command == "sleep":
                self.rounds += 1
                if self._polling:
                    self._write_round()
                else:
                    self.idle.set()
            elif not result.get("ok"):
                self.failures.append(f"{command}: {result.get('error')}")
        self.subscribed.set()
        self.idle.set()

    def _note_asset(self, result):
        symbol = result.get("symbol")
        if not result.get("ok") or result.get("price") is None:
            self.failures.append(f"asset {symbol}: {result.get('error', 'no price')}")
            return
        changes = result.get("changes")
        if changes is not None:
            self.last_round_changes = len(changes)
        for change in changes or [result]:
            self.prices.note(symbol, number_of_price(change["price"]))
        if self._final:
            self.final[symbol] = number_of_price(result["price"])

    def stop_polling(self):
        """No round after the one under way; idle is set when it ends."""
        self._polling = False

    def read_final(self, timeout):
        """One more read of every symbol (after the simulator stopped ticking)."""
        self.idle.clear()
        self._final = True
        self._write([f"asset {s}" for s in self.symbols] + [END_OF_ROUND])
        return self.idle.wait(timeout)

    def end(self, timeout=30):
        """Logs out and ends the process; its exit status."""
        self._write(["logout"])
        with self._lock:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join(5)
        return self.process.returncode

    def log_text(self):
        folder = os.path.join(self.folder, "Log")
        return "".join(open(os.path.join(folder, f), errors="replace").read()
                       for f in os.listdir(folder) if f.startswith("Kavory_"))
