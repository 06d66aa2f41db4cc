#!/usr/bin/python3
"""Loopback relay: accepts one client, connects to the target and sends the
56-byte traversal header (local, foreign) before relaying bytes both ways.

usage: traversal_relay.py LISTEN_PORT TARGET_HOST TARGET_PORT LOCAL_IP LOCAL_PORT FOREIGN_IP FOREIGN_PORT
"""
import ipaddress
import select
import socket
import struct
import sys


def half(ip, port):
    addr = ipaddress.ip_address(ip)
    if addr.version == 4:
        raw = struct.pack("<H", socket.AF_INET) + struct.pack("!H", port) + addr.packed
    else:
        raw = (struct.pack("<H", socket.AF_INET6) + struct.pack("!H", port) + b"\0\0\0\0" + addr.packed
               + b"\0\0\0\0")
    return raw.ljust(28, b"\0")


def main():
    listen_port, target_host, target_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    header = half(sys.argv[4], int(sys.argv[5])) + half(sys.argv[6], int(sys.argv[7]))
    assert len(header) == 56
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(1)
    client, _ = server.accept()
    upstream = socket.create_connection((target_host, target_port))
    upstream.sendall(header)
    peers = {client: upstream, upstream: client}
    while True:
        readable, _, _ = select.select(list(peers), [], [], 10)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            peers[s].sendall(data)


if __name__ == "__main__":
    main()
