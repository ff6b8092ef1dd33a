#include <QRandomGenerator>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

#include "core/errors.h"
#include "core/telemetry.h"
#include "telemetry/diagnostics_privacy.h"
#include "telemetry/telemetry_sanitiser.h"

using namespace kiv;
using namespace kiv::privacy;

namespace {
constexpr std::string_view kPkg = "com.kivb2b.vpn";

Json anonymizeBoth(const Json& event) {
  const Json viaDocument = anonymousDiagnostic(event, kPkg);
  const auto viaLine = anonymizeLine(event.dump(), kPkg);
  EXPECT_TRUE(viaLine.has_value());
  EXPECT_EQ(parseJson(QByteArray::fromStdString(viaLine.value_or("null"))).value_or(Json()), viaDocument)
      << "line and document anonymisers disagree on " << event.dump();
  return viaDocument;
}
}  // namespace

TEST(FieldSanitizing, RedactsSensitiveKeysAtAnyDepth) {
  const Json in = Json::parse(R"({
    "Subscription_URL": "https://x/subs/t/config.json", "proxyUrl": "socks5://a", "my_token_value": 7,
    "configuration": "kept", "CONFIG": {"a": 1}, "password": null, "Bearer": ["a", "b"],
    "servers": [{"name": "nl", "private_key": "k"}, {"secret_x": 1}, [{"token": "t"}], 5],
    "nested": {"vk_turn_link": "l", "ok": true, "deeper": {"invite_code": "c", "n": 1.5}}
  })");
  const Json want = Json::parse(R"({
    "Subscription_URL": "redacted", "proxyUrl": "redacted", "my_token_value": "redacted",
    "configuration": "kept", "CONFIG": "redacted", "password": null, "Bearer": "redacted",
    "servers": [{"name": "nl", "private_key": "redacted"}, {"secret_x": "redacted"}, [{"token": "redacted"}], 5],
    "nested": {"vk_turn_link": "redacted", "ok": true, "deeper": {"invite_code": "redacted", "n": 1.5}}
  })");
  EXPECT_EQ(sanitizeFields(in), want);
  std::string written;  // the record writer redacts the same way without a copy
  ASSERT_TRUE(appendJson(written, in, true));
  EXPECT_EQ(Json::parse(written), want);
}

TEST(FieldSanitizing, WriterRefusesWhatJsonCannotCarry) {
  struct Case {
    Json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {Json{{"a", std::nan("")}}, false},
      {Json{{"a", {1.5, -std::numeric_limits<double>::infinity()}}}, false},
      {Json{{"a", std::string("\xff")}}, false},
      {Json{{std::string("k\xc3"), 1}}, false},
      {Json{{"a", std::string("\xed\xa0\x80")}}, false},  // an encoded surrogate
      {Json{{"a", std::string("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \x01")}, {"n", -3}, {"u", 18446744073709551615ull}, {"f", 0.1}}, true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(appendJson(out, c.value, false), c.ok) << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (c.ok) EXPECT_EQ(out, c.value.dump());
  }
}

TEST(MessageSanitizing, HidesTokensInPathsAndSecretPairs) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"GET https://p.test/subs/k7f3a9d2/config.json failed", "GET https://p.test/subs/<redacted>/config.json failed"},
      {"fetch /subs/v2/abc?device_id=1", "fetch /subs/v2/<redacted>?device_id=1"},
      {"PUT /api/settings/tok123 -> 500", "PUT /api/settings/<redacted> -> 500"},
      {"/api/vk-turn-credentials/x#f", "/api/vk-turn-credentials/<redacted>#f"},
      {"/SUBS/abc /Subs//V2/def", "/SUBS/<redacted> /Subs//V2/<redacted>"},
      {"Retrying via alternate panel port https://p.test:8443/activate/DEMO-1234", "Retrying via alternate panel port https://p.test:8443/activate/<redacted>"},
      {"connect https://k7f3a9d2@p.test/x", "connect https://<redacted>@p.test/x"},
      {"end /subs/v2", "end /subs/<redacted>"},
      {"/subs/v2//x and /subs/a b/api/vk-turn-config/c?d", "/subs/v2//<redacted> and /subs/<redacted> b/api/vk-turn-config/<redacted>?d"},
      {"/api/settingsx/t /subs/ /subs", "/api/settingsx/t /subs/ /subs"},
      {"login password=hunter2 ok", "login password=<redacted> ok"},
      {"Secret: s3cr3t", "Secret: <redacted>"},
      {R"({"Token": "abc123", "n": 1})", R"({"Token": <redacted>", "n": 1})"},
      {R"({"TOKEN":"abc"})", R"({"TOKEN":<redacted>"})"},
      {"vk_turn_link = turn:x@y", "vk_turn_link = <redacted>"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeMessage(in), want) << in.toStdString();
}

// Field texts of events (engine lines, URLs) take the same rule: no spelling of a token path or
// user-info is left because a quick first look missed it.
TEST(MessageSanitizing, EventFieldTextsHideEverySpelling) {
  const Json fields = Json::parse(R"({"url": "https://p.test/activate/DEMO-1234",
      "nested": {"line": "GET /SUBS/k7f3a9d2 -> 500", "list": ["x /subs//k7f3a9d2", "https://k7f3a9d2@p.test/"]}})");
  const auto cleaned = telemetry_detail::sanitizedFieldTexts(fields);
  ASSERT_TRUE(cleaned.has_value());
  const std::string text = cleaned->dump();
  EXPECT_EQ(text.find("DEMO-1234"), std::string::npos) << text;
  EXPECT_EQ(text.find("k7f3a9d2"), std::string::npos) << text;
}

// The secret pairs are found by hand, as the regular expression below (the rule they were written
// from) finds them: the same output over random lines built from the pieces that matter.
TEST(MessageSanitizing, SecretPairsAsTheRuleDefinesThem) {
  const QRegularExpression rule(
      QStringLiteral(R"re(("?(?:credential|password|secret|token|turn_url|vk_turn_link)"?\s*[:=]\s*)"?[^",}\s]+)re"),
      QRegularExpression::CaseInsensitiveOption);
  const QStringList pieces = {"token", "TOKEN", "Secret", "password", "credential", "turn_url", "vk_turn_link",
                              "tok",   "\"",    ":",      "=",        " ",          "\t",       ",",
                              "}",     "{",     "abc",    "x",        "é",          "\n",       "turn_"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 4000; ++round) {
    QString line;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < count; ++k) line += pieces[static_cast<int>(random() % pieces.size())];
    QString expected = line;
    expected.replace(rule, QStringLiteral("\\1<redacted>"));
    ASSERT_EQ(sanitizeMessage(line), expected) << line.toStdString();
  }
}

TEST(ErrorTypes, ClientErrorKindsFoldOntoTheAllowList) {
  const std::vector<std::pair<ErrorKind, const char*>> cases = {
      {ErrorKind::Plain, "Exception"},        {ErrorKind::State, "StateError"},
      {ErrorKind::Timeout, "TimeoutException"}, {ErrorKind::Socket, "SocketException"},
      {ErrorKind::Handshake, "HandshakeException"}, {ErrorKind::Certificate, "CertificateException"},
      {ErrorKind::Tls, "HandshakeException"}, {ErrorKind::Os, "Exception"},
      {ErrorKind::HttpStatus, "Exception"},    {ErrorKind::Format, "FormatException"},
      {ErrorKind::Argument, "ArgumentError"},  {ErrorKind::Platform, "PlatformException"},
  };
  for (const auto& [kind, want] : cases)
    EXPECT_EQ(telemetryErrorType(KivError(kind, "m").typeName()), QString(want)) << want;
  EXPECT_EQ(telemetryErrorType(describeError(std::runtime_error("x")).typeName), "Error");
  EXPECT_EQ(telemetryErrorType("SomethingElse"), "Error");
}

TEST(Anonymizer, KeepsOnlyTheAllowedVocabulary) {
  const Json spooled = Json::parse(R"({
    "ts": "2025-01-31T08:15:02.123456Z", "platform": "windows", "runtime": "app", "environment": "test",
    "release": "1.4.2+57", "installation_id": "aa", "device_id": "bb", "user_id": "alice", "session_id": "s",
    "scenario_id": null, "selected_server": "nl-amsterdam", "method": "vless_reality", "network_type": "wifi",
    "level": "warning", "event": "connect_failed", "message": "secret text",
    "fields": {"phase": "fetch_config", "reason": "user", "error_type": "SocketException", "host": "h"},
    "metrics": {"elapsed_ms": 12, "connect_time_ms": 0, "session_duration_s": 1000000000000,
                "dropped_files": -1, "dropped_bytes": 1.5, "other": 3}
  })");
  EXPECT_EQ(anonymizeBoth(spooled), Json::parse(R"({
    "event": "connect_failed", "level": "warning", "platform": "windows", "runtime": "app", "network_type": "wifi",
    "method": "vless_reality", "release": "1.4.2+57",
    "fields": {"phase": "fetch_config", "reason": "user", "error_type": "SocketException"},
    "metrics": {"elapsed_ms": 12, "connect_time_ms": 0, "session_duration_s": 1000000000000, "dropped_bytes": 1.5}
  })"));
}

TEST(Anonymizer, RuleTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"event":"session_started","level":"fatal"})", R"({"event":"client_event","level":"info"})"},
      {R"({"event":"ui_error","level":"debug","runtime":"native"})", R"({"event":"ui_error","level":"debug","runtime":"native"})"},
      {R"({"event":7,"level":null,"runtime":"dart","platform":"beos","network_type":"5g","method":"vmess"})",
       R"({"event":"client_event","level":"info"})"},
      {R"({"fields":{"reason":"user_disconnect"}})", R"({"event":"client_event","level":"info","fields":{}})"},
      {R"({"fields":{"reason":"user"}})", R"({"event":"client_event","level":"info","fields":{"reason":"user"}})"},
      {R"({"fields":"x","metrics":[1]})", R"({"event":"client_event","level":"info"})"},
      {R"({"metrics":{"elapsed_ms":-0.5,"connect_time_ms":1000000000001,"session_duration_s":"5","dropped_files":1e400}})",
       R"({"event":"client_event","level":"info","metrics":{}})"},
      {R"({"release":"1.4.2+57"})", R"({"event":"client_event","level":"info","release":"1.4.2+57"})"},
      {R"({"release":"com.kivb2b.vpn@1.4.2+57"})", R"({"event":"client_event","level":"info","release":"com.kivb2b.vpn@1.4.2+57"})"},
      {R"({"release":"1.4+57"})", R"({"event":"client_event","level":"info"})"},
      {R"({"release":"1.4.2"})", R"({"event":"client_event","level":"info"})"},
      {R"({"release":"dev+0"})", R"({"event":"client_event","level":"info"})"},
      {R"({"release":"1.4.2+12345678"})", R"({"event":"client_event","level":"info"})"},
      {R"({"release":"org.other@1.4.2+57"})", R"({"event":"client_event","level":"info"})"},
      {R"({"ev\u0065nt":"exception","event":"connect_requested","event":"exception"})", R"({"event":"exception","level":"info"})"},
  };
  for (const auto& c : cases) {
    const auto out = anonymizeLine(c.in, kPkg);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
    // The document form needs a parser that accepts the line (1e400 overflows this one).
    if (const auto doc = parseJson(QByteArray(c.in))) EXPECT_EQ(anonymousDiagnostic(*doc, kPkg), Json::parse(c.want)) << c.in;
  }
}

TEST(Anonymizer, LinesThatAreNotObjectsOrNotJson) {
  bool malformed = false;
  for (const char* notObject : {"[1,2]", "\"text\"", "42", " null "}) {
    EXPECT_FALSE(anonymizeLine(notObject, kPkg, &malformed)) << notObject;
    EXPECT_FALSE(malformed) << notObject;
  }
  for (const char* cut : {R"({"event":"connect_failed","lev)", "{", R"({"a":1}x)", R"({"a":tru})", R"({"a":01})",
                          "{\"a\":\"\x01\"}", R"({"a":[1,]})", R"({"a":{"b":1,}})", R"({"a":"\q"})"}) {
    EXPECT_FALSE(anonymizeLine(cut, kPkg, &malformed)) << cut;
    EXPECT_TRUE(malformed) << cut;
  }
  // Depth is no threat to the scanner.
  const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(anonymizeLine(deep, kPkg));
}

TEST(Anonymizer, LineScannerAgreesWithTheDocumentFormOnMutatedRecords) {
  const std::string base =
      R"({"ts":"2025","platform":"windows","runtime":"app","release":"1.4.2+57","method":"xhttp","network_type":"unknown",)"
      R"("level":"error","event":"vpn_start_failed","message":"m \"q\" \\ \u00e9","fields":{"phase":"start_vpn","error_type":"Error","list":[{"a":[]}]},)"
      R"("metrics":{"elapsed_ms":3.25e2,"dropped_files":0,"x":{"y":null}}})";
  QRandomGenerator seeded(20251215);  // fixed: the same mutations every run
  auto* rng = &seeded;
  const std::string alphabet = "{}[]\":,0123456789.e-+ \\tnulfasr";
  int checked = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string line = base;
    const int edits = 1 + static_cast<int>(rng->bounded(3));
    for (int e = 0; e < edits; ++e) {
      const auto pos = rng->bounded(static_cast<quint32>(line.size()));
      switch (rng->bounded(3)) {
        case 0: line.erase(pos, 1); break;
        case 1: line.insert(line.begin() + pos, alphabet[rng->bounded(static_cast<quint32>(alphabet.size()))]); break;
        default: line[pos] = alphabet[rng->bounded(static_cast<quint32>(alphabet.size()))];
      }
    }
    const auto reference = parseJson(QByteArray::fromStdString(line));
    bool malformed = false;
    const auto fast = anonymizeLine(line, kPkg, &malformed);
    if (!reference) {
      EXPECT_FALSE(fast) << line;
      EXPECT_TRUE(malformed) << line;
      continue;
    }
    if (!reference->is_object()) {
      EXPECT_FALSE(fast) << line;
      continue;
    }
    ASSERT_TRUE(fast) << line;
    EXPECT_EQ(parseJson(QByteArray::fromStdString(*fast)).value_or(Json()), anonymousDiagnostic(*reference, kPkg)) << line;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(Gzip, StandardStreamRoundTrips) {
  QByteArray data;
  for (int i = 0; i < 1000; ++i) data += "{\"event\":\"client_event\",\"level\":\"info\"}\n";
  const QByteArray gz = gzip(data);
  ASSERT_GE(gz.size(), 10);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  QByteArray out(data.size() + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.constData()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(static_cast<qsizetype>(zs.total_out));
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

TEST(Anonymizer, KeepsThisClientsOwnEventAndRuntimeWords) {
  const Json spooled{{"event", toStd(kFrameworkErrorEvent)}, {"runtime", toStd(kAppRuntime)}};
  const Json out = anonymizeBoth(spooled);
  EXPECT_EQ(out["event"], toStd(kFrameworkErrorEvent));
  EXPECT_EQ(out["runtime"], toStd(kAppRuntime));
  EXPECT_EQ(anonymizeBoth(Json{{"event", toStd(kPlatformErrorEvent)}})["event"], toStd(kPlatformErrorEvent));
}
