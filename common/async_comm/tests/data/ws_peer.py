#!/usr/bin/python3
"""WebSocket client for the tests. usage: ws_peer.py URL MODE [CA_FILE]

three: sends "one", "two", "three", waits for the server's close and prints
       "closed:<code>".
big:   sends one 5 MiB text, waits for the close and prints "closed:<code>".
"""
import asyncio
import ssl
import sys

import websockets


async def main():
    url, mode = sys.argv[1], sys.argv[2]
    context = ssl.create_default_context(cafile=sys.argv[3]) if len(sys.argv) > 3 else None
    async with websockets.connect(url, ping_interval=None, close_timeout=5, max_size=None, ssl=context) as ws:
        try:
            if mode == "three":
                for m in ["one", "two", "three"]:
                    await ws.send(m)
            elif mode == "big":
                await ws.send("x" * (5 * 1024 * 1024))
            while True:
                await ws.recv()
        except websockets.ConnectionClosed:
            pass
        print("closed:%d" % ws.close_code, flush=True)


asyncio.run(main())
