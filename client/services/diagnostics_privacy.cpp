#include "services/diagnostics_privacy.h"

#include "engine_config/token_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <zlib.h>

namespace kiv::privacy {
namespace {

constexpr std::array<std::string_view, 14> kSensitiveParts = {
    "url",      "credential", "password", "token",    "secret",     "native_log_tail", "authorization",
    "bearer",   "private_key", "privkey", "invite_code", "vk_turn_username", "vk_turn_link", "singbox_config"};

constexpr std::array<std::string_view, 17> kEvents = {
    "connect_failed", "connect_requested", "connect_succeeded", "connection_interrupted_unexpected",
    "disconnect_requested", "ui_error", "platform_dispatcher_error", "exception", "subscription_fetch_failed",
    "subscription_fetch_succeeded", "activation_tls_failed", "panel_connection_failed", "method_selected",
    "vpn_start_failed", "native_error", "telemetry_queue_overflow", "privacy_disclosure_accepted"};
constexpr std::array<std::string_view, 4> kLevels = {"error", "warning", "info", "debug"};
constexpr std::array<std::string_view, 5> kPlatforms = {"ios", "macos", "android", "windows", "linux"};
constexpr std::array<std::string_view, 2> kRuntimes = {"app", "native"};
constexpr std::array<std::string_view, 5> kNetworkTypes = {"wifi", "cellular", "ethernet", "other", "unknown"};
constexpr std::array<std::string_view, 4> kMethods = {"direct", "vless_reality", "singbox", "xhttp"};
constexpr std::array<std::string_view, 19> kFieldValues = {
    "fetch_config", "save_config", "start_vpn", "verify_tunnel", "timeout", "network", "unknown",
    "user", "system", "SocketException", "TimeoutException", "HandshakeException", "CertificateException",
    "PlatformException", "StateError", "FormatException", "ArgumentError", "Exception", "Error"};
constexpr std::array<std::string_view, 3> kFieldKeys = {"phase", "reason", "error_type"};
constexpr std::array<std::string_view, 5> kMetricKeys = {"elapsed_ms", "connect_time_ms", "session_duration_s",
                                                         "dropped_files", "dropped_bytes"};
constexpr double kMetricMax = 1e12;

template <size_t N>
bool allowed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <size_t N>
int indexOf(const std::array<std::string_view, N>& list, std::string_view v) {
  const auto it = std::find(list.begin(), list.end(), v);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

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

bool metricAllowed(double v) { return std::isfinite(v) && v >= 0 && v <= kMetricMax; }

// ---- A validating scanner for one JSON line that extracts only what the anonymiser keeps. ----

class LineScanner {
 public:
  explicit LineScanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  struct Result {
    std::array<std::optional<std::string>, 7> top;  // event, level, platform, runtime, network_type, method, release
    std::array<bool, 7> topPresent{};
    bool hasFields = false;
    std::array<std::optional<std::string>, 3> fields;
    bool hasMetrics = false;
    std::array<std::optional<std::string_view>, 5> metrics;  // raw number lexemes
  };

  enum class Outcome { Object, NotObject, Malformed };

  Outcome scan(Result& r) {
    ws();
    if (p_ == end_) return Outcome::Malformed;
    if (*p_ != '{') {
      if (!skipValue()) return Outcome::Malformed;
      ws();
      return p_ == end_ ? Outcome::NotObject : Outcome::Malformed;
    }
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        std::string key;
        if (!string(&key)) return Outcome::Malformed;
        ws();
        if (p_ == end_ || *p_ != ':') return Outcome::Malformed;
        ++p_;
        ws();
        if (!member(key, r)) return Outcome::Malformed;
        ws();
        if (p_ == end_) return Outcome::Malformed;
        if (*p_ == ',') {
          ++p_;
          ws();
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return Outcome::Malformed;
      }
    }
    ws();
    return p_ == end_ ? Outcome::Object : Outcome::Malformed;
  }

 private:
  static constexpr std::array<std::string_view, 7> kTop = {"event", "level", "platform", "runtime",
                                                           "network_type", "method", "release"};

  bool member(const std::string& key, Result& r) {
    const int top = indexOf(kTop, key);
    if (top >= 0) {
      r.topPresent[top] = true;
      if (p_ < end_ && *p_ == '"') {
        std::string v;
        if (!string(&v)) return false;
        r.top[top] = std::move(v);
        return true;
      }
      r.top[top].reset();
      return skipValue();
    }
    if (key == "fields") {
      if (p_ < end_ && *p_ == '{') {
        r.hasFields = true;
        r.fields = {};
        return innerObject([&](const std::string& k) {
          const int i = indexOf(kFieldKeys, k);
          if (i < 0) return skipValue();
          r.fields[i].reset();
          if (p_ < end_ && *p_ == '"') {
            std::string v;
            if (!string(&v)) return false;
            if (allowed(kFieldValues, v)) r.fields[i] = std::move(v);
            return true;
          }
          return skipValue();
        });
      }
      r.hasFields = false;
      return skipValue();
    }
    if (key == "metrics") {
      if (p_ < end_ && *p_ == '{') {
        r.hasMetrics = true;
        r.metrics = {};
        return innerObject([&](const std::string& k) {
          const int i = indexOf(kMetricKeys, k);
          if (i < 0) return skipValue();
          r.metrics[i].reset();
          if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
            const char* start = p_;
            if (!number()) return false;
            const std::string_view lexeme(start, static_cast<size_t>(p_ - start));
            const double v = std::strtod(std::string(lexeme).c_str(), nullptr);
            if (metricAllowed(v)) r.metrics[i] = lexeme;
            return true;
          }
          return skipValue();
        });
      }
      r.hasMetrics = false;
      return skipValue();
    }
    return skipValue();
  }

  template <typename F>
  bool innerObject(F&& onMember) {
    ++p_;  // '{'
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string key;
      if (!string(&key)) return false;
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!onMember(key)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A JSON string; decoded into `out` when given. Characters beyond ASCII in escapes decode to a
  // byte that matches no allow-listed value, which is all the anonymiser needs of them.
  bool string(std::string* out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* runStart = p_;
    for (;;) {
      // Fast run over plain characters.
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_) return false;
      if (out) out->append(runStart, p_);
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // control character
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      char decoded = 0;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          int cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return false;
            cp = cp * 16 + h;
          }
          p_ += 4;
          decoded = cp < 0x80 ? static_cast<char>(cp) : static_cast<char>(0xFF);
          break;
        }
        default: return false;
      }
      if (out) out->push_back(decoded);
      runStart = p_;
    }
  }

  bool digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }

  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Skips one value of any depth without recursion (a hostile line cannot exhaust the stack).
  bool skipValue() {
    std::vector<char> stack;  // '{' or '['
    for (;;) {
      ws();
      if (p_ == end_) return false;
      // One value.
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          stack.push_back(c);
          if (c == '{') {
            if (!string(nullptr)) return false;
            ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
          }
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return false;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        ws();
        if (p_ == end_) return false;
        const char open = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (open == '{') {
            ws();
            if (!string(nullptr)) return false;
            ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
          }
          break;
        }
        if (*p_ == (open == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
};

void appendQuoted(std::string& out, std::string_view key, std::string_view value) {
  // Keys and allow-listed values are plain ASCII without characters that need escaping.
  out += '"';
  out += key;
  out += "\":\"";
  out += value;
  out += '"';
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

QString telemetryErrorType(const QString& typeName) {
  // The client's own error types, folded onto the names the service accepts.
  static const std::array<std::pair<const char*, const char*>, 13> kMap = {{
      {"SocketException", "SocketException"},
      {"TimeoutException", "TimeoutException"},
      {"HandshakeException", "HandshakeException"},
      {"TlsException", "HandshakeException"},
      {"CertificateException", "CertificateException"},
      {"PlatformException", "PlatformException"},
      {"StateError", "StateError"},
      {"FormatException", "FormatException"},
      {"ArgumentError", "ArgumentError"},
      {"Exception", "Exception"},
      {"HttpException", "Exception"},
      {"OSError", "Exception"},
      {"Error", "Error"},
  }};
  for (const auto& [from, to] : kMap)
    if (typeName == QLatin1String(from)) return QString::fromLatin1(to);
  return QStringLiteral("Error");
}

bool isWellFormedRelease(std::string_view release, std::string_view packageId) {
  if (!packageId.empty() && release.size() > packageId.size() && release.substr(0, packageId.size()) == packageId &&
      release[packageId.size()] == '@')
    release.remove_prefix(packageId.size() + 1);
  size_t i = 0;
  const auto group = [&](size_t minLen, size_t maxLen) {
    const size_t s = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    return i - s >= minLen && i - s <= maxLen;
  };
  const auto sep = [&](char c) {
    if (i < release.size() && release[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  return group(1, 3) && sep('.') && group(1, 3) && sep('.') && group(1, 3) && sep('+') && group(1, 7) &&
         i == release.size();
}

Json anonymousDiagnostic(const Json& event, std::string_view packageId) {
  Json out = Json::object();
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto ev = text("event");
  out["event"] = ev && allowed(kEvents, *ev) ? *ev : std::string("client_event");
  const auto level = text("level");
  out["level"] = level && allowed(kLevels, *level) ? *level : std::string("info");
  if (const auto v = text("platform"); v && allowed(kPlatforms, *v)) out["platform"] = *v;
  if (const auto v = text("runtime"); v && allowed(kRuntimes, *v)) out["runtime"] = *v;
  if (const auto v = text("network_type"); v && allowed(kNetworkTypes, *v)) out["network_type"] = *v;
  if (const auto v = text("method"); v && allowed(kMethods, *v)) out["method"] = *v;
  if (const auto v = text("release"); v && isWellFormedRelease(*v, packageId)) out["release"] = *v;
  if (const auto it = event.find("fields"); it != event.end() && it->is_object()) {
    Json f = Json::object();
    for (const auto key : kFieldKeys) {
      const auto v = it->find(std::string(key));
      if (v != it->end() && v->is_string() && allowed(kFieldValues, v->get<std::string>())) f[std::string(key)] = *v;
    }
    out["fields"] = std::move(f);
  }
  if (const auto it = event.find("metrics"); it != event.end() && it->is_object()) {
    Json m = Json::object();
    for (const auto key : kMetricKeys) {
      const auto v = it->find(std::string(key));
      if (v != it->end() && v->is_number() && metricAllowed(v->get<double>())) m[std::string(key)] = *v;
    }
    out["metrics"] = std::move(m);
  }
  return out;
}

std::optional<std::string> anonymizeLine(std::string_view line, std::string_view packageId, bool* malformed) {
  if (malformed) *malformed = false;
  LineScanner scanner(line);
  LineScanner::Result r;
  const auto outcome = scanner.scan(r);
  if (outcome != LineScanner::Outcome::Object) {
    if (malformed) *malformed = outcome == LineScanner::Outcome::Malformed;
    return std::nullopt;
  }
  std::string out;
  out.reserve(160);
  out += '{';
  appendQuoted(out, "event", r.top[0] && allowed(kEvents, *r.top[0]) ? std::string_view(*r.top[0]) : "client_event");
  out += ',';
  appendQuoted(out, "level", r.top[1] && allowed(kLevels, *r.top[1]) ? std::string_view(*r.top[1]) : "info");
  const auto optional = [&](int i, std::string_view key, bool ok) {
    if (r.top[i] && ok) {
      out += ',';
      appendQuoted(out, key, *r.top[i]);
    }
  };
  optional(2, "platform", r.top[2] && allowed(kPlatforms, *r.top[2]));
  optional(3, "runtime", r.top[3] && allowed(kRuntimes, *r.top[3]));
  optional(4, "network_type", r.top[4] && allowed(kNetworkTypes, *r.top[4]));
  optional(5, "method", r.top[5] && allowed(kMethods, *r.top[5]));
  optional(6, "release", r.top[6] && isWellFormedRelease(*r.top[6], packageId));
  if (r.hasFields) {
    out += ",\"fields\":{";
    bool first = true;
    for (size_t i = 0; i < kFieldKeys.size(); ++i) {
      if (!r.fields[i]) continue;
      if (!first) out += ',';
      first = false;
      appendQuoted(out, kFieldKeys[i], *r.fields[i]);
    }
    out += '}';
  }
  if (r.hasMetrics) {
    out += ",\"metrics\":{";
    bool first = true;
    for (size_t i = 0; i < kMetricKeys.size(); ++i) {
      if (!r.metrics[i]) continue;
      if (!first) out += ',';
      first = false;
      out += '"';
      out += kMetricKeys[i];
      out += "\":";
      out += *r.metrics[i];
    }
    out += '}';
  }
  out += '}';
  return out;
}

AnonymizedBatch anonymizeSpool(const QByteArray& bytes, std::string_view packageId) {
  AnonymizedBatch batch;
  std::string body;
  body.reserve(static_cast<size_t>(bytes.size() / 3));
  // Malformed UTF-8 only ever sits inside a value that no allow-list holds (or makes the line
  // invalid JSON), so the lines are scanned as bytes.
  const std::string_view all(bytes.constData(), static_cast<size_t>(bytes.size()));
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) continue;
    bool malformed = false;
    if (auto out = anonymizeLine(line, packageId, &malformed)) {
      body += *out;
      body += '\n';
      ++batch.kept;
    } else if (malformed) {
      ++batch.malformed;
    }
  }
  batch.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
  return batch;
}

QByteArray gzip(const QByteArray& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  QByteArray out;
  out.resize(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto produced = static_cast<qsizetype>(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  out.resize(produced);
  return out;
}

}  // namespace kiv::privacy
