"""Where Xray sends a lookup and a connection (app/router, app/dns), for `kiv-trace`."""

import ipaddress
import re

from xray_build import _is_ip
from xray_json import _fold
from xray_schema import tun_struct


# ---------------------------------------------------------------------------------------------
# Traffic path (app/router/router.go pickRouteInternal, condition.go; app/dns nameserver choice).

def _domain_hit(entries, host, geo):
    h = host.lower()
    for e in entries:
        if e[0] == "geosite":
            if _domain_hit(geo.site.get((e[1], e[2]), []), h, geo):
                return True
            continue
        kind, value = e[0], e[1].lower()
        if kind == "full" and h == value:
            return True
        if kind == "domain" and (h == value or h.endswith("." + value)):
            return True
        if kind == "plain" and value in h:
            return True
        if kind == "regex" and re.search(e[1], h):
            return True
    return False


def _ip_hit(entries, ips, geo):
    for ip in ips:
        addr = ipaddress.ip_address(ip)
        for e in entries:
            if e[0] == "cidr":
                hit = addr.version == e[1].version and addr in e[1]
            else:
                nets = [ipaddress.ip_network(n, strict=False) for n in geo.ip.get((e[1], e[2]), [])]
                hit = any(addr.version == n.version and addr in n for n in nets) != e[3]
            if hit:
                return True
    return False


def _port_hit(ranges, port):
    return any(a <= port <= b for a, b in ranges)


def _rule_hit(rule, ctx, geo):
    raw = rule["raw"]
    if "domain" in rule and not (ctx["domain"] and _domain_hit(rule["domain"], ctx["domain"], geo)):
        return False
    if "ip" in rule and not _ip_hit(rule["ip"], ctx["ips"], geo):
        return False
    if raw.get("port") is not None and not _port_hit(raw["port"], ctx["port"]):
        return False
    if raw.get("network") is not None and ctx["network"] not in [n.strip().lower() for n in raw["network"]]:
        return False
    if raw.get("inboundTag") is not None and ctx["inbound"] not in raw["inboundTag"]:
        return False
    if raw.get("protocol") is not None and (ctx["protocol"] or "") not in raw["protocol"]:
        return False
    for key in ("sourceIP", "localIP"):
        if key in rule:
            return False  # not modelled: no match
    if raw.get("user") is not None or raw.get("sourcePort") is not None or raw.get("process") is not None:
        return False
    return True


def pick_route(model, ctx):
    geo = model["geo"]
    for rule in model["rules"]:
        if _rule_hit(rule, ctx, geo):
            return rule
    if model["domainStrategy"] == "ipifnonmatch" and ctx["domain"] and not ctx["ips"] and ctx.get("resolved"):
        ctx = dict(ctx, ips=ctx["resolved"])
        for rule in model["rules"]:
            if _rule_hit(rule, ctx, geo):
                return rule
    return None


def _target(model, rule):
    if rule is None:
        ob = model["outbounds"][0] if model["outbounds"] else None
    elif rule.get("outbound"):
        ob = next((o for o in model["outbounds"] if o["tag"] == rule["outbound"]), None)
    else:
        sel = model["balancers"][rule["balancer"]].get("selector") or []
        ob = next((o for o in model["outbounds"] if any(o["tag"].startswith(p) for p in sel)), None)
    return ob


def route_report(model, ctx):
    rule = pick_route(model, ctx)
    ob = _target(model, rule)
    return {"rule": rule["index"] if rule else None, "outbound": ob["tag"] if ob else None,
            "protocol": ob["protocol"] if ob else None}


def _server_endpoint(address, port):
    m = re.match(r"^([a-z+]+)://([^/]+)", address)
    scheme, host = (m.group(1), m.group(2)) if m else ("udp", address)
    default = {"https": 443, "https+local": 443, "h2c": 80, "quic+local": 853, "tcp": 53, "tcp+local": 53}
    if ":" in host and not host.startswith("["):
        if host.count(":") == 1:
            host, _, p = host.partition(":")
            port = int(p) if p.isdigit() else port
    host = host.strip("[]")
    return scheme, host, port or default.get(scheme, 53)


def trace(model, domain, ip, port, network, protocol, dns_ip=None):
    tun = next((i for i in model["inbounds"] if i["protocol"] == "tun"), None)
    inbound = tun or (model["inbounds"][0] if model["inbounds"] else {"tag": "", "sniffing": {}})
    sn = inbound["sniffing"]
    settings = inbound.get("settings") or {}
    dns_ip = dns_ip or (settings.get("dns") or ["1.1.1.1"])[0]
    report = {"inbound": inbound["tag"]}
    if tun is not None:
        known = set(tun_struct(model["version"])[2])
        folded = {_fold(k) for k in known}
        report["tun"] = {"name": settings.get("name") or "xray0",
                         "mtu": settings.get("mtu") or settings.get("MTU") or 1500,
                         "ignored_members": sorted(k for k in tun["raw_settings"] if _fold(k) not in folded)}

    # The application's lookup: a UDP packet to port 53 entering through the inbound; no domain sniffed.
    ctx = {"inbound": inbound["tag"], "domain": "", "ips": [dns_ip], "port": 53, "network": "udp",
           "protocol": None}
    q = route_report(model, ctx)
    q.update(server=None, server_outbound=None, plaintext_outside=q["protocol"] == "freedom")
    if q["protocol"] == "dns" and model["dns"] and model["dns"]["servers"]:
        servers = model["dns"]["servers"]
        srv = next((s for s in servers if s["domains"] and _domain_hit(s["domains"], domain, model["geo"])),
                   servers[0])
        q["server"] = srv["address"]
        scheme, host, sport = _server_endpoint(srv["address"], srv["port"])
        if srv["address"] in ("localhost", "fakedns"):
            q["plaintext_outside"] = srv["address"] == "localhost"
        elif scheme.endswith("+local"):
            q["server_outbound"], q["plaintext_outside"] = None, scheme == "tcp+local"
        else:
            sctx = {"inbound": srv["tag"] or model["dns"]["tag"], "domain": "" if _is_ip(host) else host,
                    "ips": [host] if _is_ip(host) else [], "port": sport,
                    "network": "tcp" if scheme in ("tcp", "https", "h2c") else "udp", "protocol": None}
            leg = route_report(model, sctx)
            q["server_outbound"] = leg["outbound"]
            q["plaintext_outside"] = leg["protocol"] == "freedom" and scheme in ("udp", "tcp")
    report["dns"] = q

    # The connection to ip:port; a domain exists only when the sniffer sees the protocol.
    sniffable = protocol in ("tls", "http") and network == "tcp" or protocol == "quic" and network == "udp"
    sniffed = bool(sn.get("enabled") and not sn.get("metadataOnly") and sniffable)
    visible = sniffed and protocol in sn.get("destOverride", [])
    ctx = {"inbound": inbound["tag"], "domain": domain if visible else "", "port": port, "network": network,
           "protocol": protocol if sniffed else None, "resolved": [ip],
           "ips": [ip] if (not visible or sn.get("routeOnly") or model["domainStrategy"] == "ipondemand") else []}
    r = route_report(model, ctx)
    r["sniffed"] = visible
    report["route"] = r
    return report
