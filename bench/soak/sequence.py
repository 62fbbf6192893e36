"""Per-symbol order of numbered quotes (the simulator's --numbered-quotes), as one receiver saw
them.

Where every quote is delivered (the proxy's broadcast queue), each symbol's numbers must follow
one another without a gap, a repeat or a step back. Where only a symbol's newest quote is kept
(the plugin's stores, read by a host), numbers may jump ahead by design but never go back.
"""


def number_of_price(ask):
    """The tick count a numbered quote's ask carries (ask = 1 + n/100)."""
    return round((ask - 1) * 100)


class Sequence:
    def __init__(self, every_one):
        self.every_one = every_one
        self.last = {}  # symbol: newest number seen
        self.seen = 0
        self.faults = []  # texts; the first few only, with the count beside them
        self.fault_count = 0

    def note(self, symbol, n):
        self.seen += 1
        before = self.last.get(symbol)
        self.last[symbol] = n if before is None else max(before, n)
        if before is None or n == before + 1 or (not self.every_one and n >= before):
            return
        what = "lost" if n > before + 1 else "repeated" if n == before else "reordered"
        self.fault_count += 1
        if len(self.faults) < 10:
            self.faults.append(f"{symbol}: {what}: {n} after {before}")
