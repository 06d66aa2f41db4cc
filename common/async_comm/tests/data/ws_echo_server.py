#!/usr/bin/python3
"""WebSocket echo server on loopback. usage: ws_echo_server.py PORT

Prints the request path and Host of each client, echoes every message and
prints the close code."""
import asyncio
import sys

import websockets


async def handler(ws, path):
    print("path:%s host:%s" % (path, ws.request_headers.get("Host")), flush=True)
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    print("close:%s" % ws.close_code, flush=True)


async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), ping_interval=None):
        print("ready", flush=True)
        await asyncio.Future()


asyncio.run(main())
