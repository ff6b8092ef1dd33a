// The service object: construction, initialisation (ids, release, spool root), context and sessions.
#include "telemetry/telemetry_service.h"

#include <QDir>
#include <QRandomGenerator>

#include "core/paths.h"
#include "core/profile_trust.h"

namespace kiv {
namespace {

// Yields two lower-case hex digits per byte, so 16 bytes give a 32-character id and 6 bytes a
// 12-character session suffix. The system generator needs no seeding, which keeps ids from
// repeating between runs.
QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  auto* gen = QRandomGenerator::system();
  for (int i = 0; i < bytes; ++i) raw[i] = static_cast<char>(gen->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

}  // namespace

using telemetry_detail::epochMs;

// Fills in the clock and preferences callbacks when they are empty, since calling an empty
// std::function throws. The timer is only configured here and starts in init(). A tick is a
// coroutine that can outlive this object, so it gets a QPointer to test after each suspension.
TelemetryService::TelemetryService(TelemetrySettings settings) : settings_(std::move(settings)) {
  if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
  if (!settings_.preferences) settings_.preferences = [] { return Preferences::instance(); };
  maintenance_.setInterval(settings_.maintenanceInterval);
  connect(&maintenance_, &QTimer::timeout, this, [this] { runMaintenanceTick(QPointer<TelemetryService>(this)); });
}

TelemetryService::~TelemetryService() = default;

std::chrono::system_clock::time_point TelemetryService::now() const { return settings_.now(); }

// The first call sets up ids, release and spool, then logs one event that names every fallback
// taken. A later call only merges its context into the running service, without touching the
// scenario.
QCoro::Task<void> TelemetryService::init(TelemetryContext context) {
  if (initialised_ || initialising_) {
    context.scenarioId.reset();
    applyContext(context, false);
    co_return;
  }
  initialising_ = true;
  Json fallbacks = Json::object();
  try {
    prefs_ = settings_.preferences();
    if (!prefs_) fallbacks["prefs_unavailable"] = true;
  } catch (...) {
    prefs_.reset();
    fallbacks["prefs_error"] = currentErrorText();
  }
  // Returns the stored id, or creates and stores one. An empty stored value counts as missing.
  // When the store is absent or throws, the id is random and lasts for this run only, so telemetry
  // still starts.
  const auto persistentId = [&](const QString& key) {
    if (!prefs_) return randomHex(16);
    try {
      const auto stored = prefs_->getString(key);
      if (stored && !stored->isEmpty()) return *stored;
      const QString id = randomHex(16);
      prefs_->setString(key, id);
      return id;
    } catch (...) {
      return randomHex(16);
    }
  };
  installationId_ = persistentId(QStringLiteral("telemetry_installation_id"));
  deviceId_ = persistentId(QStringLiteral("telemetry_device_id"));
  // Read now but assigned after the context is applied further down, so the scenario kept from an
  // earlier run is restored and the caller's own is ignored during init.
  std::optional<QString> storedScenario;
  if (prefs_) {
    try {
      storedScenario = prefs_->getString(QStringLiteral("telemetry_scenario_id"));
    } catch (...) {
    }
  }
  // Version "1.4.2" with build "57" gives "1.4.2+57". Without a version the result is "dev+0",
  // even if a build number was supplied.
  QString version = settings_.version, build = settings_.buildNumber;
  if (version.isEmpty()) {
    version = QStringLiteral("dev");
    build = QStringLiteral("0");
    fallbacks["package_info_fallback"] = "no application version";
  }
  if (build.isEmpty()) build = QStringLiteral("0");
  release_ = version + QLatin1Char('+') + build;

  QString root = settings_.rootDirectory.isEmpty() ? paths::telemetryRoot() : settings_.rootDirectory;
  spool_ = std::make_unique<TelemetrySpool>(root, settings_.now, settings_.spoolRecheckInterval);
  if (!spool_->prepare()) {
    fallbacks["root_dir_fallback"] = toStd(root);
#ifdef Q_OS_WIN
    // The temporary folder is the user's own on Windows. Elevated, the spool is used only when
    // neither the folder nor its parent is a link (reparse point) and no other account owns or
    // can write them, checked before and after it is prepared.
    const QString temp = QDir::tempPath() + QStringLiteral("/kivvpn-telemetry");
    const auto refused = [&] {
      for (const QString& folder : {QDir::tempPath(), temp})
        if (const auto why = profile_trust::folderRefusal(folder)) {
          fallbacks["temp_spool_refused"] = toStd(*why);
          return true;
        }
      return false;
    };
    spool_ = refused() ? nullptr
                       : std::make_unique<TelemetrySpool>(temp, settings_.now, settings_.spoolRecheckInterval);
    // A null spool is a valid outcome: init() carries on without one, and the accessors in the
    // header then return empty values.
    if (spool_ && (!spool_->prepare() || refused())) spool_.reset();
#else
    // The temporary folder is shared here: another user could pre-create it and read or plant
    // records. No spool rather than that.
    spool_.reset();
#endif
  }
  // Consent may have been given before the spool existed, when setRemoteDeliveryAllowed() could
  // only store the flag, so the limit is applied here.
  if (spool_) spool_->setMaxPendingFiles(remoteDeliveryAllowed_ ? TelemetrySpool::kMaxPendingFiles
                                                                 : TelemetrySpool::kMaxPendingFilesWithoutConsent);
  // Set before the first suspension below, so an init() arriving while the event is being logged
  // takes the short path instead of building a second spool.
  initialised_ = true;
  initialising_ = false;
  maintenance_.stop();
  maintenance_.start();

  TelemetryContext applied = context;
  applied.scenarioId.reset();
  applyContext(applied, false);
  if (storedScenario && !storedScenario->isEmpty()) scenarioId_ = storedScenario;
  // applyContext() built the fragment before the stored scenario was assigned, so it has to be
  // built again.
  rebuildContextFragment();

  EventArgs args;
  args.fields = Json{{"root_dir", spool_ ? Json(toStd(spool_->root())) : Json(nullptr)}, {"release", toStd(release_)}, {"environment", "test"}};
  if (!fallbacks.empty()) args.fields["init_fallbacks"] = fallbacks;
  args.level = fallbacks.empty() ? QStringLiteral("info") : QStringLiteral("warning");
  co_await logEvent(QStringLiteral("telemetry_initialized"), std::move(args));
}

void TelemetryService::setRemoteDeliveryAllowed(bool allowed) {
  remoteDeliveryAllowed_ = allowed;
  if (spool_)
    spool_->setMaxPendingFiles(allowed ? TelemetrySpool::kMaxPendingFiles : TelemetrySpool::kMaxPendingFilesWithoutConsent);
}

QCoro::Task<void> TelemetryService::updateContext(TelemetryContext context) {
  applyContext(context, true);
  co_return;
}

// Merges rather than replaces: an absent or empty value keeps what is already held. The scenario
// differs, because there an absent value keeps it while an empty string clears it, in memory and
// in the preferences.
void TelemetryService::applyContext(const TelemetryContext& c, bool withScenario) {
  const auto take = [](std::optional<QString>& slot, const std::optional<QString>& v) {
    if (v && !v->isEmpty()) slot = *v;
  };
  take(subscriptionUrl_, c.subscriptionUrl);
  take(userId_, c.userId);
  take(selectedServer_, c.selectedServer);
  take(method_, c.method);
  if (c.networkType && !c.networkType->isEmpty()) networkType_ = *c.networkType;
  if (withScenario && c.scenarioId) {
    const bool clear = c.scenarioId->isEmpty();
    scenarioId_ = clear ? std::nullopt : c.scenarioId;
    // Persisting is best effort: if the store throws, the new scenario still holds for this run.
    if (prefs_) {
      try {
        if (clear)
          prefs_->remove(QStringLiteral("telemetry_scenario_id"));
        else
          prefs_->setString(QStringLiteral("telemetry_scenario_id"), *c.scenarioId);
      } catch (...) {
      }
    }
  }
  rebuildContextFragment();
}

QCoro::Task<QString> TelemetryService::startSession(QString method, QString networkType, QString selectedServer,
                                                    QString subscriptionUrl, QString userId) {
  // Positional initialisation: the order must match the members of TelemetryContext, and mostly
  // string-like members would let a swap compile unnoticed. The empty last member leaves the
  // scenario alone.
  TelemetryContext context{subscriptionUrl, userId, selectedServer, method, networkType, std::nullopt};
  co_await init(context);
  // Sealed before the id changes, so earlier records go to a pending file and the new session
  // begins in a fresh one.
  seal();
  sessionId_ = QString::number(epochMs(now())) + QLatin1Char('-') + randomHex(6);
  rebuildContextFragment();
  EventArgs args;
  args.fields = Json{{"session_reason", "connect"}};
  // Copied because another startSession() may replace the member while the event is being logged;
  // the caller must get the id of its own session.
  const QString id = sessionId_;
  co_await logEvent(QStringLiteral("session_started"), std::move(args));
  co_return id;
}

// Does nothing without an open session, so a repeated call is harmless. The closing event is
// logged while the id is still set, then sealed so that it is ready for upload.
QCoro::Task<void> TelemetryService::endSession(QString outcome, QString reason, Json metrics) {
  if (sessionId_.isEmpty()) co_return;
  const QString ended = sessionId_;
  EventArgs args;
  args.level = QStringLiteral("warning");
  args.fields = Json{{"outcome", toStd(outcome)}};
  if (!reason.isEmpty()) args.fields["reason"] = toStd(reason);
  args.metrics = metrics.is_object() ? std::move(metrics) : Json::object();
  co_await logEvent(QStringLiteral("session_finished"), std::move(args));
  seal();
  // A new session may have started during the wait above; clearing without this comparison would
  // wipe its id.
  if (sessionId_ == ended) {
    sessionId_.clear();
    rebuildContextFragment();
  }
}

}  // namespace kiv
