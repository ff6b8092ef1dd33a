"""What `sing-box check` refuses: the strict decode with its deprecation reports, the references
between tags, and the local rule-set files the router reads while it is built."""

import os
import sys
import urllib.parse

import standin_common as sc
from standin_proxy import split_host_port
import singbox_schema as schema
from singbox_json import DecodeError, Fatal
import singbox_version as claim
import engine_data


KNOWN_OUTBOUNDS = {"direct", "block", "dns", "selector", "urltest", "socks", "http", "shadowsocks", "vmess",
                   "trojan", "wireguard", "hysteria", "vless", "shadowtls", "tuic", "hysteria2", "tor", "ssh",
                   "anytls"}
KNOWN_INBOUNDS = {"tun", "http", "mixed", "socks", "direct", "redirect", "tproxy", "shadowsocks", "vmess",
                  "trojan", "naive", "hysteria", "shadowtls", "tuic", "hysteria2", "vless", "anytls"}


def fatal(message):
    sys.stderr.write("FATAL[0000] " + message + "\n")
    sys.stderr.flush()
    sc.exit_now(1)


# ---------------------------------------------------------------------------------------------
# Configuration checks (what `sing-box check` refuses).

def _tagged(items, what):
    tags = {}
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise sc.ConfigError("decode config: %s[%d]: expected object" % (what, i))
        tag = item.get("tag")
        if tag is None or tag == "":
            continue
        if not isinstance(tag, str):
            raise sc.ConfigError("decode config: %s[%d].tag: expected string" % (what, i))
        if tag in tags:
            raise sc.ConfigError("create service: initialize %s[%d]: duplicate tag: %s" % (what, i, tag))
        tags[tag] = item
    return tags


def _list_member(obj, key, where):
    value = obj.get(key)
    if value is None:
        return []
    if not isinstance(value, list):
        raise sc.ConfigError("decode config: %s.%s: expected array" % (where, key))
    return value


def _walk_rules(rules):
    """Yields (index path text, rule) for every rule including logical sub-rules."""
    for i, rule in enumerate(rules):
        yield str(i), rule
        if isinstance(rule, dict) and rule.get("type") == "logical":
            for j, sub in _walk_rules(sc.as_list(rule.get("rules"))):
                yield "%d.%s" % (i, j), sub


def decode(config, path, env, warn):
    """Strict decoding as `readConfigAt` does; deprecation reports end the process as in the engine."""
    try:
        options, ctx = schema.decode(config, claim.MINOR, env, warn)
    except DecodeError as e:
        fatal("decode config at %s: %s" % (path, e))
    except Fatal as e:
        _fatal_lines(e.lines)
    return ctx


def create_reports(config, ctx):
    try:
        schema.create_reports(config, ctx)
    except Fatal as e:
        _fatal_lines(e.lines)


def _fatal_lines(lines):
    sys.stderr.write("".join(line + "\n" for line in lines))
    sys.stderr.flush()
    sc.exit_now(1)


def warn_line(text):
    sys.stderr.write("WARN[0000] " + text + "\n")
    sys.stderr.flush()


def validate(config, env):
    if not isinstance(config, dict):
        raise sc.ConfigError("decode config: expected object")
    inbounds = _list_member(config, "inbounds", "")
    outbounds = _list_member(config, "outbounds", "")
    _tagged(inbounds, "inbound")
    for i, inbound in enumerate(inbounds):
        t = inbound.get("type")
        if t not in KNOWN_INBOUNDS:
            raise sc.ConfigError("decode config: inbounds[%d].type: unknown inbound type: %s" % (i, t))
        if t in ("http", "mixed", "socks"):
            port = inbound.get("listen_port")
            if port is not None and (not isinstance(port, int) or isinstance(port, bool) or not 0 <= port < 65536):
                raise sc.ConfigError("decode config: inbounds[%d].listen_port: invalid port" % i)
    out_tags = _tagged(outbounds, "outbound")
    for i, outbound in enumerate(outbounds):
        t = outbound.get("type")
        if t not in KNOWN_OUTBOUNDS:
            raise sc.ConfigError("decode config: outbounds[%d].type: unknown outbound type: %s" % (i, t))
    for i, outbound in enumerate(outbounds):
        tag = outbound.get("tag") or str(i)
        detour = outbound.get("detour")
        if detour:
            if detour not in out_tags:
                raise sc.ConfigError("create service: initialize outbound[%d]: detour outbound not found: %s"
                                     % (i, detour))
            if detour == outbound.get("tag"):
                raise sc.ConfigError("create service: initialize outbound[%d]: detour to itself" % i)
        if outbound.get("type") in ("selector", "urltest"):
            members = _list_member(outbound, "outbounds", "outbounds[%d]" % i)
            if not members:
                raise sc.ConfigError("create service: initialize outbound[%d]: missing tags" % i)
            for m in members:
                if m not in out_tags:
                    raise sc.ConfigError("create service: initialize outbound[%d]: outbound/%s[%s]: "
                                         "outbound not found: %s" % (i, outbound["type"], tag, m))
            default = outbound.get("default")
            if outbound.get("type") == "selector" and default and default not in members:
                raise sc.ConfigError("create service: initialize outbound[%d]: outbound/selector[%s]: "
                                     "default outbound not found: %s" % (i, tag, default))
    for i, inbound in enumerate(inbounds):
        detour = inbound.get("detour")
        if detour and detour not in {x.get("tag") for x in inbounds}:
            raise sc.ConfigError("create service: initialize inbound[%d]: detour inbound not found: %s" % (i, detour))

    route = config.get("route")
    if route is None:
        route = {}
    if not isinstance(route, dict):
        raise sc.ConfigError("decode config: route: expected object")
    rule_sets = _list_member(route, "rule_set", "route")
    rs_tags = _tagged(rule_sets, "rule-set")
    for i, rs in enumerate(rule_sets):
        kind = rs.get("type")
        if not rs.get("tag"):
            raise sc.ConfigError("create service: initialize rule-set[%d]: missing tag" % i)
        if kind == "local" and not rs.get("path"):
            raise sc.ConfigError("create service: initialize rule-set[%d]: missing path" % i)
        if kind == "remote" and not rs.get("url"):
            raise sc.ConfigError("create service: initialize rule-set[%d]: missing url" % i)
        if kind not in ("local", "remote", "inline"):
            raise sc.ConfigError("decode config: route.rule_set[%d].type: unknown rule-set type: %s" % (i, kind))
        detour = rs.get("download_detour")
        if detour and detour not in out_tags:
            raise sc.ConfigError("create service: initialize rule-set[%d]: download detour not found: %s"
                                 % (i, detour))
    final = route.get("final")
    if final and final not in out_tags:
        raise sc.ConfigError("create service: initialize router: default outbound not found: %s" % final)
    if not outbounds and final:
        raise sc.ConfigError("create service: initialize router: default outbound not found: %s" % final)

    def check_rule_sets(rule, where):
        for ref in sc.as_list(rule.get("rule_set")):
            if ref not in rs_tags:
                raise sc.ConfigError("create service: initialize router: %s: rule-set not found: %s" % (where, ref))

    for path, rule in _walk_rules(_list_member(route, "rules", "route")):
        if not isinstance(rule, dict):
            raise sc.ConfigError("decode config: route.rules[%s]: expected object" % path)
        where = "parse route rule[%s]" % path
        out = rule.get("outbound")
        action = rule.get("action", "route" if out else None)
        if action == "route" and "." not in path and not out:
            raise sc.ConfigError("create service: initialize router: %s: missing outbound" % where)
        if out and out not in out_tags:
            raise sc.ConfigError("create service: initialize router: %s: outbound not found: %s" % (where, out))
        check_rule_sets(rule, where)

    dns = config.get("dns")
    if dns is None:
        dns = {}
    if not isinstance(dns, dict):
        raise sc.ConfigError("decode config: dns: expected object")
    servers = _list_member(dns, "servers", "dns")
    dns_tags = _tagged(servers, "dns server")
    for i, server in enumerate(servers):
        detour = server.get("detour")
        if detour and detour not in out_tags:
            raise sc.ConfigError("create service: initialize DNS server[%d]: detour outbound not found: %s"
                                 % (i, detour))
        resolver = server.get("address_resolver")
        if resolver and resolver not in dns_tags:
            raise sc.ConfigError("create service: initialize DNS server[%d]: address resolver not found: %s"
                                 % (i, resolver))
    dns_final = dns.get("final")
    if dns_final and dns_final not in dns_tags:
        raise sc.ConfigError("create service: initialize DNS router: default DNS server not found: %s" % dns_final)
    for path, rule in _walk_rules(_list_member(dns, "rules", "dns")):
        if not isinstance(rule, dict):
            raise sc.ConfigError("decode config: dns.rules[%s]: expected object" % path)
        where = "parse dns rule[%s]" % path
        server = rule.get("server")
        if server and server not in dns_tags:
            raise sc.ConfigError("create service: initialize DNS router: %s: DNS server not found: %s"
                                 % (where, server))
        check_rule_sets(rule, where)

    experimental = config.get("experimental")
    if experimental is None:
        experimental = {}
    if not isinstance(experimental, dict):
        raise sc.ConfigError("decode config: experimental: expected object")
    api = experimental.get("clash_api")
    if api is not None:
        if not isinstance(api, dict):
            raise sc.ConfigError("decode config: experimental.clash_api: expected object")
        controller = api.get("external_controller")
        if controller and parse_controller(controller) is None:
            raise sc.ConfigError("create service: create clash-server: invalid external_controller: %s" % controller)
    return config


def parse_controller(text):
    if not isinstance(text, str):
        return None
    host, port = split_host_port(text, None)
    if host is None:
        if text.startswith(":") and text[1:].isdigit():
            return "0.0.0.0", int(text[1:])
        return None
    return host, port


# ---------------------------------------------------------------------------------------------
# Rule-set files. route/router.go Router.Initialize builds every rule set inside box.New, and
# route/rule/rule_set_local.go NewLocalRuleSet reads a local file there, so `check` reads them too.

def _rule_set_format(rs):
    # option/rule_set.go ruleSetDefaultFormat: the extension decides when "format" is left out.
    fmt = rs.get("format") or ""
    if not fmt:
        ext = os.path.splitext(urllib.parse.urlsplit(rs.get("path") or rs.get("url") or "").path)[1]
        fmt = {".json": "source", ".srs": "binary"}.get(ext, "")
    return fmt


def load_rule_sets(config):
    """{tag: [headless rule, ...]} for local and inline rule sets (remote ones: None, unknown here).
    A file the engine refuses raises ConfigError "initialize router: parse rule-set[i]: ..."."""
    route = config.get("route") if isinstance(config.get("route"), dict) else {}
    out = {}
    for i, rs in enumerate(route.get("rule_set") or []):
        if not isinstance(rs, dict):
            continue
        kind = rs.get("type") or "inline"
        if kind == "inline":
            out[rs.get("tag")] = [r for r in rs.get("rules") or [] if isinstance(r, dict)]
            continue
        if kind != "local":
            out[rs.get("tag")] = None
            continue
        # rule_set_local.go: filemanager.BasePath then filepath.Abs, relative to the working directory.
        path = os.path.abspath(rs.get("path") or "")
        try:
            if _rule_set_format(rs) == "binary":
                # common/srs/binary.go Read
                rules = engine_data.read_srs(path, "1.13" if claim.MINOR == 13 else "1.12")["rules"]
            else:
                # json.UnmarshalExtended[option.PlainRuleSetCompat]
                data, err = sc.load_json_file(path)
                if err:
                    raise engine_data.DataError(err)
                rules = data.get("rules") if isinstance(data, dict) else None
                rules = [r for r in rules if isinstance(r, dict)] if isinstance(rules, list) else []
        except engine_data.DataError as e:
            raise sc.ConfigError("initialize router: parse rule-set[%d]: %s" % (i, e))
        out[rs.get("tag")] = rules
    return out
