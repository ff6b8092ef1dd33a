// The words of a request and what they name: splitting and encoding checks, the status reply,
// address literals and the engine paths that "prepare" may name.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "guard_core.h"

namespace kiv::guard {

// Cuts a request into words at its tabs, checks text for well-formed UTF-8, parses address
// literals, writes the status reply and decides whether a path names an engine beside the guard
// module. The functions keep no state between calls. The words are views into the caller's text,
// so that text must outlive them; an empty word between two tabs is kept, which holds later words
// at their positions. Parsers report bad input by returning false, the path checks by an empty
// string. resolveEnginePath compares paths as the system resolves them and falls back on the
// spelling check in trustedEnginePath only to explain a failed open.
std::vector<std::string_view> splitRequest(std::string_view text) {
  std::vector<std::string_view> words;
  if (text.empty()) return words;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = text.find('\t', start);
    if (tab == std::string_view::npos) {
      if (start < text.size()) words.push_back(text.substr(start));
      break;
    }
    words.push_back(text.substr(start, tab - start));
    start = tab + 1;
    if (start == text.size()) break;  // a final tab adds no word
  }
  return words;
}

// Walks the text one sequence at a time: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. E2 82 AC, for instance, builds 2, then 0x82, then 0x20AC. Empty
// text is valid.
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters; a
    // stray continuation byte falls through to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads past
    // it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule out overlong three- and four-byte forms, surrogates or
    // values above 0x10FFFF. E0 80 80 passes the loop with cp 0 and is refused here.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string formatStatus(bool enabled, bool enforced, bool blocked, bool paused, Error error, Error nativeError) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // The longest reply, four times "false" and two ten-digit numbers, takes 109 characters and the
  // terminator, so it is not cut. A longer field needs this size checked again.
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"enabled\":%s,\"enforced\":%s,\"blocked\":%s,\"paused\":%s,\"error\":%u,\"nativeError\":%u}",
                b(enabled), b(enforced), b(blocked), b(paused), static_cast<unsigned>(error),
                static_cast<unsigned>(nativeError));
  return buf;
}

bool parseIpv4(std::string_view s, std::uint32_t& hostOrder) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    std::uint32_t part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) part = part * 10 + (s[i++] - '0');
    // The digit loop stops after three digits, so part cannot exceed 999 before this check. A
    // fourth digit is left over and fails the test for the dot or for the end.
    if (i == start || part > 255) return false;
    if (i - start > 1 && s[start] == '0') return false;  // no octal-looking parts
    v = (v << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  hostOrder = v;
  return true;
}

// Collects the written groups in order, remembers where "::" stood, and spreads them over eight
// groups at the end. out receives network byte order and is untouched when the text is refused.
bool parseIpv6(std::string_view s, std::uint8_t out[16]) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index where "::" stands
  std::size_t i = 0;
  if (s.size() < 2) return false;
  if (s[0] == ':') {
    if (s[1] != ':') return false;
    gap = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < s.size()) {
    if (count >= 8) return false;
    // Embedded IPv4 in the last 32 bits.
    std::size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::uint32_t v4;
      // The dotted form fills two groups, so at most six may stand before it.
      if (count > 6 || !parseIpv4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(v4 & 0xFFFF);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    std::uint16_t g = 0;
    for (char ch : piece) {
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return false;
      // At most four hex digits reach this shift, so no bits are lost from the 16-bit group.
      g = static_cast<std::uint16_t>((g << 4) | d);
    }
    groups[count++] = g;
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i == s.size()) return false;  // trailing single ':'
    if (s[i] == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (gap < 0 && count != 8) return false;
  // The gap must stand for at least one group, so eight written groups beside it are refused.
  if (gap >= 0 && count > 7) return false;
  std::uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    // Groups after the gap are moved to the end and the middle stays zero. "fe80::1" has count 2
    // and gap 1, so tail is 1 and the last group goes to full[7].
    int tail = count - gap;
    std::copy(groups + gap, groups + count, full + 8 - tail);
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
  }
  return true;
}

std::string foldSeparators(std::string_view path, const PathRules& rules) {
  std::string out(path);
  if (rules.alternateSeparator != 0) std::replace(out.begin(), out.end(), rules.alternateSeparator, rules.separator);
  return out;
}

// Compares spellings only and opens nothing. The result is the requested path with its separators
// folded, or empty when it is neither engine name in the module's folder.
std::string trustedEnginePath(std::string_view requested, std::string_view guardModulePath, const PathRules& rules,
                              const PathEquality& equalIgnoringCase) {
  const std::string module = foldSeparators(guardModulePath, rules);
  const auto cut = module.rfind(rules.separator);
  if (cut == std::string::npos) return {};
  // The separator stays on the folder, so an engine name can be appended directly.
  const std::string folder = module.substr(0, cut + 1);
  std::string path = foldSeparators(requested, rules);
  for (const char* name : {"sing-box", "xray"}) {
    if (equalIgnoringCase(path, folder + name + rules.exeSuffix)) return path;
  }
  return {};
}

// Returns the resolved path rather than the requested spelling, or empty on refusal. openError
// stays 0 unless the path is spelled as an engine and finalPath failed on it.
std::string resolveEnginePath(System& system, std::string_view requested, std::string_view guardModulePath,
                              Error& openError) {
  openError = 0;
  const PathRules rules = system.pathRules();
  auto equal = [&system](std::string_view a, std::string_view b) { return system.pathsEqualIgnoringCase(a, b); };
  std::string module;
  // Without a resolved module path the folder comes from its plain spelling, so a failure here
  // does not end the check.
  if (system.finalPath(guardModulePath, module) != 0) module = foldSeparators(guardModulePath, rules);
  const auto cut = module.rfind(rules.separator);
  if (cut == std::string::npos) return {};
  const std::string folder = module.substr(0, cut + 1);
  std::string path;
  if (Error e = system.finalPath(requested, path)) {
    // Spelled as one of the engines but not there: the open error says more than 87.
    if (!trustedEnginePath(requested, guardModulePath, rules, equal).empty()) openError = e;
    return {};
  }
  for (const char* name : {"sing-box", "xray"}) {
    std::string expected;
    // The expected name goes through finalPath too, so both sides are compared in the same form;
    // an engine that cannot be resolved is passed over.
    if (system.finalPath(folder + name + rules.exeSuffix, expected) == 0 && equal(path, expected)) return path;
  }
  return {};
}

}  // namespace kiv::guard
