"""One host process of the soak: velto_host with the plugin in a host folder of its own (the
end-to-end tests' Host), driven one command at a time (their Session) from a
thread of its own.

It logs in with the stream on, subscribes its symbols, then runs rounds until told to stop:
one symbol polled every 200 ms for ROUND_S seconds (velto_host keeps every change of a poll
until the poll ends, so rounds stay short), then one price read of every symbol. When told, it
reads every symbol once more and logs out. Every price the host is given is a numbered quote's
ask, so the host's view of each symbol must never go back.
"""

import os
import threading

import conftest
from sequence import Sequence, number_of_price

ROUND_S = 15


class SoakHost:
    def __init__(self, build_dir, folder, sim, symbols, polled):
        self.host = conftest.Host(build_dir, folder, sim)
        self.host.configure(websocket=True, log_level=3, log_type=255)
        self.symbols = symbols
        self.polled = polled
        self.prices = Sequence(every_one=False)
        self.failures = []  # commands that failed, prices missing
        self.rounds = 0
        self.last_round_changes = 0
        self.final = {}  # symbol: number, from the last read of every symbol
        self.subscribed = threading.Event()
        self.idle = threading.Event()  # the last round ended
        self.done = threading.Event()  # the last reads ended
        self._polling = True
        self._read_final = threading.Event()
        self.session = conftest.Session(self.host)
        self.process = self.session.process
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self._ask(conftest.LOGIN_PAPER)
            self._ask("subscribe " + ",".join(self.symbols))
            self.subscribed.set()
            while self._polling:
                result = self._ask(f"asset {self.polled} every 200 for {ROUND_S}")
                self.last_round_changes = len(result.get("changes") or [])
                for symbol in self.symbols:
                    self._ask(f"asset {symbol}")
                self.rounds += 1
            self.idle.set()
            self._read_final.wait()
            for symbol in self.symbols:
                result = self._ask(f"asset {symbol}")
                if result.get("price") is not None:
                    self.final[symbol] = number_of_price(result["price"])
            self._ask("logout")
        except AssertionError as e:  # velto_host ended
            self.failures.append(str(e))
        finally:
            self.subscribed.set()
            self.idle.set()
            self.done.set()

    def _ask(self, command):
        result = self.session(command)
        word = command.split()[0]
        if not result.get("ok"):
            self.failures.append(f"{command[:40]}: {result.get('error')}")
        elif word == "asset":
            if result.get("price") is None:
                self.failures.append(f"{command}: no price")
            for change in result.get("changes") or [result]:
                if change.get("price") is not None:
                    self.prices.note(result["symbol"], number_of_price(change["price"]))
        return result

    @property
    def messages(self):
        return self.session.messages

    def stop_polling(self):
        """No round after the one under way; idle is set when it ends."""
        self._polling = False

    def read_final(self, timeout):
        """One more read of every symbol (after the simulator stopped ticking), then the logout."""
        self._read_final.set()
        return self.done.wait(timeout)

    def end(self):
        self._polling = False
        self._read_final.set()
        self.done.wait(60)
        self.session.close()

    def log_text(self):
        folder = self.host.path("Log")
        return "".join(open(os.path.join(folder, f), errors="replace").read()
                       for f in os.listdir(folder) if f.startswith("Kavory_"))
