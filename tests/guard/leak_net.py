"""The leak suite's network: a "machine" namespace joined by a veth pair to an "internet" namespace
with echo servers, a private mount namespace for the guard's state, the certificates of the
health probe's server, and a tunnel device whose far end reflects what it is sent."""
import ctypes
import fcntl
import os
import select
import socket
import struct
import subprocess
import threading
import time

PROBE_HOST = "connectivitycheck.gstatic.com"

M_V4, I_V4, M_V6, I_V6 = "10.77.0.1", "10.77.0.2", "fd77::1", "fd77::2"
VPN_V4, VPN_PORT = "10.77.9.9", 8443
TUN_V4, TUN_PEER_V4, TUN_V6, TUN_PEER_V6 = "10.99.0.1", "10.99.0.2", "fd99::1", "fd99::2"
TUN_NAME, TUN_ALIAS = "kivleak0", "Kiv B2B"

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18

tag = str(os.getpid())
NS_M, NS_I = "kivleak-m-" + tag, "kivleak-i-" + tag


def sh(*args, check=True, **kw):
    r = subprocess.run(list(args), capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r


def setns(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
    finally:
        os.close(fd)


def mount(src, target, fstype, flags, data=None):
    if libc.mount(src.encode() if src else None, target.encode(), fstype.encode() if fstype else None, flags,
                  data.encode() if data else None) != 0:
        raise OSError(ctypes.get_errno(), "mount " + target)


# ---------------------------------------------------------------- servers in the internet ns

def serve_tcp(sock):
    def one(c):
        with c:
            try:
                while True:
                    d = c.recv(4096)
                    if not d:
                        return
                    c.sendall(d)
            except OSError:
                pass
    while True:
        c, _ = sock.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def serve_udp(sock):
    while True:
        d, peer = sock.recvfrom(4096)
        try:
            sock.sendto(d, peer)
        except OSError:
            pass


def start_servers(tcp_ports, udp_ports):
    for port in tcp_ports:
        t = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        t.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind(("::", port))
        t.listen(64)
        threading.Thread(target=serve_tcp, args=(t,), daemon=True).start()
    for port in udp_ports:
        u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        u.bind(("::", port))
        threading.Thread(target=serve_udp, args=(u,), daemon=True).start()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


# ---------------------------------------------------------------- the tunnel (a reflector)

class Tunnel:
    """A tun device whose far end answers UDP and ICMP echo by sending each packet back."""

    def __init__(self):
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, 0x400454CA, struct.pack("16sH", TUN_NAME.encode(), 0x0001 | 0x1000))  # TUN, NO_PI
        sh("ip", "link", "set", TUN_NAME, "alias", TUN_ALIAS)
        sh("ip", "addr", "add", TUN_V4 + "/24", "dev", TUN_NAME)
        sh("ip", "addr", "add", TUN_V6 + "/64", "dev", TUN_NAME, "nodad")
        sh("ip", "link", "set", TUN_NAME, "up")
        self.stop = False
        self.closed_at = None
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop:
            if not select.select([self.fd], [], [], 0.02)[0]:
                continue
            p = bytearray(os.read(self.fd, 65536))
            if p and p[0] >> 4 == 4:
                ihl = (p[0] & 0x0F) * 4
                p[12:16], p[16:20] = p[16:20], p[12:16]
                if p[9] == 17:
                    p[ihl:ihl + 2], p[ihl + 2:ihl + 4] = p[ihl + 2:ihl + 4], p[ihl:ihl + 2]
                elif p[9] == 1 and p[ihl] == 8:
                    p[ihl] = 0
                    p[ihl + 2:ihl + 4] = b"\0\0"
                    p[ihl + 2:ihl + 4] = struct.pack("!H", checksum(bytes(p[ihl:])))
                else:
                    continue
            elif p and p[0] >> 4 == 6 and p[6] == 17:
                p[8:24], p[24:40] = p[24:40], p[8:24]
                p[40:42], p[42:44] = p[42:44], p[40:42]
            else:
                continue
            os.write(self.fd, bytes(p))
        self.closed_at = time.monotonic()
        os.close(self.fd)  # the device goes with its last file, as when an engine exits

    def remove(self):
        self.stop = True
        self.thread.join()
        return self.closed_at


def setup_namespaces():
    sh("ip", "netns", "add", NS_M)
    sh("ip", "netns", "add", NS_I)
    sh("ip", "link", "add", "kvm" + tag[-5:], "netns", NS_M, "type", "veth", "peer", "name", "kvi" + tag[-5:],
       "netns", NS_I)
    m, i = "kvm" + tag[-5:], "kvi" + tag[-5:]
    for ns, dev, v4, v6 in ((NS_M, m, M_V4, M_V6), (NS_I, i, I_V4, I_V6)):
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", v4 + "/24", "dev", dev)
        sh("ip", "-n", ns, "addr", "add", v6 + "/64", "dev", dev, "nodad")
        sh("ip", "-n", ns, "link", "set", dev, "up")
    sh("ip", "-n", NS_I, "addr", "add", VPN_V4 + "/32", "dev", "lo")
    sh("ip", "-n", NS_M, "route", "add", "default", "via", I_V4)
    sh("ip", "-n", NS_M, "-6", "route", "add", "default", "via", I_V6)


def private_mounts():
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    os.makedirs("/run/kiv-guard", mode=0o700, exist_ok=True)
    mount("tmpfs", "/run/kiv-guard", "tmpfs", 0, "mode=0700")
    mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755")
    if os.path.isdir("/run/systemd"):
        mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755")


def make_pki(d):
    cmds = [
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KivLeakCA -keyout ca.key -out ca.crt",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=%s -keyout leaf.key -out leaf.csr" % PROBE_HOST,
        "printf 'subjectAltName=DNS:%s\\n' > ext" % PROBE_HOST,
        "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out leaf.crt",
    ]
    for c in cmds:
        sh("sh", "-c", c + " >/dev/null 2>&1", cwd=d)
