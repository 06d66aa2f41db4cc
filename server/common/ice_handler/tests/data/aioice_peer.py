# An aioice agent on 127.0.0.1 as the peer of the tests, driven by lines on stdin/stdout.
# argv: controlling (0/1), components, tie-breaker ("-" keeps aioice's), offer ("1": give
# our candidates to the other side, "0": give none).
# Out: "ufrag U", "pwd P", "cand COMPONENT FOUNDATION PRIORITY HOST PORT"..., "end".
# In: the other side's "ufrag", "pwd", "cand" lines and "end".
# Then: "connected CONTROLLING" and "pair COMPONENT LOCALPORT REMOTEPORT" per component,
# "recv COMPONENT HEX" per datagram until one per component arrived, "sent"; "close" ends.
import asyncio
import sys

import aioice
import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def read_line(loop):
    return (await loop.run_in_executor(None, sys.stdin.readline)).strip()


async def main():
    controlling = sys.argv[1] == "1"
    components = int(sys.argv[2])
    offer = sys.argv[4] == "1"
    conn = aioice.Connection(ice_controlling=controlling, components=components, use_ipv6=False)
    if sys.argv[3] != "-":
        conn._tie_breaker = int(sys.argv[3])
    await conn.gather_candidates()
    out("ufrag " + conn.local_username)
    out("pwd " + conn.local_password)
    if offer:
        for c in conn.local_candidates:
            out("cand %d %s %d %s %d" % (c.component, c.foundation, c.priority, c.host, c.port))
    out("end")
    loop = asyncio.get_running_loop()
    while True:
        words = (await read_line(loop)).split()
        if not words or words[0] == "end":
            break
        if words[0] == "ufrag":
            conn.remote_username = words[1]
        elif words[0] == "pwd":
            conn.remote_password = words[1]
        elif words[0] == "cand":
            await conn.add_remote_candidate(aioice.Candidate(
                foundation=words[2], component=int(words[1]), transport="udp", priority=int(words[3]),
                host=words[4], port=int(words[5]), type="host"))
    await conn.add_remote_candidate(None)
    await asyncio.wait_for(conn.connect(), 60)
    out("connected %d" % (1 if conn.ice_controlling else 0))
    for component, pair in sorted(conn._nominated.items()):
        out("pair %d %d %d" % (component, pair.local_candidate.port, pair.remote_candidate.port))
    seen = set()
    while len(seen) < components:
        data, component = await asyncio.wait_for(conn.recvfrom(), 60)
        seen.add(component)
        out("recv %d %s" % (component, data.hex()))
    await conn.sendto(b"peer-data-1", 1)
    out("sent")
    await read_line(loop)
    await conn.close()


asyncio.run(main())
