// The log-time layer of diagnostics privacy: secrets hidden before anything reaches the local
// spool (sensitive keys at any depth, account tokens in URL paths, secret-looking pairs).
#include "telemetry/diagnostics_privacy.h"

#include "engine_config/token_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kiv::privacy {
namespace {

constexpr std::array<std::string_view, 14> kSensitiveParts = {
    "url",      "credential", "password", "token",    "secret",     "native_log_tail", "authorization",
    "bearer",   "private_key", "privkey", "invite_code", "vk_turn_username", "vk_turn_link", "singbox_config"};


Json sanitizeValue(const std::string& key, bool sensitive, const Json& value) {
  if (value.is_null()) return value;
  if (sensitive) return "redacted";
  if (value.is_object()) return sanitizeFields(value);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sanitizeValue(key, sensitive, item));
    return out;
  }
  return value;
}


bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

bool sensitiveAnyCase(const std::string& key) {
  std::string lower = key;
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return isSensitiveKey(lower);
}

bool appendValue(std::string& out, const Json& v, bool redact, bool sensitive) {
  if (v.is_null()) {
    out += "null";
    return true;
  }
  if (sensitive) {
    out += "\"redacted\"";
    return true;
  }
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!appendJsonString(out, it.key())) return false;
        out += ':';
        if (!appendValue(out, it.value(), redact, redact && sensitiveAnyCase(it.key()))) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, item, redact, false)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string: return appendJsonString(out, v.get_ref<const std::string&>());
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      const auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                            : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case Json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) return false;
      out += v.dump();
      return true;
    default: return false;
  }
}

// Token path segments read "<redacted>" (the shared rule of the configuration module).
QString redactTokenPaths(const QString& in) {
  const std::u16string_view view(reinterpret_cast<const char16_t*>(in.utf16()), static_cast<size_t>(in.size()));
  if (!cfg::hasTokenPath(view)) return in;
  return QString::fromStdU16String(
      cfg::redactTokenPaths<char16_t>(view, [](std::u16string_view) { return std::u16string(u"<redacted>"); }));
}


}  // namespace

bool isSensitiveKey(std::string_view key) {
  if (key == "config" || key == "subscription_url") return true;
  for (const auto part : kSensitiveParts)
    if (key.find(part) != std::string_view::npos) return true;
  return false;
}

Json sanitizeFields(const Json& fields) {
  if (!fields.is_object()) return fields;
  Json out = Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    std::string lower = it.key();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    out[it.key()] = sanitizeValue(it.key(), isSensitiveKey(lower), it.value());
  }
  return out;
}

bool appendJsonString(std::string& out, std::string_view s) {
  if (!validUtf8(s)) return false;
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

bool appendJson(std::string& out, const Json& value, bool redact) { return appendValue(out, value, redact, false); }

namespace {
bool asciiSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r'; }

// Whether `word` (lower-case ASCII) stands at `at` in the `n` characters of `d`; with `foldCase`,
// ASCII capitals count as their small letters.
bool wordAt(const QChar* d, qsizetype n, qsizetype at, std::string_view word, bool foldCase) {
  if (n - at < static_cast<qsizetype>(word.size())) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char16_t c = d[at + static_cast<qsizetype>(k)].unicode();
    if (foldCase && c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// The value of a secret pair: `"?key"?\s*[:=]\s*` (key case-insensitive, the pair's group kept)
// followed by `"?[^",}\s]+` (replaced), left to right without overlaps, as a regular expression
// would do it. Written out because this runs on every log line and a regular expression engine
// costs the client half a megabyte the first time it is used.
QString redactSecretPairs(const QString& s) {
  static constexpr std::array<std::string_view, 6> kKeys = {"credential", "password",  "secret",
                                                            "token",      "turn_url", "vk_turn_link"};
  const QChar* d = s.constData();
  const qsizetype n = s.size();
  const auto keyEnd = [&](qsizetype at) -> qsizetype {
    for (const std::string_view key : kKeys)
      if (wordAt(d, n, at, key, true)) return at + static_cast<qsizetype>(key.size());
    return -1;
  };
  const auto valueChar = [](char16_t c) { return c != '"' && c != ',' && c != '}' && !asciiSpace(c); };
  // [group end, value end) of a pair that starts at `at`, or false.
  const auto pairAt = [&](qsizetype at, qsizetype& groupEnd, qsizetype& valueEnd) {
    qsizetype j = at < n && d[at] == QLatin1Char('"') ? keyEnd(at + 1) : -1;
    if (j < 0) j = keyEnd(at);
    if (j < 0) return false;
    if (j < n && d[j] == QLatin1Char('"')) ++j;
    while (j < n && asciiSpace(d[j].unicode())) ++j;
    if (j >= n || (d[j] != QLatin1Char(':') && d[j] != QLatin1Char('='))) return false;
    ++j;
    while (j < n && asciiSpace(d[j].unicode())) ++j;
    groupEnd = j;
    if (j < n && d[j] == QLatin1Char('"')) ++j;  // an opening quote goes with the value
    qsizetype e = j;
    while (e < n && valueChar(d[e].unicode())) ++e;
    valueEnd = e;
    return e > j;
  };
  QString out;
  qsizetype copied = 0;
  for (qsizetype i = 0; i < n;) {
    qsizetype groupEnd = 0, valueEnd = 0;
    if (!pairAt(i, groupEnd, valueEnd)) {
      ++i;
      continue;
    }
    out.append(d + copied, groupEnd - copied);
    out += QStringLiteral("<redacted>");
    copied = i = valueEnd;
  }
  if (copied == 0) return s;
  out.append(d + copied, n - copied);
  return out;
}
}  // namespace

QString sanitizeMessage(const QString& message) {
  // One cheap pass decides whether either pattern can match at all; most messages hold neither.
  bool maybePath = false, maybeSecret = false;
  const QChar* d = message.constData();
  const qsizetype n = message.size();
  const auto startsWith = [&](qsizetype at, std::string_view word, bool foldCase) { return wordAt(d, n, at, word, foldCase); };
  for (qsizetype i = 0; i < n && !(maybePath && maybeSecret); ++i) {
    char16_t c = d[i].unicode();
    if (c == '/') {
      // Any slash: token paths come in any case and after runs of slashes, user-info after "://".
      maybePath = true;
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    if (!maybeSecret && (c == 'c' || c == 'p' || c == 's' || c == 't'))
      maybeSecret = startsWith(i, "credential", true) || startsWith(i, "password", true) ||
                    startsWith(i, "secret", true) || startsWith(i, "token", true) || startsWith(i, "turn_", true);
  }
  QString out = maybePath ? redactTokenPaths(message) : message;
  if (maybeSecret) out = redactSecretPairs(out);
  return out;
}

}  // namespace kiv::privacy
