#!/usr/bin/python3
"""A stand-in NAT proxy for tests, on loopback only.

Each client connection starts with a connect request: 0x04 0x04, four
address bytes and a big-endian port (IPv4), or 0x06 0x10, sixteen address
bytes and the port (IPv6). In "accept" mode the proxy connects onward, answers
0x00, the address family (4 or 6), the source address and port of its onward
connection, and then relays bytes both ways. In "refuse" mode it answers 0x01
and closes. Every request's bytes are appended to the log file as hex, one
line per connection.

usage: nat_proxy_standin.py PORT MODE LOGFILE
"""
import asyncio
import ipaddress
import socket
import struct
import sys


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def handle(reader, writer, mode, log):
    try:
        code = await reader.readexactly(1)
    except asyncio.IncompleteReadError:
        writer.close()
        return
    if code[0] not in (4, 6):
        writer.close()
        return
    length = (await reader.readexactly(1))[0]
    if length not in (4, 16):
        writer.close()
        return
    address = await reader.readexactly(length)
    port_bytes = await reader.readexactly(2)
    request = code + bytes([length]) + address + port_bytes
    with open(log, "a") as out:
        out.write(request.hex() + "\n")
    if mode != "accept":
        writer.write(b"\x01")
        await writer.drain()
        writer.close()
        return
    host = str(ipaddress.ip_address(address))
    (port,) = struct.unpack(">H", port_bytes)
    if not ipaddress.ip_address(host).is_loopback:
        writer.write(b"\x02")
        writer.close()
        return
    try:
        onward_reader, onward_writer = await asyncio.open_connection(host, port)
    except OSError:
        writer.write(b"\x03")
        writer.close()
        return
    source = onward_writer.get_extra_info("sockname")
    source_ip = ipaddress.ip_address(source[0])
    family = 4 if source_ip.version == 4 else 6
    writer.write(bytes([0, family]) + source_ip.packed + struct.pack(">H", source[1]))
    await writer.drain()
    await asyncio.gather(relay(reader, onward_writer), relay(onward_reader, writer))


async def main():
    port, mode, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = await asyncio.start_server(lambda r, w: handle(r, w, mode, log), "127.0.0.1", port,
                                        family=socket.AF_INET, reuse_address=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
