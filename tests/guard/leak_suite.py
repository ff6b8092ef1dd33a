#!/usr/bin/env python3
"""Leak suite: the guard's Linux kill switch (nftables) against real packets.

Usage: leak_suite.py <kiv-guard> <engine stand-in> <probe_server.py> <work dir>

Builds a "machine" network namespace joined by a veth pair to an "internet" namespace that runs
TCP and UDP echo servers (IPv4 and IPv6, DNS port included) and a VPN-server address. The guard,
the relay, the engine stand-in (set-group-ID, the engine's group) and the health proxy run in the
machine namespace, in a private mount namespace whose /run/kiv-guard and /var/lib are fresh
(the host's guard state and boot file stay untouched, and systemd is hidden: the service runs
detached). Prints one line per case with its result and timing. Root only: exits 77 otherwise.
The network is built by leak_net, the probes and their tables are in leak_probes; this file is
the sequence of phases.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
GUARD_SRC, ENGINE_SRC, PROBE_SERVER, WORK = sys.argv[1:5]
ENGINE_GID = 47311  # any group without members: only the set-group-ID engine runs under it
TOKEN = "leaksuite-token-0123456789abcdef-ABCDEF"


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

sys.dont_write_bytecode = True  # the modules beside this file stay as they are
import leak_probes  # noqa: E402
from leak_net import (  # noqa: E402
    I_V4, I_V6, NS_I, NS_M, PROBE_HOST, TUN_ALIAS, VPN_PORT, VPN_V4, Tunnel, make_pki, private_mounts,
    setns, setup_namespaces, sh, start_servers)
from leak_probes import (  # noqa: E402
    ENGINE_BLOCKED, ORDINARY, PERMITTED, THROUGH_TUNNEL, engine, expect, report, tcp, timed, udp, udp_from)

procs = []
suite_start = time.monotonic()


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
    ENGINE = leak_probes.ENGINE = bindir + "/sing-box"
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

print("leak suite: %d cases, %d failed, %.1f s" % (len(leak_probes.results), len(leak_probes.failed),
                                                  time.monotonic() - suite_start), flush=True)
sys.exit(1 if leak_probes.failed else 0)
