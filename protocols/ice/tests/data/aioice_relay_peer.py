# An aioice agent that uses only its TURN relay, as the peer of the TURN tests.
# argv: TURN host, TURN port, user, password.
# Out: "ufrag U", "pwd P", "cand FOUNDATION PRIORITY HOST PORT" per relayed candidate, "end".
# In: the other side's "ufrag", "pwd", "cand FOUNDATION PRIORITY HOST PORT" lines and "end".
# Then "connected" and "pair LOCALHOST LOCALPORT REMOTEHOST REMOTEPORT"; any line ends it.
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
    conn = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False,
                             turn_server=(sys.argv[1], int(sys.argv[2])), turn_username=sys.argv[3],
                             turn_password=sys.argv[4], transport_policy=aioice.TransportPolicy.RELAY)
    await conn.gather_candidates()
    out("ufrag " + conn.local_username)
    out("pwd " + conn.local_password)
    for c in conn.local_candidates:
        out("cand %s %d %s %d" % (c.foundation, c.priority, c.host, c.port))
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
                foundation=words[1], component=1, transport="udp", priority=int(words[2]),
                host=words[3], port=int(words[4]), type="relay"))
    await conn.add_remote_candidate(None)
    await asyncio.wait_for(conn.connect(), 60)
    out("connected")
    pair = conn._nominated[1]
    out("pair %s %d %s %d" % (pair.local_candidate.host, pair.local_candidate.port,
                              pair.remote_candidate.host, pair.remote_candidate.port))
    await read_line(loop)
    await conn.close()


asyncio.run(main())
