#!/usr/bin/python3
"""WebSocket client for the tests. usage: ws_client.py URL MODE [CA_FILE]

echo:    sends "one", "two", "three", "" and a binary b"\\x00bin", prints what comes back,
         then closes with 1001 "going away".
wait:    sends "close-me" and prints the close code the server sends.
big:     sends one 5 MiB message and prints the close code.
idle:    answers pings (the library does) and sends nothing for 2.5 s, then closes.
"""
import asyncio
import ssl
import sys

import websockets


async def main():
    url, mode = sys.argv[1], sys.argv[2]
    context = None
    if len(sys.argv) > 3:
        context = ssl.create_default_context(cafile=sys.argv[3])
    try:
        async with websockets.connect(url, ping_interval=None, close_timeout=2, ssl=context) as ws:
            if mode == "echo":
                for m in ["one", "two", "three", ""]:
                    await ws.send(m)
                await ws.send(b"\x00bin")
                got = [await ws.recv() for _ in range(5)]
                print("got:" + "|".join(repr(g) for g in got), flush=True)
                await ws.close(code=1001, reason="going away")
            elif mode == "wait":
                await ws.send("close-me")
                try:
                    await ws.recv()
                except websockets.ConnectionClosed:
                    pass
                print("closed:%d" % ws.close_code, flush=True)
            elif mode == "big":
                try:
                    await ws.send("x" * (5 * 1024 * 1024))
                    await ws.recv()
                except websockets.ConnectionClosed:
                    pass
                print("closed:%d" % ws.close_code, flush=True)
            elif mode == "idle":
                await asyncio.sleep(2.5)
                print("still-open:%s" % ws.open, flush=True)
                await ws.close()
    except websockets.InvalidStatusCode as e:
        print("status:%d" % e.status_code, flush=True)


asyncio.run(main())
