"""Browsers for the gateway's WebSocket tests, driven one JSON command per line.

Each command gets one JSON line back. Browsers are python3-websockets clients
named by the test; received texts queue up per browser until asked for.
"""
import asyncio
import json
import sys

import websockets


class Browser:
    def __init__(self, ws):
        self.ws = ws
        self.inbox = asyncio.Queue()
        self.closed = asyncio.Event()
        self.code = None
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for message in self.ws:
                await self.inbox.put(message)
        except websockets.ConnectionClosed:
            pass
        self.code = self.ws.close_code
        self.closed.set()


browsers = {}


async def open_browser(name, url, headers=None, local=None):
    extra = {}
    if local:
        extra["local_addr"] = (local, 0)
    ws = await websockets.connect(url, max_size=None, ping_interval=None, close_timeout=5,
                                  extra_headers=headers or {}, **extra)
    browsers[name] = Browser(ws)


async def command(cmd):
    name = cmd["cmd"]
    if name == "open":
        try:
            await open_browser(cmd["id"], cmd["url"], cmd.get("headers"), cmd.get("local"))
        except Exception as e:  # noqa: BLE001 - the test reads the reason
            return {"ok": False, "error": str(e)}
        return {"ok": True}
    b = browsers[cmd["id"]]
    if name == "send":
        text = cmd["text"] if "text" in cmd else "x" * cmd["size"]
        try:
            await b.ws.send(text)
        except websockets.ConnectionClosed:
            return {"ok": False}
        return {"ok": True}
    if name == "recv":
        # A closed browser answers at once once its queue is empty.
        get = asyncio.ensure_future(b.inbox.get())
        closed = asyncio.ensure_future(b.closed.wait())
        await asyncio.wait([get, closed], timeout=cmd.get("timeout", 20), return_when=asyncio.FIRST_COMPLETED)
        closed.cancel()
        if get.done():
            return {"ok": True, "text": get.result()}
        get.cancel()
        return {"ok": False, "closed": b.code}
    if name == "count":
        # Texts received so far, after waiting a while.
        await asyncio.sleep(cmd.get("wait", 0))
        return {"ok": True, "count": b.inbox.qsize()}
    if name == "closed":
        try:
            await asyncio.wait_for(b.closed.wait(), cmd.get("timeout", 20))
        except asyncio.TimeoutError:
            return {"ok": False}
        return {"ok": True, "code": b.code}
    if name == "close":
        await b.ws.close()
        await b.closed.wait()
        return {"ok": True}
    return {"ok": False, "error": "unknown command " + name}


async def main():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        reply = await command(json.loads(line))
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


asyncio.run(main())
