#!/usr/bin/env python3
"""The NAT lab's capture of what crosses a wire: every UDP payload an interface sends or receives.

  lab-sniff.py capture IFACE FILE   run inside the namespace (ip netns exec) until SIGTERM;
                                    writes each IPv4 UDP payload seen on IFACE, either way, to
                                    FILE as a 4-byte big-endian length and the bytes; FILE exists
                                    (empty) once the socket is bound, so nothing sent after that
                                    is missed
  lab-sniff.py count TEXT IDS FILE...
                                    prints "DATAGRAMS SEALED MATCHES": the datagrams in the files,
                                    how many are sealed chat of one of the user ids IDS (comma-
                                    separated: the id, then a zero byte) and how many contain
                                    TEXT (UTF-8) anywhere in their bytes

The lab has no tcpdump; a raw packet socket sees the same frames.
"""
import signal
import socket
import struct
import sys

# Every protocol, outgoing frames included (linux/if_ether.h).
ETH_P_ALL = 0x0003
ETH_HEADER = 14
ETH_P_IP = 0x0800
IPPROTO_UDP = 17
UDP_HEADER = 8
# Larger than any frame of the lab's veths (MTU 1500) and than the client's largest datagram
# (8,192 bytes, fragmented on the wire; each fragment is seen alone, its first with the header).
FRAME_BUFFER = 65536


def udp_payload(frame):
    """The UDP payload of an Ethernet frame holding an IPv4 UDP datagram, or None."""
    if len(frame) < ETH_HEADER + 20 or struct.unpack_from("!H", frame, 12)[0] != ETH_P_IP:
        return None
    ip = frame[ETH_HEADER:]
    header = (ip[0] & 0x0F) * 4
    total = struct.unpack_from("!H", ip, 2)[0]
    if ip[9] != IPPROTO_UDP or len(ip) < header + UDP_HEADER:
        return None
    # A later fragment carries no UDP header: its bytes are payload all the same.
    if struct.unpack_from("!H", ip, 6)[0] & 0x1FFF:
        return bytes(ip[header:total])
    return bytes(ip[header + UDP_HEADER:total])


def capture(iface, path):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((iface, 0))
    sock.settimeout(0.2)
    with open(path, "wb", buffering=0) as out:
        while not stop:
            try:
                frame = sock.recv(FRAME_BUFFER)
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            payload = udp_payload(frame)
            if payload is not None:
                out.write(struct.pack("!I", len(payload)) + payload)


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 4 <= len(data):
        size = struct.unpack_from("!I", data, at)[0]
        yield data[at + 4:at + 4 + size]
        at += 4 + size


def count(text, ids, paths):
    needle = text.encode()
    heads = tuple(i.encode() + b"\x00" for i in ids.split(","))
    total = sealed = matches = 0
    for path in paths:
        for payload in records(path):
            total += 1
            sealed += payload.startswith(heads)
            matches += needle in payload
    print(total, sealed, matches)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "capture":
        capture(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 5 and sys.argv[1] == "count":
        count(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
