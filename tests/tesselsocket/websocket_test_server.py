"""A small websocket server on 127.0.0.1 for the socket library's tests.

Prints "PORT <n>" once it listens (or "BIND-ERROR <reason>" and exits 2). Ends when its
standard input closes, or after --lifetime seconds at the latest.

Every text message is echoed, except these commands:
  "!frame N"        one text frame of N bytes
  "!fragments N K"  one text message of N bytes in K frames (continuation frames)
  "!split SIZES CHUNKS"
                    a text frame for each of the comma-separated SIZES ("ping": a ping frame
                    instead), each header written a byte at a time and each payload in chunks of
                    the comma-separated CHUNKS sizes in turn, every write sent on its own
  "!request"        a text frame "path=<path> host=<host> origin=<origin> protocol=<protocol>"
  "!close"          a close frame (1000), then the connection ends
  "!drop"           the connection ends without a close frame
  "!mute"           nothing more is read or sent on the connection (pings go unanswered) while
                    its TCP connection stays open, as with a peer whose application has hung
"""
import argparse
import asyncio
import base64
import hashlib
import ssl
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
IGNORE_PROTOCOL = False


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack("!H", await reader.readexactly(2))
    elif n == 127:
        (n,) = struct.unpack("!Q", await reader.readexactly(8))
    mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
    data = await reader.readexactly(n)
    return b0 & 0x80, b0 & 0x0F, bytes(c ^ mask[i % 4] for i, c in enumerate(data))


async def write_split(writer, sizes, chunks):
    """Frames whose bytes reach the peer in separate segments, split at awkward places."""
    async def send(data):
        writer.write(data)
        await writer.drain()
        await asyncio.sleep(0.002)  # TCP_NODELAY is on: each write leaves as a segment of its own

    turn = 0
    for size in sizes:
        whole = frame(0x9, b"ping") if size == "ping" else frame(0x1, pattern(int(size)))
        payload_at = len(whole) - (4 if size == "ping" else int(size))
        for i in range(payload_at):
            await send(whole[i:i + 1])
        at = payload_at
        while at < len(whole):
            step = chunks[turn % len(chunks)]
            turn += 1
            await send(whole[at:at + step])
            at += step


async def handshake(reader, writer):
    request = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
    path = request[0].split(" ")[1]
    headers = {}
    for line in request[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
    response = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n")
    if "sec-websocket-protocol" in headers and not IGNORE_PROTOCOL:
        response += "Sec-WebSocket-Protocol: " + headers["sec-websocket-protocol"].split(",")[0].strip() + "\r\n"
    writer.write((response + "\r\n").encode())
    await writer.drain()
    return path, headers


async def serve(reader, writer):
    try:
        path, headers = await handshake(reader, writer)
        message = b""
        while True:
            fin, opcode, data = await read_frame(reader)
            if opcode == 0x8:
                writer.write(frame(0x8, data[:2]))
                await writer.drain()
                break
            if opcode == 0x9:
                writer.write(frame(0xA, data))
                continue
            if opcode not in (0x0, 0x1):
                continue
            message += data
            if not fin:
                continue
            text, message = message.decode(), b""
            words = text.split()
            if text.startswith("!frame"):
                writer.write(frame(0x1, pattern(int(words[1]))))
            elif text.startswith("!fragments"):
                body, parts = pattern(int(words[1])), int(words[2])
                size = (len(body) + parts - 1) // parts
                chunks = [body[i:i + size] for i in range(0, len(body), size)]
                for i, chunk in enumerate(chunks):
                    writer.write(frame(0x1 if i == 0 else 0x0, chunk, fin=i == len(chunks) - 1))
            elif text.startswith("!split"):
                await write_split(writer, words[1].split(","), [int(c) for c in words[2].split(",")])
            elif text == "!request":
                info = "path=%s host=%s origin=%s protocol=%s" % (
                    path, headers.get("host", ""), headers.get("origin", ""),
                    headers.get("sec-websocket-protocol", ""))
                writer.write(frame(0x1, info.encode()))
            elif text == "!close":
                writer.write(frame(0x8, struct.pack("!H", 1000)))
                await writer.drain()
                break
            elif text == "!drop":
                break
            elif text == "!mute":
                await asyncio.Event().wait()
            else:
                writer.write(frame(0x1, text.encode()))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, KeyError, IndexError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--ignore-protocol", action="store_true",
                        help="answer the handshake without selecting a subprotocol")
    args = parser.parse_args()
    global IGNORE_PROTOCOL
    IGNORE_PROTOCOL = args.ignore_protocol
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    try:
        server = await asyncio.start_server(serve, "127.0.0.1", args.port, ssl=context)
    except OSError as error:
        print("BIND-ERROR", error, flush=True)
        sys.exit(2)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.run_in_executor(None, sys.stdin.buffer.read)
    await asyncio.wait([stdin_closed], timeout=args.lifetime)
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    finally:
        # The executor thread blocked on stdin must not keep the process alive.
        sys.stdout.flush()
        import os
        os._exit(0)
