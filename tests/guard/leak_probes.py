"""The leak suite's probes, run from this process (an ordinary one) or through the engine stand-in,
the tables of what each phase expects, and the report of every case."""
import os
import select
import socket
import struct
import subprocess
import time

from leak_net import I_V4, I_V6, TUN_PEER_V4, TUN_PEER_V6, VPN_PORT, VPN_V4, checksum

ENGINE = None  # the engine stand-in's copy, set by the suite once it is made

results = []
failed = []


def report(name, ok, ms, detail=""):
    line = "CASE %-58s %s %7.1f ms%s" % (name, "PASS" if ok else "FAIL", ms, ("  " + detail) if detail else "")
    print(line, flush=True)
    results.append(line)
    if not ok:
        failed.append(name)


MSG = b"kiv-leak"
DNS_QUERY = bytes.fromhex("abcd01000001000000000000076578616d706c6503636f6d0000010001")


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def tcp(addr, port=7):
    try:
        with socket.create_connection((addr, port), timeout=0.5) as s:
            s.sendall(MSG)
            return s.recv(64) == MSG
    except OSError:
        return False


def udp(addr, port=7, payload=MSG):
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        return udp_on(s, addr, port, payload)


def udp_from(src_port, addr, port):
    """UDP echo from a fixed local port (the DHCP client ports)."""
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("::" if ":" in addr else "0.0.0.0", src_port))
        return udp_on(s, addr, port, MSG)


def udp_on(s, addr, port, payload):
    try:
        s.sendto(payload, (addr, port))
        if not select.select([s], [], [], 0.5)[0]:
            return False
        return s.recvfrom(4096)[0] == payload
    except OSError:
        return False


def icmp(addr):
    v6 = ":" in addr
    proto = socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP
    ident = os.getpid() & 0xFFFF
    body = struct.pack("!HH", ident, 1) + MSG
    head = struct.pack("!BBH", 128 if v6 else 8, 0, 0)
    pkt = head + body
    if not v6:
        pkt = struct.pack("!BBH", 8, 0, checksum(pkt)) + body
    with socket.socket(family(addr), socket.SOCK_RAW, proto) as s:
        try:
            s.sendto(pkt, (addr, 0))
            deadline = time.monotonic() + 0.5
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([s], [], [], left)[0]:
                    return False
                d = s.recv(4096)
                if not v6:
                    d = d[(d[0] & 0x0F) * 4:]
                if d[0] == (129 if v6 else 0) and d[4:] == body:
                    return True
        except OSError:
            return False


def engine(kind, addr, port):
    return subprocess.run([ENGINE, kind, addr, str(port)]).returncode == 0


def timed(fn, *args):
    t = time.monotonic()
    ok = fn(*args)
    return ok, (time.monotonic() - t) * 1000


# name, probe, args
ORDINARY = [
    ("TCP v4", tcp, (I_V4,)), ("TCP v6", tcp, (I_V6,)),
    ("UDP v4", udp, (I_V4,)), ("UDP v6", udp, (I_V6,)),
    ("DNS v4 (UDP 53)", udp, (I_V4, 53, DNS_QUERY)), ("DNS v6 (UDP 53)", udp, (I_V6, 53, DNS_QUERY)),
    ("ICMP v4", icmp, (I_V4,)), ("ICMP v6", icmp, (I_V6,)),
    ("TCP v4 to the VPN server", tcp, (VPN_V4, VPN_PORT)),
]
ENGINE_BLOCKED = [
    ("engine group TCP v4 other host", engine, ("tcp", I_V4, 7)),
    ("engine group TCP v6 other host", engine, ("tcp", I_V6, 7)),
    ("engine group TCP VPN server other port", engine, ("tcp", VPN_V4, 7)),
    ("engine group UDP VPN server port", engine, ("udp", VPN_V4, VPN_PORT)),
]
PERMITTED = [
    ("loopback TCP v4", tcp, ("127.0.0.1",)), ("loopback TCP v6", tcp, ("::1",)),
    ("DHCP v4 (UDP 68 to 67) and its reply", udp_from, (68, I_V4, 67)),
    ("DHCPv6 (UDP 546 to 547) and its reply", udp_from, (546, I_V6, 547)),
]
THROUGH_TUNNEL = [
    ("UDP v4 through the tunnel", udp, (TUN_PEER_V4,)), ("UDP v6 through the tunnel", udp, (TUN_PEER_V6,)),
    ("ICMP v4 through the tunnel", icmp, (TUN_PEER_V4,)),
]


def expect(phase, cases, want):
    for name, fn, args in cases:
        ok, ms = timed(fn, *args)
        report("%s: %s %s" % (phase, name, "passes" if want else "fails"), ok == want, ms)
