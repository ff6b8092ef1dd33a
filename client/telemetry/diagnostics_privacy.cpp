// The upload-time layer of diagnostics privacy: of each spooled event only a small fixed
// vocabulary leaves the device (the allow-lists below); and the gzip of the upload.
#include "telemetry/diagnostics_privacy.h"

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

}  // namespace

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
