"""A reader of the proxy's broadcast queue beside the hosts: the proxy tests' client program
(proxy_test_client), which holds the hosts' websocket as one more plugin instance would and
hands over every message the proxy broadcast for it. Each numbered quote and trade in them must
follow its symbol's previous one: nothing lost, doubled or reordered between the simulator and
the queue's readers.
"""

import hashlib
import json
import os
import subprocess
import threading
import time

from sequence import Sequence

TAKE_EVERY_S = 1.0  # the client keeps what it read until taken



def credential_digest(key, secret):
    """What a plugin opens the proxy's websocket with (plugin/stream/credential_digest.cpp)."""
    material = f"kavory stream credentials\n{len(key)}:{key}{len(secret)}:{secret}".encode()
    return hashlib.sha256(material).hexdigest()

class BroadcastWatch:
    def __init__(self, build_dir):
        program = os.path.join(build_dir, "tests", "velto_websocket_proxy", "proxy", "proxy_test_client")
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.quotes = Sequence(every_one=True)
        self.trades = Sequence(every_one=True)
        self.messages = 0
        self.broken = 0
        self.unreadable = 0
        self.opened_at = None
        self.ws_id = None
        self._lock = threading.Lock()  # one command and its reply at a time
        self._stop = threading.Event()
        self._thread = None

    def _ask(self, command):
        with self._lock:
            self.process.stdin.write(command.encode() + b"\n")
            self.process.stdin.flush()
            reply = self.process.stdout.readline().decode().split()
            if command != "take" or reply[:1] != ["ok"]:
                return reply
            frames = []
            for _ in range(int(reply[1])):
                ws_id, length = self.process.stdout.readline().split()
                frames.append(self.process.stdout.read(int(length)))
                self.process.stdout.read(1)  # the line end after the bytes
            self.broken = int(reply[2])
            return frames

    def open(self, url, credentials):
        """Registers and takes a hold on the hosts' websocket (already open), shared with the
        hosts' (key, secret): an error text, or None."""
        for command in ("parking on", "attach", "register soak-watch"):
            reply = self._ask(command)
            if reply[:1] != ["ok"]:
                return f"proxy test client: {command}: {' '.join(reply)}"
        reply = self._ask("open " + url + " " + credential_digest(*credentials))
        if reply[:1] != ["ok"]:
            return f"proxy test client: open {url}: {' '.join(reply)}"
        if reply[2] != "0":
            return "proxy test client: the hosts' websocket was not open"
        self.ws_id = reply[1]
        self.opened_at = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return None

    def _run(self):
        while not self._stop.wait(TAKE_EVERY_S):
            self.take()

    def take(self):
        for frame in self._ask("take"):
            self.messages += 1
            try:
                objects = json.loads(frame)
            except ValueError:
                self.unreadable += 1
                continue
            for o in objects if isinstance(objects, list) else ():
                kind = o.get("T") if isinstance(o, dict) else None
                if kind in ("q", "t") and isinstance(o.get("n"), int):
                    (self.quotes if kind == "q" else self.trades).note(o.get("S"), o["n"])

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
        self.take()
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
