#include "protection/windows_protection.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <memory>
#include <set>

#include "core/async.h"
#include "core/errors.h"
#include "protocol/guard_request.h"

namespace kiv {

namespace {

const QString kHealthTag = QStringLiteral("kiv-health");
const QString kHealthDenyTag = QStringLiteral("kiv-health-deny");
const char kHealthUser[] = "kivhealth";

[[noreturn]] void fail(const QString& message) { throw KivError::plain(message); }

struct GuardReply {
  std::uint32_t error = 0;
  std::string text;
};

// Threads for guard requests (the one other use of workers beside gzip): a pool of their own, so
// that a hung service never takes the threads other work needs, and never destroyed, so that
// quitting does not wait for a request that is still inside its pipe limits.
QThreadPool* guardRequestPool() {
  static QThreadPool* const pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(16);
    return p;
  }();
  return pool;
}

Json arrayMember(const Json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return *it;
  }
  return Json::array();
}

Json objectMember(const Json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_object()) return *it;
  }
  return Json::object();
}

bool tagIs(const Json& item, const QString& tag) {
  return item.is_object() && item.contains("tag") && item["tag"].is_string() && fromStd(item["tag"].get<std::string>()) == tag;
}

// True when the rule's list under `key` names the health inbound.
bool ruleUsesHealthInbound(const Json& rule, const char* key) {
  if (!rule.is_object()) return false;
  auto it = rule.find(key);
  if (it == rule.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && fromStd(v.get<std::string>()) == kHealthTag) return true;
  return false;
}

// Only literal addresses: the guard permits the server by address, never by name.
bool isIpLiteral(const QString& text) {
  if (text.contains(QLatin1Char(':'))) {
    QHostAddress a;
    return a.setAddress(text) && a.protocol() == QAbstractSocket::IPv6Protocol;
  }
  static const QRegularExpression v4(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
  const auto m = v4.match(text);
  if (!m.hasMatch()) return false;
  for (int i = 1; i <= 4; ++i)
    if (m.captured(i).toInt() > 255) return false;
  return true;
}

}  // namespace

QString platformExecutableName(const QString& base) {
#ifdef Q_OS_WIN
  return base + QStringLiteral(".exe");
#else
  return base;
#endif
}

QString newUrlSafeToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

WindowsProtectionPlan WindowsProtectionPlan::create(const QString& configText, const QString& token, int healthPort,
                                                    const std::optional<QString>& startTag, bool xray,
                                                    const QString& probeHost) {
  auto decoded = parseJson(configText);
  if (!decoded || !decoded->is_object()) fail(QStringLiteral("Protection requires a JSON object configuration"));
  Json config = std::move(*decoded);
  const Json outbounds = arrayMember(config, "outbounds");

  std::optional<QString> tag = startTag;
  if (!tag) {
    const Json route = objectMember(config, "route");
    if (route.contains("final") && route["final"].is_string()) tag = fromStd(route["final"].get<std::string>());
  }

  // Follow selectors to the outbound that carries the traffic; a cycle ends the walk.
  const Json* found = nullptr;
  std::set<QString> visited;
  while (tag && !visited.count(*tag)) {
    visited.insert(*tag);
    found = nullptr;
    for (const auto& o : outbounds)
      if (tagIs(o, *tag)) {
        found = &o;
        break;
      }
    tag.reset();
    if (xray || !found) break;
    if (jsonString(*found, "type") == QLatin1String("selector") && found->contains("default") &&
        (*found)["default"].is_string())
      tag = fromStd((*found)["default"].get<std::string>());
  }
  if (!found || jsonString(*found, xray ? "protocol" : "type") != QLatin1String("vless"))
    fail(QStringLiteral("Protection requires a selected VLESS outbound"));
  const Json vpn = *found;
  const std::string vpnTag = vpn.contains("tag") && vpn["tag"].is_string() ? vpn["tag"].get<std::string>() : "";

  Json addressValue, portValue;
  if (xray) {
    const Json vnext = arrayMember(objectMember(vpn, "settings"), "vnext");
    if (!vnext.empty() && vnext[0].is_object()) {
      addressValue = vnext[0].value("address", Json());
      portValue = vnext[0].value("port", Json());
    }
  } else {
    addressValue = vpn.value("server", Json());
    portValue = vpn.value("server_port", Json());
  }
  const QString address = addressValue.is_string() ? fromStd(addressValue.get<std::string>()) : QString();
  const bool portOk = portValue.is_number_integer() && portValue.get<long long>() >= 1 && portValue.get<long long>() <= 65535;
  if (!isIpLiteral(address) || !portOk) fail(QStringLiteral("Protection requires a numeric VPN endpoint"));
  const int port = static_cast<int>(portValue.get<long long>());

  Json inbounds = Json::array();
  for (const auto& i : arrayMember(config, "inbounds"))
    if (!tagIs(i, kHealthTag)) inbounds.push_back(i);

  const std::string health = toStd(kHealthTag);
  if (xray) {
    inbounds.push_back(Json{{"tag", health},
                            {"listen", "127.0.0.1"},
                            {"port", healthPort},
                            {"protocol", "http"},
                            {"settings", Json{{"accounts", Json::array({Json{{"user", kHealthUser}, {"pass", toStd(token)}}})}}}});
    Json routing = objectMember(config, "routing");
    Json rules = Json::array();
    rules.push_back(Json{{"type", "field"},
                         {"inboundTag", Json::array({health})},
                         {"domain", Json::array({"full:" + toStd(probeHost)})},
                         {"port", "443"},
                         {"network", "tcp"},
                         {"outboundTag", vpnTag}});
    rules.push_back(Json{{"type", "field"}, {"inboundTag", Json::array({health})}, {"outboundTag", toStd(kHealthDenyTag)}});
    for (const auto& r : arrayMember(routing, "rules"))
      if (!ruleUsesHealthInbound(r, "inboundTag")) rules.push_back(r);
    routing["rules"] = std::move(rules);
    Json newOutbounds = Json::array();
    for (const auto& o : outbounds)
      if (!tagIs(o, kHealthDenyTag)) newOutbounds.push_back(o);
    newOutbounds.push_back(Json{{"tag", toStd(kHealthDenyTag)}, {"protocol", "blackhole"}});
    config["routing"] = std::move(routing);
    config["outbounds"] = std::move(newOutbounds);
    config["inbounds"] = std::move(inbounds);
  } else {
    for (auto& i : inbounds) {
      if (!i.is_object() || jsonString(i, "type") != QLatin1String("tun")) continue;
      i["interface_name"] = "Kiv B2B";
      i["auto_route"] = true;
      i["strict_route"] = true;
      for (const char* k : {"route_exclude_address", "route_exclude_address_set", "inet4_route_exclude_address",
                            "inet6_route_exclude_address"})
        i.erase(k);
    }
    inbounds.push_back(Json{{"tag", health},
                            {"type", "http"},
                            {"listen", "127.0.0.1"},
                            {"listen_port", healthPort},
                            {"users", Json::array({Json{{"username", kHealthUser}, {"password", toStd(token)}}})}});
    Json route = objectMember(config, "route");
    Json rules = Json::array();
    rules.push_back(Json{{"inbound", Json::array({health})},
                         {"domain", Json::array({toStd(probeHost)})},
                         {"port", Json::array({443})},
                         {"network", "tcp"},
                         {"outbound", vpnTag}});
    rules.push_back(Json{{"inbound", Json::array({health})}, {"action", "reject"}});
    for (const auto& r : arrayMember(route, "rules"))
      if (!ruleUsesHealthInbound(r, "inbound")) rules.push_back(r);
    route["rules"] = std::move(rules);
    config["route"] = std::move(route);
    config["inbounds"] = std::move(inbounds);
  }
  return WindowsProtectionPlan{dumpJsonText(config), address, port};
}

QString guardBlockedText() {
  return QCoreApplication::translate(
      "Kiv",
      "Another program is blocking the Kiv B2B protection service. Restart the computer; "
      "if this stays, tell your administrator.");
}

QString guardUnavailableText() {
  //: The protection service is the part of Kiv B2B that blocks the internet outside the VPN.
  return QCoreApplication::translate("Kiv",
                                     "The Kiv B2B protection service is not answering. Restart the computer; if this "
                                     "stays, tell your administrator.");
}

QCoro::Task<Json> requestWindowsGuard(QStringList words, GuardRelaySettings settings) {
  // A word with a separator would smuggle a second request or argument into the line.
  for (const auto& w : words)
    if (w.contains(QLatin1Char('\r')) || w.contains(QLatin1Char('\n')) || w.contains(QLatin1Char('\t')))
      throw KivError::plain(QStringLiteral("Invalid protection command"));

  const std::string line = words.join(QLatin1Char('\t')).toUtf8().toStdString();
  const auto deadline = std::chrono::steady_clock::now() + settings.timeLimit;
  // The pipe call blocks (up to its own limits) and so never runs on the GUI thread.
  QFuture<GuardReply> future = QtConcurrent::run(guardRequestPool(), [line, deadline] {
    GuardReply r;
    // A request whose time is already up is not sent: nobody would read its reply. One that
    // starts late (a busy pool) gets no more than the time its caller still waits.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.error = 1460;
      return r;
    }
    guard::RequestLimits limits;
    limits.waitMs = static_cast<std::uint32_t>(std::min<long long>(limits.waitMs, left.count()));
    limits.transactMs = static_cast<std::uint32_t>(std::min<long long>(limits.transactMs, left.count()));
    limits.totalMs = static_cast<std::uint32_t>(left.count());
    r.error = guard::requestGuard(line, r.text, limits);
    return r;
  });
  auto ended = makeCompletion();
  // Released with deleteLater: the waiter resumes from inside the watcher's own signal.
  std::unique_ptr<QFutureWatcher<GuardReply>, DeferredDelete> watcher(new QFutureWatcher<GuardReply>);
  QObject::connect(watcher.get(), &QFutureWatcherBase::finished, ended.get(), [ended] { ended->complete(); });
  watcher->setFuture(future);

  // The request ends within its limits even when the service hangs; a late reply is dropped.
  using Outcome = GuardRequestError::Outcome;
  if (!co_await waitFor(ended, settings.timeLimit))
    throw GuardRequestError(Outcome::unconfirmed, 0,
                            KivError::timeout(settings.timeLimit, QStringLiteral("Protection service did not answer")));
  const GuardReply result = future.result();
  // The request path refuses a pipe whose server is not the service's account (the client is
  // elevated, so the pipe's own access list admits it): someone else took the name.
  if (result.error == 5) throw GuardRequestError(Outcome::unavailable, 5, kGuardBlockedMessage);
  if (result.error != 0) {
    // Sent and unanswered (1460 the reply's time-out, 109 the service ended while on it), or
    // never delivered (2 no service, 121 every instance stayed busy, 87 not sent).
    const bool sent = result.error == 1460 || result.error == 109;
    throw GuardRequestError(sent ? Outcome::unconfirmed : Outcome::unavailable, result.error,
                            QStringLiteral("Protection service error ") + QString::number(result.error));
  }
  auto decoded = parseJson(QByteArray::fromStdString(result.text).trimmed());
  if (!decoded || !decoded->is_object())
    throw GuardRequestError(Outcome::unconfirmed, 13,
                            KivError::format(QStringLiteral("Protection service sent an unreadable reply")));
  const Json code = decoded->value("error", Json());
  // Read by the service after its deadline: not carried out, and the state is the service's to tell.
  if (decoded->value("expired", false) == true)
    throw GuardRequestError(Outcome::unconfirmed, 1460, QStringLiteral("Protection service read the request too late"));
  if (!code.is_number_integer() || code.get<long long>() != 0)
    throw GuardRequestError(Outcome::refused, code.is_number_unsigned() ? code.get<quint32>() : 0,
                            QStringLiteral("Protection service error ") +
                                (code.is_string() ? fromStd(code.get<std::string>()) : fromStd(code.dump())));
  co_return std::move(*decoded);
}

}  // namespace kiv
