#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <optional>
#include <utility>
#include <vector>

#include "telemetry/diagnostics.h"
#include "state/vpn_state.h"

namespace kiv {

// One card of the session history.
struct HistoryCard {
  QString date;         // month "/" day, from the stored UTC time
  QString time;         // hour ":" minute (two digits)
  QString method;       // the method's label
  QString detail;       // server id " / " network type
  QString connectTime;  // "--" when negative, else "<n>ms"
  QString duration;     // formatted
  QVariantMap toVariant() const;
};

// The test results of one run, keyed and in the order shown ("vless", then "vkturn").
using TestResults = std::vector<std::pair<QString, MethodTestResult>>;

// What the copied report is made of.
struct DiagnosticsReportInput {
  QDateTime time;  // now
  QString status;
  QString serverName;
  QString activeMethod;
  QString networkType;
  QString bypassMethod;
  QString buildNote;  // a build that embeds the development CA says so; empty otherwise
  QString screenLanguage;  // which language the screens show (an English line), or empty
  // The organisation's policy: where it was read, what it locks, what was wrong with it.
  QString policySource;
  QStringList managedSettings;
  QStringList policyProblems;
  QString profile, profileAccount;  // the profile folder; the account when elevated on Windows
  std::optional<TestResults> tests;  // only after a run
  std::vector<SessionDiagnostics> history;
};

// The diagnostics screen's own state: the history read on opening, the test run and its results,
// and the report. Lives as long as the screen.
class DiagnosticsScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kiv::VpnState* state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY sessionChanged)
  // {"label", "value"}: three rows, or seven when connected. Announced only when a shown text
  // changes: the state object announces its groups whole, and a row redrawn for nothing costs a frame.
  Q_PROPERTY(QVariantList sessionRows READ sessionRowsVariant NOTIFY sessionChanged)
  // How many rows: the screen makes its rows for this number, so that a changed value redraws
  // that row alone instead of making every row anew.
  Q_PROPERTY(int sessionRowCount READ sessionRowCount NOTIFY sessionRowCountChanged)
  // The first ten sessions, newest first.
  Q_PROPERTY(QVariantList historyCards READ historyCardsVariant NOTIFY historyChanged)
  Q_PROPERTY(int historyCount READ historyCount NOTIFY historyChanged)
  Q_PROPERTY(bool testing READ testing NOTIFY testsChanged)
  // {"key", "title", "success", "text"} per result of the last run.
  Q_PROPERTY(QVariantList testRows READ testRowsVariant NOTIFY testsChanged)
  // Whether the screen's window is on screen: live traffic runs only while the screen is open and
  // shown (a window in the tray or minimised draws none of it).
  Q_PROPERTY(bool windowShown READ windowShown WRITE setWindowShown NOTIFY windowShownChanged)
  // Which profile the client uses: the folder, after the account when elevated on Windows.
  Q_PROPERTY(QString profileText READ profileText CONSTANT)

 public:
  static constexpr int kHistoryCards = 10;
  static constexpr int kReportSessions = 5;

  explicit DiagnosticsScreenState(QObject* parent = nullptr);
  ~DiagnosticsScreenState() override;

  VpnState* state() const { return state_; }
  void setState(VpnState* state);
  bool connected() const { return state_ && state_->isConnected(); }
  int sessionRowCount() const { return static_cast<int>(rows_.size()); }
  bool windowShown() const { return windowShown_; }
  void setWindowShown(bool shown);
  bool testing() const { return testing_; }
  int historyCount() const { return static_cast<int>(history_.size()); }
  const std::optional<TestResults>& testResults() const { return results_; }

  // Opening: live traffic on, the history read once. Closing: live traffic off.
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // Starts a run unless one is in progress.
  Q_INVOKABLE void runTests();
  QCoro::Task<void> runTestsTask();
  // Builds the report, puts it on the clipboard as plain text, emits copied(); returns the text.
  Q_INVOKABLE QString copyReport();

  // ---- presentation rules ----
  static QString formatDuration(qint64 seconds);
  static QString methodLabel(const QString& id);
  // A speed of the state object ("10.6 KiB/s") in the screen's language and number form.
  static QString shownSpeed(const QString& speed);
  // The network kind ("wifi", "ethernet", "cellular", "unknown") as the screen names it.
  static QString networkLabel(const QString& type);
  static QString connectTimeText(qint64 ms);
  static HistoryCard historyCard(const SessionDiagnostics& session);
  static QList<QPair<QString, QString>> sessionRows(const VpnState& state);
  static QVariantList testRows(const TestResults& results);
  static QString buildReport(const DiagnosticsReportInput& input);
  static QString profileText(const QString& folder, const QString& elevatedAccount);
  QString profileText() const;
  // The VLESS test's host: the "server" of the first outbound tagged with the server id.
  static std::optional<QString> exitHostFor(const Json& config, const QString& serverId);

 signals:
  void stateChanged();
  void sessionChanged();
  void sessionRowCountChanged();
  void windowShownChanged();
  void historyChanged();
  void testsChanged();
  void copied(const QString& message);

 private:
  QVariantList sessionRowsVariant() const;
  // Reads the rows again; announces them when any text (or their number) changed.
  void refreshSession();
  QVariantList historyCardsVariant() const;
  QVariantList testRowsVariant() const { return results_ ? testRows(*results_) : QVariantList(); }

  QPointer<VpnState> state_;
  QList<QMetaObject::Connection> stateSubscriptions_;
  QList<QPair<QString, QString>> rows_;  // as last announced
  bool rowsConnected_ = false;
  bool opened_ = false;
  bool windowShown_ = true;
  // Live traffic as this screen asked for it last.
  bool liveTraffic_ = false;
  void applyLiveTraffic();
  std::vector<SessionDiagnostics> history_;
  bool testing_ = false;
  std::optional<TestResults> results_;
};

}  // namespace kiv
