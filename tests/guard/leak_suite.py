#!/usr/bin/env python3
"""Leak suite: the guard's Linux kill switch (nftables) against real packets.

Usage: leak_suite.py <kiv-guard> <engine stand-in> <probe_server.py> <work dir>

Builds a "machine" network namespace joined by a veth pair to an "internet" namespace that runs
TCP and UDP echo servers (IPv4 and IPv6, DNS port included) and a VPN-server address. The guard,
the relay, the engine stand-in (set-group-ID, the engine's group) and the health proxy run in the
machine namespace, in a private mount namespace whose /run/kiv-guard and /var/lib are fresh
(the host's guard state and boot file stay untouched, and systemd is hidden: the service runs
detached). Prints one line per case with its result and timing. Root only: exits 77 otherwise.
"""
import ctypes
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
GUARD_SRC, ENGINE_SRC, PROBE_SERVER, WORK = sys.argv[1:5]
ENGINE_GID = 47311  # any group without members: only the set-group-ID engine runs under it
TOKEN = "leaksuite-token-0123456789abcdef-ABCDEF"
PROBE_HOST = "connectivitycheck.gstatic.com"

M_V4, I_V4, M_V6, I_V6 = "10.77.0.1", "10.77.0.2", "fd77::1", "fd77::2"
VPN_V4, VPN_PORT = "10.77.9.9", 8443
TUN_V4, TUN_PEER_V4, TUN_V6, TUN_PEER_V6 = "10.99.0.1", "10.99.0.2", "fd99::1", "fd99::2"
TUN_NAME, TUN_ALIAS = "kivleak0", "Kiv B2B"


def skip(why):
    print("SKIP: leak suite: " + why, flush=True)
    sys.exit(SKIP)


if os.geteuid() != 0:
    skip("needs root (network namespaces, nftables, a tun device)")
for tool in ("ip", "nft", "openssl"):
    if not shutil.which(tool):
        skip("needs the '%s' command" % tool)
if not os.path.exists("/dev/net/tun"):
    skip("needs /dev/net/tun")

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18

results = []
failed = []


def report(name, ok, ms, detail=""):
    line = "CASE %-58s %s %7.1f ms%s" % (name, "PASS" if ok else "FAIL", ms, ("  " + detail) if detail else "")
    print(line, flush=True)
    results.append(line)
    if not ok:
        failed.append(name)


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


# ---------------------------------------------------------------- probes (this process: ordinary)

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


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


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


# ---------------------------------------------------------------- guard helpers

def guard(*args, stdin=""):
    return subprocess.run([GUARD] + list(args), input=stdin, capture_output=True, text=True, env=GUARD_ENV, timeout=60)


def request(line):
    r = guard("--request", stdin=line + "\n")
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {"error": -1, "raw": r.stdout + r.stderr}


def ruleset():
    return sh("nft", "list", "ruleset").stdout


def numbers():
    r = sh("nft", "-j", "list", "table", "inet", "kivguard", check=False)
    if r.returncode != 0:
        return set()
    out = set()
    for item in json.loads(r.stdout)["nftables"]:
        c = item.get("rule", {}).get("comment", "")
        if c.startswith("kiv "):
            out.add(int(c.split()[1]))
    return out


def proc_parent(pid):
    """(parent pid, name) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    return int(stat[stat.rindex(")") + 2:].split()[1]), name


def wait_until(fn, ms):
    end = time.monotonic() + ms / 1000
    while time.monotonic() < end:
        if fn():
            return True
        time.sleep(0.005)
    return fn()


def service_pid():
    with open("/run/kiv-guard/service-status.json") as f:
        return json.load(f)["pid"]


# ---------------------------------------------------------------- setup

tag = str(os.getpid())
NS_M, NS_I = "kivleak-m-" + tag, "kivleak-i-" + tag
procs = []
suite_start = time.monotonic()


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


def cleanup():
    try:
        pid = service_pid()
        os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError, KeyError):
        pass
    for p in procs:
        try:
            p.kill()
            p.wait(5)
        except OSError:
            pass
    for ns in (NS_M, NS_I):
        sh("ip", "netns", "del", ns, check=False)


try:
    setup_namespaces()
except RuntimeError as e:
    sh("ip", "netns", "del", NS_M, check=False)
    sh("ip", "netns", "del", NS_I, check=False)
    skip("cannot build the namespaces: %s" % e)

try:
    private_mounts()
    setns(NS_I)
    start_servers((7, VPN_PORT), (7, 53, 67, 547, VPN_PORT))
    setns(NS_M)
    start_servers((7,), ())  # loopback
    probe = sh("nft", "add table inet kivleakprobe; delete table inet kivleakprobe", check=False)
    if probe.returncode != 0:
        cleanup()
        skip("nftables does not work in a network namespace here: " + probe.stderr.strip())

    shutil.rmtree(WORK, ignore_errors=True)
    bindir, pki, probedir = WORK + "/bin", WORK + "/pki", WORK + "/probe"
    for d in (bindir, pki, probedir):
        os.makedirs(d)
    GUARD = bindir + "/kiv-guard"
    ENGINE = bindir + "/sing-box"
    shutil.copy2(GUARD_SRC, GUARD)
    shutil.copy2(ENGINE_SRC, ENGINE)
    os.chown(ENGINE, 0, ENGINE_GID)
    os.chmod(ENGINE, 0o2755)
    make_pki(pki)
    with open(probedir + "/token", "w") as f:
        f.write(TOKEN)
    GUARD_ENV = {k: v for k, v in os.environ.items() if k != "KIV_GUARD_ROOT"}
    procs.append(subprocess.Popen([sys.executable, PROBE_SERVER, probedir, pki + "/leaf.crt", pki + "/leaf.key"],
                                  env=GUARD_ENV))
    if not wait_until(lambda: os.path.exists(probedir + "/ports"), 10000):
        raise RuntimeError("probe server did not start")
    with open(probedir + "/ports") as f:
        proxy_port, tls_port = map(int, f.read().split())
    GUARD_ENV["KIV_PROBE_CONNECT_TO"] = "%s:443:127.0.0.1:%d" % (PROBE_HOST, tls_port)
    GUARD_ENV["KIV_GUARD_PROBE_CA"] = pki + "/ca.crt"

    # The veth link and IPv6 neighbour discovery settle a moment after the namespaces are made
    # (longer on a loaded machine); the baseline starts once both families answer.
    wait_until(lambda: tcp(I_V4) and tcp(I_V6), 10000)
    # ---- baseline: everything reaches the internet before the guard
    expect("baseline", ORDINARY + PERMITTED, True)
    expect("baseline", [("engine group TCP v4 other host", engine, ("tcp", I_V4, 7))], True)

    # ---- kill switch on, not connected
    t = time.monotonic()
    r = guard("--install")
    report("install (detached, no systemd)", r.returncode == 0, (time.monotonic() - t) * 1000, r.stdout.strip())
    t = time.monotonic()
    st = request("enable")
    report("enable", st.get("error") == 0 and st.get("enforced") is True, (time.monotonic() - t) * 1000, json.dumps(st))
    expect("blocked", ORDINARY, False)
    expect("blocked", PERMITTED, True)
    expect("blocked", [("UDP v4 from port 68 to another port", udp_from, (68, I_V4, 7))], False)
    # An engine executable without the set-group-ID bit carries no group to key the permit on.
    plain = bindir + "/xray"
    shutil.copy2(ENGINE_SRC, plain)
    os.chmod(plain, 0o755)
    st = request("prepare\t%s\t%s\t%d\t%d\t%s" % (plain, VPN_V4, VPN_PORT, proxy_port, TOKEN))
    report("prepare refuses an engine that is not set-group-ID", st.get("error") == 5 and 1000 not in numbers(), 0,
           json.dumps(st))
    st = request("prepare\t%s\t%s\t%d\t%d\t%s" % (ENGINE, VPN_V4, VPN_PORT, proxy_port, TOKEN))
    report("prepare (server permit 1000)", st.get("error") == 0 and 1000 in numbers(), 0, json.dumps(st))
    ok, ms = timed(engine, "tcp", VPN_V4, VPN_PORT)
    report("blocked: engine group TCP to VPN server address+port passes", ok, ms)
    expect("blocked", ENGINE_BLOCKED, False)
    expect("blocked", [("ordinary TCP v4 to the VPN server", tcp, (VPN_V4, VPN_PORT))], False)

    # The boot file holds the persistent set only.
    with open("/var/lib/kiv-guard/boot.nft") as f:
        boot = f.read()
    report("boot file: persistent and boot-time filters, no dynamic ones",
           '"kiv 100 block persistent"' in boot and '"kiv 104 block boot-time"' in boot and "kiv 1000" not in boot,
           0)
    with open(WORK + "/boot.nft", "w") as f:
        f.write(boot)

    # ---- connected and forwarding
    tun = Tunnel()
    eng = subprocess.Popen([ENGINE, "run"])
    procs.append(eng)
    st = request("attach\t%d\t%s" % (eng.pid, TUN_ALIAS))
    report("attach", st.get("error") == 0, 0, json.dumps(st))
    t = time.monotonic()
    fwd = wait_until(lambda: {2000, 2001, 2002, 2003} <= numbers(), 10000)
    report("forwarding opens after the health probe", fwd, (time.monotonic() - t) * 1000)
    expect("forwarding", THROUGH_TUNNEL, True)
    expect("forwarding", ORDINARY, False)

    # ---- tunnel interface removed
    closed = tun.remove()
    gone = wait_until(lambda: not ({2000, 2001} & numbers()), 2000)
    ms = (time.monotonic() - closed) * 1000
    report("tunnel removed: forwarding closes within 200 ms", gone and ms <= 200, ms)
    st = request("status")
    report("tunnel removed: status blocked", st.get("blocked") is True, 0, json.dumps(st))

    tun = Tunnel()
    t = time.monotonic()
    fwd = wait_until(lambda: {2000, 2001} <= numbers(), 10000)
    report("tunnel back: forwarding reopens", fwd, (time.monotonic() - t) * 1000)
    expect("forwarding again", THROUGH_TUNNEL[:1], True)

    # ---- the guard killed
    pid = service_pid()
    t = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    dyn_gone = wait_until(lambda: not ({1000, 2000, 2001} & numbers()), 2000)
    report("SIGKILL: dynamic permits end with the guard, blocks stay",
           dyn_gone and set(range(100, 108)) <= numbers(), (time.monotonic() - t) * 1000, str(sorted(numbers())[:3]))
    expect("killed", ORDINARY, False)
    expect("killed", ENGINE_BLOCKED + [("engine group TCP VPN server port", engine, ("tcp", VPN_V4, VPN_PORT))], False)
    expect("killed", THROUGH_TUNNEL, False)
    tun.remove()
    t = time.monotonic()
    r = guard("--recover", stdin="y\n")
    report("--recover", r.returncode == 0 and "kivguard" not in ruleset(), (time.monotonic() - t) * 1000,
           r.stdout.strip())
    expect("recovered", ORDINARY, True)

    # ---- disable leaves nothing
    st = request("enable")
    ok = st.get("error") == 0 and not tcp(I_V4)
    report("enable again blocks", ok, 0, json.dumps(st))
    t = time.monotonic()
    st = request("disable")
    rs = ruleset()
    report("disable: nothing of ours left in the ruleset",
           st.get("error") == 0 and "kivguard" not in rs and "kiv " not in rs
           and not os.path.exists("/var/lib/kiv-guard/boot.nft"), (time.monotonic() - t) * 1000, json.dumps(st))
    expect("disabled", ORDINARY[:2], True)

    # ---- a boot: the boot unit loads the boot file before the service starts
    r = guard("--stop-for-update")
    report("service stopped for the boot", r.returncode == 0, 0, r.stdout.strip())
    t = time.monotonic()
    r = sh("nft", "-f", WORK + "/boot.nft", check=False)
    ok = r.returncode == 0 and set(range(100, 136)) == numbers() and not tcp(I_V4) and not udp(I_V6)
    report("boot file loaded: the persistent set blocks again", ok, (time.monotonic() - t) * 1000, r.stderr.strip())
    r = guard("--install")
    st = request("status")
    report("boot file loaded: the starting service finds it enforced", r.returncode == 0 and st.get("enforced") is True,
           0, json.dumps(st))

    # ---- an altered table: the check tells, enable makes it anew
    out_jumps = [i["rule"] for i in json.loads(sh("nft", "-j", "-a", "list", "chain", "inet", "kivguard",
                                                     "output").stdout)["nftables"] if "rule" in i]
    sh("nft", "delete", "rule", "inet", "kivguard", "output", "handle", str(out_jumps[-1]["handle"]))
    leaks = tcp(I_V4)
    st = request("status")
    st2 = request("enable")
    report("jump to the blocks deleted: not enforced (13) until enable rebuilds",
           leaks and st.get("enforced") is False and st.get("error") == 13 and st2.get("enforced") is True
           and not tcp(I_V4), 0, json.dumps(st) + " " + json.dumps(st2))

    # ---- the guard and its reaper killed together: the next service clears their leftovers
    prepare = "prepare\t%s\t%s\t%d\t%d\t%s" % (ENGINE, VPN_V4, VPN_PORT, proxy_port, TOKEN)
    st = request(prepare)
    spid = service_pid()
    reapers = [int(p) for p in os.listdir("/proc") if p.isdigit() and proc_parent(int(p)) == (spid, "kiv-guard-reap")]
    for p in reapers + [spid]:
        os.kill(p, signal.SIGKILL)
    time.sleep(0.2)
    stale = 1000 in numbers()
    t = time.monotonic()
    r = guard("--install")
    st2 = request(prepare)
    report("guard and reaper killed: next service replaces the stale permit",
           st.get("error") == 0 and len(reapers) == 1 and stale and r.returncode == 0 and st2.get("error") == 0
           and 1000 in numbers(), (time.monotonic() - t) * 1000, json.dumps(st2))

    st = request("disable")
    report("boot file loaded: disable removes it", st.get("error") == 0 and "kivguard" not in ruleset(), 0)
    r = guard("--uninstall")
    report("uninstall", r.returncode == 0, 0, r.stdout.strip())
except Exception as e:  # a broken step is a failure, with its reason
    report("suite step", False, 0, "%s: %s" % (type(e).__name__, e))
finally:
    cleanup()

print("leak suite: %d cases, %d failed, %.1f s" % (len(results), len(failed), time.monotonic() - suite_start),
      flush=True)
sys.exit(1 if failed else 0)
