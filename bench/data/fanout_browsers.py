"""Browsers for the fan-out benchmark through nginx: one process holding many
python3-websockets clients of one call, each logged in with its own token.

argv[1] is a JSON job: url, addresses (local source addresses, shared out in
turn), count, key (the conference server's private key), issuer,
fingerprint, call, participants (a file to write the participant GUIDs to).
Prints "ready <opened>" once every login is sent, then on the n-th line
"report" on standard input prints the CLOCK_MONOTONIC time (ns) each browser
got its n-th text, as a JSON list (null for none), waiting up to 30 s for them.
"""
import asyncio
import json
import sys
import time
import uuid

import jwt
import websockets

# Logins a single address has on the way at once; the gateway keeps at most
# 16 WebSockets per address waiting for theirs.
IN_FLIGHT_PER_ADDRESS = 8


async def main():
    job = json.loads(sys.argv[1])
    key = open(job["key"]).read()
    participants = [str(uuid.uuid4()) for _ in range(job["count"])]
    with open(job["participants"], "w") as out:
        out.write("\n".join(participants) + "\n")
    tokens = [jwt.encode({"sub": "bench", "iss": job["issuer"], "fingerprint": job["fingerprint"],
                          "exp": int(time.time()) + 3600, "callGuid": job["call"], "participantGuid": p},
                         key, algorithm="RS256") for p in participants]
    received = [[] for _ in range(job["count"])]
    sockets = []
    addresses = job["addresses"]
    gates = {a: asyncio.Semaphore(IN_FLIGHT_PER_ADDRESS) for a in addresses}

    async def texts(i, ws):
        try:
            while True:
                await ws.recv()
                received[i].append(time.monotonic_ns())
        except websockets.ConnectionClosed:
            pass

    async def browser(i):
        address = addresses[i % len(addresses)]
        async with gates[address]:
            try:
                ws = await websockets.connect(job["url"], local_addr=(address, 0), ping_interval=None,
                                              max_size=None, open_timeout=60)
            except Exception:  # noqa: BLE001 - counted as not opened
                return
            await ws.send(json.dumps({"requestId": i + 1, "path": "/api/call/authentication",
                                      "data": {"jwt": tokens[i]}}))
            sockets.append(ws)
            # Leaves the place once the gateway has had time to take the login.
            await asyncio.sleep(0.05)
        asyncio.ensure_future(texts(i, ws))

    await asyncio.gather(*(browser(i) for i in range(job["count"])))
    sys.stdout.write("ready %d\n" % len(sockets))
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    reports = 0
    while (await loop.run_in_executor(None, sys.stdin.readline)).strip() == "report":
        reports += 1
        end = time.monotonic() + 30
        while time.monotonic() < end and sum(1 for t in received if len(t) >= reports) < len(sockets):
            await asyncio.sleep(0.01)
        sys.stdout.write(json.dumps([t[reports - 1] if len(t) >= reports else None for t in received]) + "\n")
        sys.stdout.flush()


asyncio.run(main())
