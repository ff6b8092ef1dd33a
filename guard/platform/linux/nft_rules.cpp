#include "platform/linux/nft_rules.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

#include "platform/linux/linux_common.h"

namespace kiv::guard::lnx {

namespace {

bool isOutbound(int layer) { return layer == 0 || layer == 1 || layer == 4 || layer == 5; }

}  // namespace

const char* kindName(FilterKind k) {
  return k == FilterKind::Persistent ? "persistent" : k == FilterKind::BootTime ? "boot-time" : "dynamic";
}

bool parseComment(const std::string& text, Rule& r) {
  std::istringstream in(text);
  std::string tag, action, kind;
  in >> tag >> r.number >> action >> kind;
  if (!in || tag != "kiv" || (action != "permit" && action != "block")) return false;
  r.block = action == "block";
  if (kind == "persistent") r.kind = FilterKind::Persistent;
  else if (kind == "boot-time") r.kind = FilterKind::BootTime;
  else if (kind == "dynamic") r.kind = FilterKind::Dynamic;
  else return false;
  in >> r.session;
  return true;
}

// Boot-time filters (the packet layers) sit in a chain no hook reaches: Windows enforces them
// only until its filter engine starts, and here the whole persistent set is loaded at boot.
std::string chainFor(const FilterSpec& f) {
  if (f.kind == FilterKind::BootTime) return "boot";
  const char* dir = isOutbound(f.layer) ? "out" : "in";
  if (!f.permit) return std::string("block_") + dir;
  return std::string(f.kind == FilterKind::Dynamic ? "session_" : "permit_") + dir;
}

bool ruleFor(const FilterSpec& f, std::string& out) {
  const bool outbound = isOutbound(f.layer);
  const bool v6 = (f.layer & 1) != 0;
  std::string head = v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  std::string rest;
  int proto = -1;
  for (const auto& c : f.conditions)
    if (c.field == CondField::IpProtocol) proto = static_cast<int>(c.number & 0xff);
  const bool icmp = proto == 1 || proto == 58;
  const char* icmpName = proto == 58 ? "icmpv6" : "icmp";
  using V = FilterCondition::Value;
  for (const auto& c : f.conditions) {
    const std::string n = std::to_string(c.number);
    switch (c.field) {
      case CondField::Flags:
        if (!c.flagsAllSet || c.number != 1) return false;  // only "is loopback"
        rest += outbound ? " oiftype loopback" : " iiftype loopback";
        break;
      case CondField::IpProtocol:
        if (c.number > 255) return false;
        head += " meta l4proto " + n;
        break;
      case CondField::LocalPort:
      case CondField::RemotePort: {
        if (c.number > 65535) return false;
        const bool local = c.field == CondField::LocalPort;
        // For ICMP the local port holds the type and the remote port the code.
        if (icmp) rest += std::string(" ") + icmpName + (local ? " type " : " code ") + n;
        else if (proto < 0) return false;
        else rest += std::string(local == outbound ? " th sport " : " th dport ") + n;
        break;
      }
      case CondField::RemoteAddress: {
        const char* dir = outbound ? " daddr " : " saddr ";
        char text[INET6_ADDRSTRLEN] = {};
        if (c.type == V::U32) {
          if (v6) return false;
          in_addr a{htonl(static_cast<std::uint32_t>(c.number))};
          inet_ntop(AF_INET, &a, text, sizeof text);
          rest += std::string(" ip") + dir + text;
        } else if (c.type == V::Bytes16 || c.type == V::V6Mask) {
          if (!v6) return false;
          inet_ntop(AF_INET6, c.bytes16, text, sizeof text);
          rest += std::string(" ip6") + dir + text;
          if (c.type == V::V6Mask) {
            if (c.prefixLength > 128) return false;
            rest += "/" + std::to_string(c.prefixLength);
          }
        } else {
          return false;
        }
        break;
      }
      case CondField::AppId: {
        if (c.blob.size() != 4) return false;
        std::uint32_t gid;
        std::memcpy(&gid, c.blob.data(), 4);
        rest += " meta skgid " + std::to_string(gid);
        break;
      }
      case CondField::LocalInterface:
        if (c.number == 0 || c.number > 0x7fffffff) return false;
        rest += (outbound ? " oif " : " iif ") + n;
        break;
    }
  }
  out = head + rest + (f.permit ? " accept" : " drop");
  return true;
}

std::string skeleton() {
  std::string t = std::string("inet ") + kTable;
  std::string s = "add table " + t + "\n";
  for (const char* c : {"session_out", "permit_out", "block_out", "session_in", "permit_in", "block_in", "boot"})
    s += "add chain " + t + " " + c + "\n";
  s += "add chain " + t + " output { type filter hook output priority 0; policy accept; }\n";
  s += "add chain " + t + " input { type filter hook input priority 0; policy accept; }\n";
  for (const char* c : {"session_out", "permit_out", "block_out"}) s += "add rule " + t + " output jump " + c + "\n";
  // Replies of permitted flows: what the connect layers leave to their flow state on Windows.
  s += "add rule " + t + " input ct state established,related accept\n";
  for (const char* c : {"session_in", "permit_in", "block_in"}) s += "add rule " + t + " input jump " + c + "\n";
  return s;
}

std::string deleteRule(const Rule& r) {
  return std::string("delete rule inet ") + kTable + " " + r.chain + " handle " + std::to_string(r.handle) + "\n";
}

}  // namespace kiv::guard::lnx
