"""Writes the fuzz targets' seed corpora (tests/fuzz/corpus/<target>/) from real traffic of
kavory_sim and a few hand-made edge cases. Run it again after a change to a record's layout;
libFuzzer adds what it finds to the corpora it is given, not to these.

    /usr/bin/python3 tests/fuzz/make_seed_corpus.py
"""

import hashlib
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "kavory_sim"))

from simctl import Simulator  # noqa: E402

# The reply types in rest_reply_fuzz.cpp's order: the first byte of an input picks one.
ACCOUNT, BALANCE, CLOCK, ASSET, ASSETS, POSITION, POSITIONS, ORDER, ORDERS, LATEST_QUOTE, \
    LATEST_TRADE, QUOTE_MAP, TRADE_MAP, BAR_PAGE, BARS = range(15)


def write(target, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


def rest_seeds(sim):
    paper = "/paper/v2"
    start, end = "2026-12-01T14:30:00Z", "2026-12-01T15:30:00Z"
    _, order = sim.rest("POST", paper + "/orders", {"symbol": "AAPL", "qty": "3", "side": "buy",
                                                    "type": "market", "time_in_force": "day",
                                                    "client_order_id": "seed-1"})
    sim.rest("POST", paper + "/orders", {"symbol": "MSFT", "qty": "1", "side": "buy", "type": "limit",
                                         "limit_price": "1.00", "time_in_force": "gtc"})
    calls = [
        (ACCOUNT, paper + "/account"), (BALANCE, paper + "/account"), (CLOCK, paper + "/clock"),
        (ASSET, paper + "/assets/AAPL"), (ASSET, paper + "/assets/NOPE"),
        (ASSETS, paper + "/assets?asset_class=us_equity&status=active"),
        (POSITION, paper + "/positions/AAPL"), (POSITION, paper + "/positions/NOPE"),
        (POSITIONS, paper + "/positions"),
        (ORDER, paper + "/orders/" + order.get("id", "x")),
        (ORDER, paper + "/orders:by_client_order_id?client_order_id=seed-1"),
        (ORDERS, paper + "/orders?status=all"),
        (LATEST_QUOTE, "/v2/stocks/AAPL/quotes/latest"), (LATEST_TRADE, "/v2/stocks/AAPL/trades/latest"),
        (QUOTE_MAP, "/v2/stocks/quotes/latest?symbols=AAPL,MSFT,SPY"),
        (TRADE_MAP, "/v2/stocks/trades/latest?symbols=AAPL,MSFT"),
        (BAR_PAGE, f"/v2/stocks/AAPL/bars?start={start}&end={end}&limit=5&timeframe=1Min&sort=desc"),
        (BARS, f"/v2/stocks/AAPL/bars?start={start}&end={end}&limit=3&timeframe=1Hour"),
    ]
    for kind, path in calls:
        _, reply = sim.rest("GET", path)
        text = reply if isinstance(reply, str) else json.dumps(reply)
        write("rest_reply_fuzz", bytes([kind]) + text.encode())
    # The error-object rule and the shapes the reader refuses.
    for kind, text in [(ACCOUNT, '{"code":40110000,"message":"forbidden"}'), (ORDER, '{"message":"no code"}'),
                       (ORDERS, '[]'), (CLOCK, '[{"is_open":true}]'), (ASSET, '"text"'),
                       (ACCOUNT, '{"code": 40010000, "message": "trunc'), (QUOTE_MAP, '{"quotes":{}}'),
                       (BAR_PAGE, '{"bars":null,"next_page_token":null}'),
                       # Prices that cannot be read or are not finite, which must read as none.
                       (LATEST_QUOTE, '{"symbol":"AAPL","quote":{"ap":"nan","bp":"1e999","as":1.5}}'),
                       (TRADE_MAP, '{"trades":{"AAPL":{"p":"-inf","s":"3"},"MSFT":{"p":null}}}')]:
        write("rest_reply_fuzz", bytes([kind]) + text.encode())


def settings_seeds():
    for text in ["KavoryLogLevel = 4 // debug", "KavoryUseWebsocket=0", "// KavoryLogLevel = 5",
                 "KavoryFractionalLotAmount = 0.1", "  x=1 KavoryLogType = 8", "KavoryLogLevel = 260",
                 "KavoryPaperUrl = http://127.0.0.1:8080 // local", "KavoryStreamUrl=wss://a//b",
                 "2026-12-21T14:30:00Z", "2026-12-21T14:30:00.123456789-05:00", "2024-02-29T23:59:59+14:00",
                 "2026-12-21T14:30:00", "1901-12-13T20:45:52Z", "2038-01-19T03:14:07Z", "2026-13-01T00:00:00Z"]:
        write("settings_and_times_fuzz", text)


def url_seeds():
    for text in ["wss://stream.data.kavory.com/v2/sip", "ws://127.0.0.1:8765/v2/iex", "stream.example.com",
                 "ws://[::1]:80/", "wss://host:443", "ws://host:0/", "ws://host:65536/x", "wss://:443/",
                 "http://host/path?x=1", "abc:def", "ws://host:abc/"]:
        write("websocket_url_fuzz", text)


def stream_seeds():
    # What the simulator's stream sends (tools/kavory_sim/stream.py), as one part each, in the
    # three states.
    texts = ['[{"T":"success","msg":"connected"}]', '[{"T":"success","msg":"authenticated"}]',
              '[{"T":"subscription","trades":["MSFT"],"quotes":["AAPL","MSFT"],"bars":[]}]',
              '[{"T":"q","S":"AAPL","bp":100.5,"bs":3,"ap":100.7,"as":2,"t":"2026-12-21T14:30:00.1Z"},'
              '{"T":"t","S":"MSFT","p":400.1,"s":10,"t":"2026-12-21T14:30:00.2Z"}]',
              '[{"T":"error","code":402,"msg":"auth failed"}]', '[{"T":"q","S":"AAPL","ap":"x"}]',
              '[{"T":"q","S":"AAPL","ap":"nan","bp":"inf"},{"T":"t","S":"MSFT","p":"1e999","s":2}]',
              '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[', '{"T":"q"}']
    # The price reader takes a message as it is; a few that it leaves to the full parser.
    for text in texts + ['[{"T": "q", "S": "SYN0001", "t": "2026-12-21T14:30:00Z", "ap": 1.5, "c": ["R"], "n": 3}]',
                         '[{"T":"q","S":"A\\u0041","ap":1e2}]', '[7,{},{"T":5},{"T":"t","S":"A","p":-0}]']:
        write("stream_price_reader_fuzz", text)
    for state in range(3):
        for text in texts:
            # FuzzedDataProvider takes its choices from the input's end: the last byte is the
            # state, the byte before it an even one ("no remaining count of its own"), so the
            # whole text is one part, which the empty part that ends every input completes.
            write("stream_message_fuzz", text.encode() + bytes([0, state]))


def proxy_record_seeds():
    def data(ws, text, remaining=0):
        return struct.pack("<BBIII", 6, 0, ws, len(text), remaining) + text
    for record in [data(7, b'[{"T":"q"}]'), data(7, b"x" * 40, 100), data(9, b"other"),
                   struct.pack("<BBI", 3, 0, 7), struct.pack("<BBII", 7, 0, 7, 5) + b"error",
                   struct.pack("<BB", 2, 0) + b"\0" * 512 + struct.pack("<IIB", 8, 0, 1) + b"\0" * (256 + 32),
                   struct.pack("<BB", 4, 0), struct.pack("<BBIII", 6, 0, 7, 4000, 0) + b"short",
                   struct.pack("<BB", 99, 0)]:
        write("proxy_record_fuzz", record)


def proxy_dispatch_seeds():
    pid = struct.pack("<I", 1000)
    subscription = b"AAPL".ljust(256, b"\0") + struct.pack("<IIBB", 10000001, 9, 0, 3) + b"AAPL,MSFT"
    for record in [pid + bytes([0, 0]) + b"Kavory".ljust(32, b"\0") + b"\0" * 4 + b"\0" * 256,  # Register
                   pid + bytes([1, 0]), pid + bytes([4, 0]),  # Unregister, Heartbeat
                   pid + bytes([2, 0]) + b"ws://x/".ljust(512, b"\0") + b"\0" * (815 - 518),  # Open
                   pid + bytes([3, 0]) + struct.pack("<I", 10000001),  # Close
                   pid + bytes([5, 0]) + struct.pack("<II", 10000001, 5) + b"hello",  # Send
                   pid + bytes([5, 0]) + struct.pack("<II", 10000001, 5000) + b"hi",  # longer than it is
                   pid + bytes([8, 0]) + subscription, pid + bytes([9, 0]) + subscription,
                   pid + bytes([8, 0]) + b"AAPL".ljust(256, b"\0") + struct.pack("<IIBB", 1, 4000, 0, 1),
                   pid + bytes([6, 0]) + struct.pack("<III", 1, 0, 0), pid + bytes([7, 0]) + struct.pack("<II", 1, 0),
                   pid + bytes([2, 0]) + b"short", b"\x01\x02\x03", pid + bytes([42, 0])]:
        write("proxy_dispatch_fuzz", record)


def main():
    sim = Simulator(keys=["SEEDKEY:seed-secret:paid"], quote_interval_ms=0, fill_delay_ms=0,
                    stderr=open(os.devnull, "w"))
    sim.start()
    try:
        rest_seeds(sim)
    finally:
        sim.stop()
    stream_seeds()
    settings_seeds()
    url_seeds()
    proxy_record_seeds()
    proxy_dispatch_seeds()


if __name__ == "__main__":
    main()
