#include "screens/diagnostics_screen_state.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>

#include "core/async.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/profile_trust.h"
#include "core/trust_policy.h"
#include "i18n/language.h"
#include "engine_config/token_redaction.h"

namespace kiv {

QVariantMap HistoryCard::toVariant() const {
  return {{QStringLiteral("date"), date},       {QStringLiteral("time"), time},
          {QStringLiteral("method"), method},   {QStringLiteral("detail"), detail},
          {QStringLiteral("connectTime"), connectTime}, {QStringLiteral("duration"), duration}};
}

DiagnosticsScreenState::DiagnosticsScreenState(QObject* parent) : QObject(parent) {
  // The rows' labels, dates and results are said in the screen's language.
  connect(Language::instance(), &Language::changed, this, [this] {
    refreshSession();
    emit historyChanged();
    emit testsChanged();
  });
}

// A screen destroyed without an explicit close() must still switch live traffic off; after a
// close() this does nothing.
DiagnosticsScreenState::~DiagnosticsScreenState() { close(); }

void DiagnosticsScreenState::setState(VpnState* state) {
  if (state_ == state) return;
  for (const auto& c : stateSubscriptions_) QObject::disconnect(c);
  stateSubscriptions_.clear();
  state_ = state;
  // The session rows read the connection, the selected server and the session; not the settings.
  if (state_)
    for (auto signal : {&VpnState::connectionChanged, &VpnState::catalogChanged, &VpnState::sessionChanged})
      stateSubscriptions_ << connect(state_, signal, this, &DiagnosticsScreenState::refreshSession);
  emit stateChanged();
  refreshSession();
}

void DiagnosticsScreenState::refreshSession() {
  auto rows = state_ ? sessionRows(*state_) : QList<QPair<QString, QString>>();
  const bool isConnected = connected();
  if (rows == rows_ && isConnected == rowsConnected_) return;
  const bool fewer = rows.size() < rows_.size(), more = rows.size() > rows_.size();
  rows_ = std::move(rows);
  rowsConnected_ = isConnected;
  // Rows that go are removed before the list shrinks under them, rows that come are made once
  // their texts are there: no row reads past the end of the list.
  if (fewer) emit sessionRowCountChanged();
  emit sessionChanged();
  if (more) emit sessionRowCountChanged();
}

void DiagnosticsScreenState::applyLiveTraffic() {
  const bool want = opened_ && windowShown_ && state_;
  if (want == liveTraffic_) return;
  liveTraffic_ = want;
  if (state_) state_->setLiveTrafficDisplay(want);
}

void DiagnosticsScreenState::setWindowShown(bool shown) {
  if (windowShown_ == shown) return;
  windowShown_ = shown;
  applyLiveTraffic();
  emit windowShownChanged();
}

void DiagnosticsScreenState::open() {
  if (opened_ || !state_) return;
  opened_ = true;
  applyLiveTraffic();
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
  applyLiveTraffic();
}

// ---------------------------------------------------------------------------------------------
// test run

std::optional<QString> DiagnosticsScreenState::exitHostFor(const Json& config, const QString& serverId) {
  // Each level is checked for its type before it is read, so a config of an unexpected shape
  // yields no host instead of an exception.
  if (!config.is_object()) return std::nullopt;
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return std::nullopt;
  const std::string tag = toStd(serverId);
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const auto t = outbound.find("tag");
    if (t == outbound.end() || !t->is_string() || t->get<std::string>() != tag) continue;
    const auto server = outbound.find("server");
    // The first outbound with the matching tag decides: if its server is missing, not a string or
    // empty, the search ends here and later outbounds with the same tag are not tried.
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
    //: A connectivity test's error: %1 is the server's name.
    if (!host) throw KivError::plain(tr("Could not resolve exit host for %1").arg(serverName));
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

namespace {
// English on purpose: the report's form.
QString englishDuration(qint64 s) {
  if (s < 60) return QString::number(s) + QLatin1Char('s');
  if (s < 3600) return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
  return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}
}  // namespace

QString DiagnosticsScreenState::formatDuration(qint64 s) {
  //: A session's length under a minute: %1 seconds.
  if (s < 60) return tr("%1s").arg(s);
  //: A session's length: %1 minutes and %2 seconds.
  if (s < 3600) return tr("%1m %2s").arg(s / 60).arg(s % 60);
  //: A session's length: %1 hours and %2 minutes.
  return tr("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

QString DiagnosticsScreenState::shownSpeed(const QString& speed) {
  // The state object writes "<number> <unit>" with a point ("10.6 KiB/s", "0 B/s").
  const qsizetype space = speed.indexOf(QLatin1Char(' '));
  if (space <= 0) return speed;
  bool ok = false;
  const double value = speed.left(space).toDouble(&ok);
  if (!ok) return speed;
  const QString unit = speed.mid(space + 1);
  QString shownUnit;
  //: Speed units: bytes, kibibytes, mebibytes, gibibytes and tebibytes per second.
  if (unit == QLatin1String("B/s")) shownUnit = tr("B/s");
  else if (unit == QLatin1String("KiB/s")) shownUnit = tr("KiB/s");
  else if (unit == QLatin1String("MiB/s")) shownUnit = tr("MiB/s");
  else if (unit == QLatin1String("GiB/s")) shownUnit = tr("GiB/s");
  else if (unit == QLatin1String("TiB/s")) shownUnit = tr("TiB/s");
  else return speed;
  const int decimals = speed.left(space).contains(QLatin1Char('.')) ? 1 : 0;
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);  // "1023 B/s" as the English form has it
  return locale.toString(value, 'f', decimals) + QLatin1Char(' ') + shownUnit;
}

QString DiagnosticsScreenState::networkLabel(const QString& type) {
  // English shows the words as they come.
  //: The kind of network the computer is on: wireless.
  if (type == QLatin1String("wifi")) return tr("wifi");
  //: The kind of network the computer is on: a cable.
  if (type == QLatin1String("ethernet")) return tr("ethernet");
  //: The kind of network the computer is on: a mobile operator's.
  if (type == QLatin1String("cellular")) return tr("cellular");
  //: The kind of network the computer is on: not known.
  if (type == QLatin1String("unknown")) return tr("unknown");
  return type;
}

QString DiagnosticsScreenState::methodLabel(const QString& id) {
  if (id == QLatin1String("vless_reality")) return QStringLiteral("VLESS+Reality");
  if (id == QLatin1String("vkturn")) return QStringLiteral("VK TURN");
  //: The connection method that goes straight to the server (VLESS Reality).
  if (id == QLatin1String("direct")) return tr("Direct");
  return id;
}

QString DiagnosticsScreenState::connectTimeText(qint64 ms) {
  //: A time in milliseconds.
  return ms < 0 ? QStringLiteral("--") : tr("%1ms").arg(ms);
}

HistoryCard DiagnosticsScreenState::historyCard(const SessionDiagnostics& session) {
  // As stored, in UTC: no conversion to local time.
  const QDateTime utc = session.timestamp.toUTC();
  HistoryCard card;
  // Written the screen language's way (the patterns are translated: 1/31 and 16:05 in English).
  //: The session history's date pattern (QDate format): month and day, no year.
  card.date = QLocale().toString(utc.date(), tr("M/d"));
  //: The session history's time pattern (QTime format): hours and minutes.
  card.time = QLocale().toString(utc.time(), tr("H:mm"));
  card.method = methodLabel(session.method);
  card.detail = session.server + QStringLiteral(" / ") + session.networkType;
  card.connectTime = connectTimeText(session.connectTimeMs);
  card.duration = formatDuration(session.sessionDurationS);
  return card;
}

QList<QPair<QString, QString>> DiagnosticsScreenState::sessionRows(const VpnState& state) {
  //: The network the computer is on (Wi-Fi, Ethernet...).
  QList<QPair<QString, QString>> rows{{tr("Network"), networkLabel(state.networkType())},
                                      //: The connection method in use.
                                      {tr("Method"), methodLabel(state.activeMethod())},
                                      {tr("Server"), state.selectedServer().name}};
  if (state.isConnected()) {
    //: How long the connection took to come up.
    rows << qMakePair(tr("Connect time"), connectTimeText(state.diagnostics().connectTimeMs()))
         //: How long the tunnel has been up.
         << qMakePair(tr("Session"), formatDuration(state.diagnostics().sessionDurationS()))
         << qMakePair(tr("Upload"), shownSpeed(state.uploadSpeed()))
         << qMakePair(tr("Download"), shownSpeed(state.downloadSpeed()));
  }
  return rows;
}

QVariantList DiagnosticsScreenState::sessionRowsVariant() const {
  QVariantList out;
  for (const auto& [label, value] : rows_)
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
    //: A connectivity test's result: %1 milliseconds.
    const QString text = r.success ? tr("%1ms").arg(r.latencyMs)
                                   //: A connectivity test that failed without saying why.
                                   : (r.error && !r.error->isEmpty() ? *r.error : tr("failed"));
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

// English on purpose: support reads the report.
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
  if (!in.screenLanguage.isEmpty()) line(in.screenLanguage);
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
         englishDuration(s.sessionDurationS));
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
  in.screenLanguage = Language::reportLine();
  in.policySource = state_->policy().source;
  in.managedSettings = state_->managedSettings();
  in.policyProblems = state_->policyProblems();
  in.profile = QDir::toNativeSeparators(paths::profileRoot());
  in.profileAccount = profile_trust::elevatedAccount();
  in.tests = results_;
  in.history = history_;
  const QString report = buildReport(in);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(report);
  emit copied(tr("Diagnostics copied to clipboard"));
  return report;
}

}  // namespace kiv
