#include "screens/diagnostics_screen_state.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>

#include "core/async.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/profile_trust.h"
#include "core/trust_policy.h"
#include "engine_config/token_redaction.h"

namespace kiv {

QVariantMap HistoryCard::toVariant() const {
  return {{QStringLiteral("date"), date},       {QStringLiteral("time"), time},
          {QStringLiteral("method"), method},   {QStringLiteral("detail"), detail},
          {QStringLiteral("connectTime"), connectTime}, {QStringLiteral("duration"), duration}};
}

DiagnosticsScreenState::DiagnosticsScreenState(QObject* parent) : QObject(parent) {}

DiagnosticsScreenState::~DiagnosticsScreenState() { close(); }

void DiagnosticsScreenState::setState(VpnState* state) {
  if (state_ == state) return;
  for (const auto& c : stateSubscriptions_) QObject::disconnect(c);
  stateSubscriptions_.clear();
  state_ = state;
  // The session rows read the connection, the selected server and the session; not the settings.
  if (state_)
    for (auto signal : {&VpnState::connectionChanged, &VpnState::catalogChanged, &VpnState::sessionChanged})
      stateSubscriptions_ << connect(state_, signal, this, &DiagnosticsScreenState::sessionChanged);
  emit stateChanged();
  emit sessionChanged();
}

void DiagnosticsScreenState::open() {
  if (opened_ || !state_) return;
  opened_ = true;
  state_->setLiveTrafficDisplay(true);
  // Read once per opening; an unreadable history shows as empty.
  try {
    history_ = state_->diagnostics().getHistory();
  } catch (...) {
    history_.clear();
  }
  emit historyChanged();
}

void DiagnosticsScreenState::close() {
  if (!opened_) return;
  opened_ = false;
  if (state_) state_->setLiveTrafficDisplay(false);
}

// ---------------------------------------------------------------------------------------------
// test run

std::optional<QString> DiagnosticsScreenState::exitHostFor(const Json& config, const QString& serverId) {
  if (!config.is_object()) return std::nullopt;
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return std::nullopt;
  const std::string tag = toStd(serverId);
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const auto t = outbound.find("tag");
    if (t == outbound.end() || !t->is_string() || t->get<std::string>() != tag) continue;
    const auto server = outbound.find("server");
    if (server == outbound.end() || !server->is_string() || server->get<std::string>().empty()) return std::nullopt;
    return fromStd(server->get<std::string>());
  }
  return std::nullopt;
}

void DiagnosticsScreenState::runTests() { spawn(runTestsTask()); }

QCoro::Task<void> DiagnosticsScreenState::runTestsTask() {
  if (testing_ || !state_) co_return;
  QPointer<DiagnosticsScreenState> self(this);
  testing_ = true;
  results_.reset();
  emit testsChanged();

  // Everything the run needs is taken now: the screen may close while it runs.
  auto diagnostics = state_->diagnosticsService();
  auto panel = state_->panelClient();
  const QString url = state_->subscriptionUrl();
  const QString serverId = state_->selectedServerId();
  const QString serverName = state_->selectedServer().name;

  TestResults results;
  std::exception_ptr failure;
  try {
    const Json config = co_await panel->fetchConfig(url);
    const auto host = exitHostFor(config, serverId);
    if (!host) throw KivError::plain(QStringLiteral("Could not resolve exit host for ") + serverName);
    const MethodTestReport report = co_await diagnostics->testAllMethods(*host);
    results = {{QStringLiteral("vless"), report.vless}, {QStringLiteral("vkturn"), report.vkturn}};
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    MethodTestResult vless;
    vless.method = QStringLiteral("vless");
    vless.success = false;
    vless.latencyMs = -1;
    vless.error = describeError(failure).text;
    const MethodTestResult vkturn = co_await diagnostics->testVkTurn();
    results = {{QStringLiteral("vless"), vless}, {QStringLiteral("vkturn"), vkturn}};
  }
  if (!self) co_return;  // results live only as long as the screen
  results_ = std::move(results);
  testing_ = false;
  emit testsChanged();
}

// ---------------------------------------------------------------------------------------------
// presentation rules

QString DiagnosticsScreenState::formatDuration(qint64 s) {
  if (s < 60) return QString::number(s) + QLatin1Char('s');
  if (s < 3600) return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
  return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

QString DiagnosticsScreenState::methodLabel(const QString& id) {
  if (id == QLatin1String("vless_reality")) return QStringLiteral("VLESS+Reality");
  if (id == QLatin1String("vkturn")) return QStringLiteral("VK TURN");
  if (id == QLatin1String("direct")) return QStringLiteral("Direct");
  return id;
}

QString DiagnosticsScreenState::connectTimeText(qint64 ms) {
  return ms < 0 ? QStringLiteral("--") : QString::number(ms) + QStringLiteral("ms");
}

HistoryCard DiagnosticsScreenState::historyCard(const SessionDiagnostics& session) {
  // As stored, in UTC: no conversion to local time.
  const QDateTime utc = session.timestamp.toUTC();
  HistoryCard card;
  card.date = QStringLiteral("%1/%2").arg(utc.date().month()).arg(utc.date().day());
  card.time = QStringLiteral("%1:%2").arg(utc.time().hour()).arg(utc.time().minute(), 2, 10, QLatin1Char('0'));
  card.method = methodLabel(session.method);
  card.detail = session.server + QStringLiteral(" / ") + session.networkType;
  card.connectTime = connectTimeText(session.connectTimeMs);
  card.duration = formatDuration(session.sessionDurationS);
  return card;
}

QList<QPair<QString, QString>> DiagnosticsScreenState::sessionRows(const VpnState& state) {
  QList<QPair<QString, QString>> rows{{QStringLiteral("Network"), state.networkType()},
                                      {QStringLiteral("Method"), methodLabel(state.activeMethod())},
                                      {QStringLiteral("Server"), state.selectedServer().name}};
  if (state.isConnected()) {
    rows << qMakePair(QStringLiteral("Connect time"), connectTimeText(state.diagnostics().connectTimeMs()))
         << qMakePair(QStringLiteral("Session"), formatDuration(state.diagnostics().sessionDurationS()))
         << qMakePair(QStringLiteral("Upload"), state.uploadSpeed())
         << qMakePair(QStringLiteral("Download"), state.downloadSpeed());
  }
  return rows;
}

QVariantList DiagnosticsScreenState::sessionRowsVariant() const {
  QVariantList out;
  if (!state_) return out;
  for (const auto& [label, value] : sessionRows(*state_))
    out << QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
  return out;
}

QVariantList DiagnosticsScreenState::historyCardsVariant() const {
  QVariantList out;
  for (size_t i = 0; i < history_.size() && i < kHistoryCards; ++i) out << historyCard(history_[i]).toVariant();
  return out;
}

QVariantList DiagnosticsScreenState::testRows(const TestResults& results) {
  QVariantList out;
  for (const auto& [key, r] : results) {
    const QString text = r.success ? QString::number(r.latencyMs) + QStringLiteral("ms")
                                   : (r.error && !r.error->isEmpty() ? *r.error : QStringLiteral("failed"));
    out << QVariantMap{{QStringLiteral("key"), key},
                       {QStringLiteral("title"), methodLabel(key)},
                       {QStringLiteral("success"), r.success},
                       {QStringLiteral("text"), text}};
  }
  return out;
}

namespace {
// A test's error text may name a panel URL: its tokens read "<redacted>" as in the logs.
QString withoutTokens(const QString& text) {
  const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
  return QString::fromStdU16String(
      cfg::redactTokenPaths<char16_t>(view, [](std::u16string_view) { return std::u16string(u"<redacted>"); }));
}
}  // namespace

QString DiagnosticsScreenState::buildReport(const DiagnosticsReportInput& in) {
  QString out;
  const auto line = [&out](const QString& text) { out += text + QLatin1Char('\n'); };
  line(QStringLiteral("Kiv B2B Diagnostics Report"));
  line(QString(24, QLatin1Char('=')));
  line(QStringLiteral("Time: ") + in.time.toUTC().toString(Qt::ISODate));
  line(QStringLiteral("Status: ") + in.status);
  line(QStringLiteral("Server: ") + in.serverName);
  line(QStringLiteral("Method: ") + in.activeMethod);
  line(QStringLiteral("Network: ") + in.networkType);
  line(QStringLiteral("Bypass: ") + in.bypassMethod);
  if (!in.profile.isEmpty()) line(QStringLiteral("Profile: ") + in.profile);
  if (!in.profileAccount.isEmpty()) line(QStringLiteral("Profile account: ") + in.profileAccount + QStringLiteral(" (elevated)"));
  if (!in.buildNote.isEmpty()) line(in.buildNote);
  if (!in.policySource.isEmpty() && (!in.managedSettings.isEmpty() || !in.policyProblems.isEmpty())) {
    line(QStringLiteral("Policy: ") + in.policySource);
    if (!in.managedSettings.isEmpty()) line(QStringLiteral("  Locked: ") + in.managedSettings.join(QStringLiteral(", ")));
    for (const QString& p : in.policyProblems) line(QStringLiteral("  Problem: ") + p);
  }
  if (in.tests) {
    line(QString());
    line(QStringLiteral("Connectivity Tests:"));
    for (const auto& [key, r] : *in.tests)
      line(QStringLiteral("  ") + key + QStringLiteral(": ") +
           (r.success ? QStringLiteral("OK ") + QString::number(r.latencyMs) + QStringLiteral("ms")
                      : QStringLiteral("FAIL ") + withoutTokens(r.error.value_or(QString()))));
  }
  line(QString());
  line(QStringLiteral("Recent Sessions:"));
  for (size_t i = 0; i < in.history.size() && i < kReportSessions; ++i) {
    const SessionDiagnostics& s = in.history[i];
    line(QStringLiteral("  ") + s.timestamp.toUTC().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + s.method +
         QLatin1Char(' ') + s.server + QLatin1Char(' ') + QString::number(s.connectTimeMs) + QStringLiteral("ms ") +
         formatDuration(s.sessionDurationS));
  }
  return out;
}

QString DiagnosticsScreenState::profileText(const QString& folder, const QString& elevatedAccount) {
  if (elevatedAccount.isEmpty()) return folder;
  //: The diagnostics screen's profile row: %1 the account (DOMAIN\name) the elevated client runs as, %2 its profile folder.
  return QCoreApplication::translate("Kiv", "%1 (elevated): %2").arg(elevatedAccount, folder);
}
QString DiagnosticsScreenState::profileText() const {
  return profileText(QDir::toNativeSeparators(paths::profileRoot()), profile_trust::elevatedAccount());
}

QString DiagnosticsScreenState::copyReport() {
  if (!state_) return QString();
  DiagnosticsReportInput in;
  in.time = QDateTime::currentDateTimeUtc();
  in.status = state_->status();
  in.serverName = state_->selectedServer().name;
  in.activeMethod = state_->activeMethod();
  in.networkType = state_->networkType();
  in.bypassMethod = state_->bypassMethod();
  in.buildNote = developmentCaNote();
  in.policySource = state_->policy().source;
  in.managedSettings = state_->managedSettings();
  in.policyProblems = state_->policyProblems();
  in.profile = QDir::toNativeSeparators(paths::profileRoot());
  in.profileAccount = profile_trust::elevatedAccount();
  in.tests = results_;
  in.history = history_;
  const QString report = buildReport(in);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(report);
  emit copied(QStringLiteral("Diagnostics copied to clipboard"));
  return report;
}

}  // namespace kiv
