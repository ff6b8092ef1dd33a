// The panel client: subscription download with validation and cache, enrollment, settings sync and
// diagnostics upload, over HTTPS with the address and port fallbacks.
#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/cache_seal.h"
#include "core/preferences.h"
#include "panel/panel_client.h"
#include "panel/pinned_https.h"

namespace kiv {

struct PanelSettings {
  QString serviceBaseUrl;
  QString defaultSubscriptionUrl;
  QString dialTargets;  // "host=addr[,addr];..."
  // The deployment CA: the PEM bytes, else read from this path (a file or a ":/" resource).
  QByteArray caPem;
  QString caPath;
  // The two panel ports of the port fallback; tests move them to ephemeral ports.
  int standardPort = 443;
  int alternatePort = 9443;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds subscriptionTimeout{30000};
  std::chrono::milliseconds activationTimeout{30000};
  std::chrono::milliseconds settingsTimeout{10000};
  std::chrono::milliseconds diagnosticsTimeout{15000};
  std::function<std::shared_ptr<Preferences>()> preferences = [] { return Preferences::instance(); };
  std::function<qint64()> nowMs;  // epoch milliseconds; empty: the system clock
  // The key that seals the cached subscription (core/cache_seal.h); nothing: no seal needed.
  std::function<std::optional<QByteArray>()> cacheSealKey = [] { return cache_seal::platformKey(); };
  // Telemetry's remote-delivery flag; empty: read from the accepted privacy notice it follows.
  std::function<bool()> remoteDeliveryAllowed;

  // The build's settings (build_settings.h), trusting the bundled CA resource.
  static PanelSettings fromBuild();
};

struct CachedConfigEntry {
  Json config;
  std::optional<qint64> storedAtMs;
};

//: %1 is the HTTP status the enrollment service answered with.
inline constexpr const char* kEnrollmentFailedText = QT_TRANSLATE_NOOP(
    "Kiv", "Enrollment failed (the service answered %1). Try again in a few minutes; if it keeps failing, ask your administrator.");
// An enrollment error (kept in English for the log and telemetry) in the screen's language.
inline QString shownEnrollmentError(const QString& english) { return shownText(english, {kEnrollmentFailedText}); }

class SubscriptionService : public PanelClient {
 public:
  explicit SubscriptionService(PanelSettings settings);

  // ---- PanelClient ----
  QCoro::Task<Json> fetchConfig(QString subscriptionUrl) override;
  QCoro::Task<std::optional<Json>> cachedConfigFor(QString subscriptionUrl) override;
  QCoro::Task<Json> fetchActivation(QString enrollmentUrl) override;
  QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString subscriptionUrl) override;
  QCoro::Task<std::optional<QString>> pushSettings(QString subscriptionUrl, Json body) override;
  QCoro::Task<void> submitDiagnostics(QString subscriptionUrl, Json record) override;

  // ---- transport ----
  QList<std::optional<QString>> panelDialTargets(const QUrl& url) const { return dialTable_.targetsFor(url); }
  QList<QUrl> _bootstrapCandidateUris(const QUrl& url) const;
  static bool _isAlternateBootstrapCandidate(const QUrl& requested, const QUrl& candidate);
  static Json _endpointFields(const QUrl& url, const QString& prefix = QStringLiteral("target"));
  static QString _pathClass(const QString& path);
  static QString _redactUri(const QUrl& url);
  static QString _redactToken(const QString& token);
  QByteArray _getCaPemBytes();

  // ---- subscription ----
  static QString _extractSubscriptionToken(const QString& subscriptionUrl);
  QString _getOrCreateInstallationId();
  QString _appendDeviceIdForV2(const QString& url);
  // Throws KivError (plain) with the user-facing message.
  static void _validateConfig(const Json& document);
  // Parses and validates a body as the subscription download does (strict UTF-8, object, rules).
  static Json parseSubscriptionBody(const QByteArray& body);
  // Parses an enrollment reply body: strict UTF-8 JSON object.
  static Json parseActivationBody(const QByteArray& body);
  // A settings read's 200 body: {"ai_bypass", "bypass_domains", "updated_at"}, or null when the body is
  // not an object; throws the format errors of an undecodable body.
  static Json parseSettingsBody(const QByteArray& body);
  std::optional<CachedConfigEntry> loadCacheEntry(const QString& url);
  static QString cacheKey(const QString& url);
  static QString cacheMetaKey(const QString& url);
  static QString cacheSealKeyName(const QString& url);
  // "59s", "12m", "3h 7m".
  static QString formatCacheAge(qint64 ageMs);

 private:
  using Attempt = std::function<QCoro::Task<Json>(std::optional<QString>)>;
  using PortAttempt = std::function<QCoro::Task<Json>(QUrl, std::optional<QString>)>;

  QCoro::Task<Json> _withPanelAddressFallback(QUrl url, Attempt attempt);
  QCoro::Task<Json> _fetchWithPortFallback(QUrl url, std::optional<QString> dialTarget, PortAttempt fetch);
  // Both fallbacks in their order: the pinned addresses, and for each the alternate ports.
  QCoro::Task<Json> _throughPanelFallbacks(QUrl url, PortAttempt attempt);
  // A settings read or write at /api/settings/<token>: a failure is logged as `what` and reported
  // under `event`, and reads as nullopt.
  QCoro::Task<std::optional<Json>> _settingsCall(QString subscriptionUrl, QString what, QString event,
                                                 PortAttempt attempt);
  // The log line and telemetry of a retry on an alternate port or bootstrap.
  void _noteAlternateCandidate(const QUrl& original, const QUrl& candidate, const QString& logText,
                               const QString& event) const;
  // A request for one panel reply; `body`, when given, goes as JSON.
  static PanelRequest _panelRequest(QUrl url, std::optional<QString> dialTarget,
                                    std::chrono::milliseconds responseTimeout, QString replyName,
                                    QByteArray method = "GET", const Json* body = nullptr);
  QCoro::Task<Json> _fetchFromNetwork(QUrl requested, std::optional<QString> dialTarget);
  QCoro::Task<Json> _fetchActivationFromNetwork(QUrl url, std::optional<QString> dialTarget);
  QCoro::Task<Json> _fetchSettingsFromNetwork(QUrl url, std::optional<QString> dialTarget);
  QCoro::Task<Json> _pushSettingsToNetwork(QUrl url, Json body, std::optional<QString> dialTarget);
  QCoro::Task<void> _postJson(QUrl url, Json body, std::optional<QString> dialTarget, QString label,
                              std::chrono::milliseconds responseTimeout);
  QCoro::Task<PanelResponse> _exchange(PanelRequest request);
  QUrl _sameOriginUrl(const QString& subscriptionUrl, const QString& path) const;
  void _saveCache(const QString& url, const Json& document);
  qint64 _nowMs() const;
  void _log(const QString& message) const { log_(message); }

  PanelSettings settings_;
  PanelDialTable dialTable_;
  std::optional<QByteArray> caPem_;
  std::optional<QList<QSslCertificate>> trust_;
  ComponentLog log_{QStringLiteral("Subscription"), QStringLiteral("subscription")};
};

}  // namespace kiv
