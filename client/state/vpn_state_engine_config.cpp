// What a connect hands the engine: the subscription download with its deadline (the cached
// document past it) and the engine configuration built from it with the user's settings.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>

#include "core/telemetry.h"
#include "engine_config/engine_config.h"
#include "state/vpn_state.h"
#include "tunnel/user_text.h"

namespace kiv {

namespace {
// Stored in the document under "_warning" when the deadline forces the cached copy. The cached
// start under a blocking kill switch does not add it.
const QString kCachedConfigNotice = QStringLiteral("Using cached config — the panel did not answer in time");  // technical cause

// Takes a snapshot in the library's own string type. Both configuration paths start from it and
// add the backend's unavailable data themselves, so a setting added here reaches both.
EngineSettings engineSettingsOf(const VpnState& s) {
  EngineSettings out;
  out.ruBypass = s.ruBypass();
  out.aiBypass = s.aiBypass();
  out.adBlock = s.adBlock();
  out.debugLogging = s.debugLogging();
  out.killSwitch = s.killSwitch();
  for (const auto& d : s.bypassDomains()) out.bypassDomains.push_back(toStd(d));
  for (const auto& d : s.remoteAiBypassDomains()) out.remoteAiBypassDomains.push_back(toStd(d));
  out.selectedServerId = toStd(s.selectedServerId());
  out.selectorTag = toStd(s.selectorTag());
  return out;
}

// Configuration-library failures are the client's own: they show as "Exception: " + message.
template <typename F>
auto asClientFailure(F&& f) -> decltype(f()) {
  // Only ConfigError is translated; other exceptions pass through unchanged.
  try {
    return f();
  } catch (const ConfigError& e) {
    throw KivError::plain(QString::fromUtf8(e.what()));
  }
}

// Whole seconds are printed without a fraction: 15000 ms gives "15s", 2500 ms gives "2.5s".
QString secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return QString::number(d.count() / 1000) + QStringLiteral("s");
  return QString::number(static_cast<double>(d.count()) / 1000.0) + QStringLiteral("s");
}

// Keeps the panel client alive for a download that may be abandoned at the deadline.
QCoro::Task<Json> fetchKeepingPanel(std::shared_ptr<PanelClient> panel, QString url) {
  co_return co_await panel->fetchConfig(std::move(url));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// engine configuration wrappers

void VpnState::_applySettings(Json& document) {
  // The library edits the document in place and reports what it had to change. Those results are
  // then copied back into the catalog, the preferences and the message.
  EngineSettings settings = engineSettingsOf(*this);
  if (backend_)
    for (const QString& item : backend_->unavailableEngineData()) settings.unavailableData.insert(toStd(item));
  const ApplySettingsResult result = asClientFailure(
      [&] { return applySettings(document, settings, [this](const std::string& line) { _log(fromStd(line)); }); });
  if (!result.selectorTag.empty()) catalog_.setSelectorTag(fromStd(result.selectorTag));
  // The library may replace the selected server. The new choice is saved too, or the next start
  // would bring back the old one.
  if (result.serverReplaced) {
    catalog_.setSelectedId(fromStd(result.selectedServerId));
    prefs()->setString(QStringLiteral("selected_server"), selectedServerId());
    errorMessage_ = fromStd(result.serverMessage);
  }
  // Comes last because the notices give way to an error already present, such as the server
  // message set just above.
  _showDataNotices(result.notices);
}

void VpnState::_showDataNotices(const std::vector<std::string>& notices) {
  // A feature turned off for want of its data is said on screen; the connect goes on without it.
  if (notices.empty() || hasError()) return;
  QStringList lines;
  for (const auto& notice : notices) lines << fromStd(notice);
  // Two notices A and B appear as one message, "A; B".
  errorMessage_ = lines.join(QStringLiteral("; "));
}

// The document itself is only read. The check may still settle on another selector tag, which the
// catalog must then follow.
void VpnState::_validatePatchedConfig(const Json& document) {
  const PatchedValidationResult result = asClientFailure([&] {
    return validatePatchedConfig(document, toStd(selectorTag()), [this](const std::string& line) { _log(fromStd(line)); });
  });
  if (result.selectorTagChanged) catalog_.setSelectorTag(fromStd(result.selectorTag));
}

QString VpnStateRules::_xhttpSubscriptionUrl(const QString& url) {
  return asClientFailure([&] { return fromStd(xhttpSubscriptionUrl(toStd(url))); });
}

QString VpnStateRules::_redactSubscriptionUrl(const QString& url) { return fromStd(redactSubscriptionUrl(toStd(url))); }

QString VpnStateRules::_xhttpOutboundTag(const Json& document, const QString& serverId) {
  return asClientFailure([&] { return fromStd(xhttpOutboundTag(document, toStd(serverId))); });
}

// Unlike _applySettings, this leaves its input alone and returns a new configuration. It changes
// neither the catalog nor the preferences.
Json VpnState::_buildXhttpRuntimeConfig(const Json& document, const QString& selectedTag) {
  EngineSettings settings = engineSettingsOf(*this);
  if (backend_)
    for (const QString& item : backend_->unavailableEngineData()) settings.unavailableData.insert(toStd(item));
  XhttpBuildResult result = asClientFailure([&] {
    return buildXhttpRuntimeConfig(document, toStd(selectedTag), settings,
                                   [this](const std::string& line) { _log(fromStd(line)); });
  });
  _showDataNotices(result.notices);
  // A member of a local is not moved on return by itself; without std::move the whole document
  // would be copied.
  return std::move(result.config);
}

// Tries the cache first only while traffic is blocked, then the download, then the cache again
// past the deadline. Throws when the object goes away during a wait.
QCoro::Task<Json> VpnState::_fetchConfigWithDeadline(QString url) {
  QPointer<VpnState> self(this);
  auto panel = panel_;
  // While the kill switch blocks traffic the panel cannot be reached: start from the cache.
  if (protection_.phase == VpnProtectionPhase::blocked) {
    std::optional<Json> cached = co_await panel->cachedConfigFor(url);
    if (!self) throw KivError::state(QStringLiteral("disposed"));
    // With nothing cached, control falls through to the download even though traffic is blocked.
    if (cached) {
      spawn(telemetry().logEvent(QStringLiteral("protected_reconnect_used_cache"),
                                 {.fields = Json{{"method", activeMethod_}}}));
      co_return std::move(*cached);
    }
  }
  // The download, limited; its late result is ignored.
  const auto limit = timing_.subscriptionFetchDeadline;
  // Shared by this coroutine and the download, so an abandoned download still has somewhere to put
  // its late result.
  auto race = std::make_shared<detail::Race<Json>>();
  detail::runInto<Json>(fetchKeepingPanel(panel, url), race);
  // The download may finish before it first suspends, and then there is nothing to wait for.
  if (!race->done) co_await waitFor(race->signal, limit);
  if (!self) throw KivError::state(QStringLiteral("disposed"));
  if (race->done) {
    // The cache stands in for a slow download, not a failed one: an error that arrives within the
    // limit goes straight to the caller.
    if (race->error) std::rethrow_exception(race->error);
    co_return std::move(*race->value);
  }
  // The deadline passed: the cached document, if there is one.
  const KivError timeout = KivError::timeout(limit, kFutureNotCompleted);
  std::optional<Json> cached = co_await panel->cachedConfigFor(url);
  if (!self) throw KivError::state(QStringLiteral("disposed"));
  // A cached value that is not an object counts as none, since the "_warning" member is added to
  // it below. The caller then gets the timeout.
  if (!cached || !cached->is_object()) throw timeout;
  _log(QStringLiteral("subscription fetch exceeded ") + secondsText(limit) +
       QStringLiteral(" — starting from the cached config"));  // technical cause
  // Not awaited, because the connect has already used up its full deadline.
  spawn(telemetry().logEvent(QStringLiteral("subscription_fetch_deadline_used_cache"),
                             {.level = QStringLiteral("warning"),
                              .fields = Json{{"cause", timeout.displayText()},
                                             {"method", activeMethod_},
                                             {"network_type", networkType_}},
                              .metrics = Json{{"deadline_ms", static_cast<qint64>(limit.count())}}}));
  (*cached)["_warning"] = toStd(kCachedConfigNotice);
  co_return std::move(*cached);
}

}  // namespace kiv
