"""A tiny HTTP server on 127.0.0.1 for the host's HTTP function tests.

Prints its port on the first line once it accepts connections, and ends by itself after two
minutes in case the test that started it dies.

  /echo          any method: {"method", "path", "headers", "body"} of the request
  /status/CODE   that HTTP status with the brokerage's error object
  /empty         200 with an empty body
  /slow          answers after 20 seconds (longer than any test's time limit)
  /drop          closes the connection without an answer
"""
import asyncio
import json
import socket
import sys

from aiohttp import web

LIFETIME_SECONDS = 120


async def echo(request):
    body = await request.text()
    headers = {name: value for name, value in request.headers.items()}
    return web.json_response(
        {"method": request.method, "path": request.path_qs, "headers": headers, "body": body})


async def status(request):
    code = int(request.match_info["code"])
    return web.json_response({"code": 40410000, "message": "not found"}, status=code)


async def empty(request):
    return web.Response(status=200, body=b"")


async def slow(request):
    await asyncio.sleep(20)
    return web.Response(text="late")


async def drop(request):
    request.transport.close()
    await asyncio.sleep(1)
    return web.Response(text="never sent")


async def main():
    app = web.Application()
    app.router.add_route("*", "/echo", echo)
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_get("/empty", empty)
    app.router.add_get("/slow", slow)
    app.router.add_get("/drop", drop)
    runner = web.AppRunner(app)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    site = web.SockSite(runner, sock)
    await site.start()
    print(sock.getsockname()[1], flush=True)
    await asyncio.sleep(LIFETIME_SECONDS)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
