#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/async.h"
#include "core/json.h"
#include "core/log.h"
#include "services/vpn_backend.h"

namespace kiv {

// What the backend needs from its surroundings; tests scale the time limits down and point the
// folders at temporary ones.
struct WindowsSingboxBackendSettings {
  QString runtimeDirectory;      // empty: the profile's runtime directory
  QString applicationDirectory;  // engines, data files and kiv-guard; empty: the client's own folder
  quint16 clashPort = 19090;
  QString probeHost;             // empty: the build's probe host
  QString probeUrl;              // empty: http://<probe host>/generate_204
  std::chrono::milliseconds stopTimeLimit{10000};
  std::chrono::milliseconds guardTimeLimit{12000};
  std::chrono::milliseconds startConfirmDelay{1000};
  std::chrono::milliseconds clashPollInterval{2000};
  std::chrono::milliseconds networkPollInterval{5000};
  // Replaces the relay to the guard (words -> accepted reply, throws on refusal).
  std::function<QCoro::Task<Json>(QStringList)> guardRequester;
};

// Result of a process run to completion.
struct ProcessRunResult {
  int exitCode = -1;
  QString standardOutput;
  QString standardError;
};

// The engine path as sent to the guard in "prepare": with the platform's separators (backslashes on
// Windows, as QDir::toNativeSeparators gives them), the form the guard compares with its own
// folder. The separator is a parameter so that the Windows form can be shown on any host.
QString guardEnginePath(const QString& path, QChar separator = QDir::separator());

// "12.5 KiB/s": bytes per second in binary units, one decimal above bytes.
QString formatSpeed(qint64 bytesPerSecond);

// The engine backend: runs sing-box (modes "singbox"/"direct") or xray ("xhttp") as child
// processes, follows their output and exit, talks to sing-box's Clash API, keeps the runtime
// files and the shared-defaults store, and coordinates every start and stop with the guard.
class WindowsSingboxBackend : public VpnBackend {
  Q_OBJECT
 public:
  explicit WindowsSingboxBackend(WindowsSingboxBackendSettings settings = {}, QObject* parent = nullptr);
  ~WindowsSingboxBackend() override;

  QCoro::Task<bool> startVPN(bool killSwitch, QString mode) override;
  QCoro::Task<bool> stopVPN() override;
  QCoro::Task<QString> getVPNStatus() override;
  QCoro::Task<QString> getLastError() override;
  QCoro::Task<QString> getDebugLog() override;
  QCoro::Task<std::optional<QString>> pingNE() override;
  QCoro::Task<QString> getNetworkType() override;

  QCoro::Task<bool> saveConfig(QString configText) override;
  QCoro::Task<bool> setSharedDefault(QString key, QString value) override;
  QCoro::Task<QString> getSharedDefault(QString key) override;
  QCoro::Task<bool> clearRuntimeState() override;

  QCoro::Task<bool> selectOutbound(QString selectorTag, QString outboundTag) override;
  QCoro::Task<bool> urlTest(QString tag) override;
  QCoro::Task<std::optional<QVariantMap>> urlTestGroup(QString groupTag) override;

  QCoro::Task<bool> setKillSwitch(bool enabled) override;
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override;
  QCoro::Task<bool> openProtectionSettings() override;

  void dispose() override;

  // Introspection for the runtime files and tests.
  QString runtimeDirectory() const;
  QString clashSecret() const { return clashSecret_; }
  bool killSwitchFlag() const { return killSwitch_; }
  qint64 singboxProcessId() const;
  qint64 xrayProcessId() const;

  // The classification rule of getNetworkType over (name, has usable address) pairs, in order.
  static QString classifyNetworkType(const QList<QString>& interfaceNames);

 private:
  QCoro::Task<bool> _startVPN(bool killSwitch, QString mode);
  QCoro::Task<bool> _startXhttp(bool killSwitch);
  QCoro::Task<bool> _stopVPN();
  QCoro::Task<bool> _setKillSwitch(bool enabled);
  QCoro::Task<bool> _clearRuntimeState();
  QCoro::Task<bool> _selectOutbound(QString selectorTag, QString outboundTag);

  QCoro::Task<QString> _prepareGuard(QString enginePath, QString configText, bool xray);
  QCoro::Task<void> _attachGuard(qint64 pid, QString alias);
  QCoro::Task<Json> _requestGuard(QStringList words);

  void _attachProcess(QProcess* process);
  void _drainLines(QByteArray& buffer, const QString& type, bool final);
  void _onProcessExit(QProcess* process, int exitCode);
  void _recordLogLine(const QString& line, const QString& type = QStringLiteral("log"));
  void _emitStatus(const QString& status);
  static int _statusCodeFor(const QString& status);
  QCoro::Task<void> _stopProcess(QPointer<QProcess> process);
  QProcess* _startProcess(const QString& executable, const QStringList& arguments, const QString& workingDirectory,
                          const QMap<QString, QString>& environment);
  QCoro::Task<ProcessRunResult> _runProcess(QString executable, QStringList arguments, QString workingDirectory,
                                            QMap<QString, QString> environment);
  void _startStartTimer(QProcess* process, bool logStarted);
  void _cancelStartTimer();

  void _startNetworkMonitor();
  QCoro::Task<void> _pollNetworkType();

  QUrl _clashUri(const QString& path, const QList<std::pair<QString, QString>>& query = {}) const;
  // What a Clash API request ended with: the HTTP status (0 when none came) and, when it failed,
  // the failure.
  struct ClashOutcome {
    int status = 0;
    std::exception_ptr failure;
  };
  QCoro::Task<std::optional<Json>> _clashRequest(QByteArray method, QUrl uri, std::optional<QString> body = std::nullopt,
                                                 ClashOutcome* outcome = nullptr);
  void _startClashPoller();
  void _stopClashPoller();
  QCoro::Task<void> _pollClashTraffic();

  QString _defaultRuntimeDirectory() const;
  QString _ensureRuntimeDirectory() const;
  QString _configPath() const;
  QString _defaultsFile() const;
  QCoro::Task<void> _loadSharedDefaults();
  void _readSharedDefaults();
  void _persistSharedDefaults();
  std::optional<QString> _resolveExecutable();
  std::optional<QString> _resolveXrayExecutable();
  std::optional<QString> _resolveBundledFile(const QString& name) const;
  void _stageGeoipRuleSet();
  QString _stageXrayGeodata();
  QString _withClashApi(const QString& configText) const;
  static QString _withTunInbound(const QString& configText);

  void _log(const QString& message) const { log_(message); }
  void _logEvent(const QString& event, const QString& level, const QString& message, Json fields = Json::object(),
                 Json metrics = Json::object());
  void _capture(std::exception_ptr error, const QString& event, const QString& message = {}, Json fields = Json::object());
  // Stream events reach listeners after the emitting code has returned, never after dispose.
  void _deliver(void (VpnBackend::*signal)(const QVariantMap&), QVariantMap event);

  WindowsSingboxBackendSettings settings_;
  ComponentLog log_{QStringLiteral("WindowsSingboxBackend"), QStringLiteral("windows_singbox_backend")};
  SerialChain serial_;
  bool killSwitch_ = false;
  quint64 killSwitchChanges_ = 0;  // kill-switch requests sent plus answered
  QString clashSecret_;
  QStringList logRing_;
  QMap<QString, QString> sharedDefaults_;
  CompletionPtr sharedDefaultsLoad_;
  QPointer<QProcess> singbox_;
  QPointer<QProcess> xray_;
  QString status_ = QStringLiteral("Stopped");
  QString lastError_;
  QByteArray acceptedCheck_;  // fingerprint of the last configuration the engine's check accepted
  bool stopRequested_ = false;
  QTimer* startTimer_ = nullptr;
  QTimer* networkTimer_ = nullptr;
  QTimer* clashPoller_ = nullptr;
  QString lastNetworkType_ = QStringLiteral("unknown");
  bool disposed_ = false;

  // Traffic bridge: the totals of the previous sample and when they were taken.
  struct TrafficSample {
    qint64 tx = 0;
    qint64 rx = 0;
    qint64 up = 0;
    qint64 down = 0;
    QElapsedTimer at;
  } lastTraffic_;
};

}  // namespace kiv
