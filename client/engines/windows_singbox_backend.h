#pragma once

#include <QDir>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/async.h"
#include "core/json.h"
#include "core/log.h"
#include "engines/clash_api_client.h"
#include "engines/engine_processes.h"
#include "engines/engine_version.h"
#include "engines/runtime_directory.h"
#include "engines/shared_defaults_store.h"
#include "engines/start_check.h"
#include "engines/vpn_backend.h"

namespace kiv {

// The words of the backend's status stream, shared by its source files.
namespace backendStatus {
inline QString starting() { return QStringLiteral("Starting"); }
inline QString started() { return QStringLiteral("Started"); }
inline QString stopping() { return QStringLiteral("Stopping"); }
inline QString stopped() { return QStringLiteral("Stopped"); }
}  // namespace backendStatus

class NetworkChangeWatcher;
class GuardWatch;

// What the backend needs from its surroundings; tests scale the time limits down and point the
// folders at temporary ones.
struct WindowsSingboxBackendSettings {
  QString runtimeDirectory;      // empty: the profile's runtime directory
  QString applicationDirectory;  // engines, data files and kiv-guard; empty: the client's own folder
  quint16 clashPort = 19090;
  QString probeHost;             // empty: the build's probe host
  QString probeUrl;              // empty: https://<probe host>/generate_204
  std::chrono::milliseconds stopTimeLimit{10000};
  std::chrono::milliseconds guardTimeLimit{12000};
  std::chrono::milliseconds startConfirmDelay{1000};
  std::chrono::milliseconds clashPollInterval{2000};
  // Every call to the engine's API ends within this (delay tests within the engine's own limit
  // plus this), so a hung engine never holds the backend's queue.
  std::chrono::milliseconds engineApiTimeLimit{5000};
  // A started engine is reported started once it answers (its API; with protection also the
  // guard's probe through it); one that does not within this is stopped.
  std::chrono::milliseconds startAnswerLimit{30000};
  // How often the stop of an engine that never answered is tried again while the guard does not
  // confirm the block.
  std::chrono::milliseconds owedStopRetry{1000};
  // With protection, how long "Started" waits for the guard's probe to open forwarding; past it
  // the engine is reported started with "forwarding": false (the internet stays blocked).
  std::chrono::milliseconds forwardingWait{8000};
  // Without change notifications from the system, the network type is read on this period.
  std::chrono::milliseconds networkPollInterval{5000};
  // With them, it is read this long after the last notice of a burst.
  std::chrono::milliseconds networkSettleDelay{500};
  // Replaces the relay to the guard (words -> accepted reply, throws on refusal).
  std::function<QCoro::Task<Json>(QStringList)> guardRequester;
};

// The engine path as sent to the guard in "prepare": with the platform's separators (backslashes on
// Windows, as QDir::toNativeSeparators gives them), the form the guard compares with its own
// folder. The separator is a parameter so that the Windows form can be shown on any host.
QString guardEnginePath(const QString& path, QChar separator = QDir::separator());

// The engine backend: runs sing-box (modes "singbox"/"direct") or xray ("xhttp") as child
// processes and coordinates every start and stop with the guard. It orders the work of its
// collaborators (engine processes, Clash API client, runtime directory and shared defaults,
// executable lookup, start check) and owns the status, the last error, the log ring and the streams.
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
  QStringList unavailableEngineData() override { return runtime_.unavailableData(); }

  QCoro::Task<bool> selectOutbound(QString selectorTag, QString outboundTag) override;
  QCoro::Task<bool> urlTest(QString tag) override;
  QCoro::Task<std::optional<QVariantMap>> urlTestGroup(QString groupTag) override;

  QCoro::Task<bool> setKillSwitch(bool enabled) override;
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override;
  QCoro::Task<bool> openProtectionSettings() override;

  void dispose() override;

  // Introspection for the runtime files and tests.
  QString runtimeDirectory() const;
  QString clashSecret() const { return clash_->secret(); }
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
  QCoro::Task<bool> _saveConfig(QString configText);
  QCoro::Task<void> _applyConfiguredSelection(QString configPath, std::function<bool()> current);
  // Refuses an engine binary of a version the client does not write for (the reason in lastError_).
  QCoro::Task<bool> _engineVersionSupported(EngineKind kind, QString executable);
  QCoro::Task<bool> _selectOutbound(QString selectorTag, QString outboundTag);

  QCoro::Task<QString> _prepareGuard(QString enginePath, QString configText, bool xray);
  QCoro::Task<void> _attachGuard(qint64 pid, QString alias);
  QCoro::Task<Json> _requestGuard(QStringList words);
  void protectionWatchChanged(bool on) override;
  std::unique_ptr<GuardWatch> guardWatch_;  // the guard's pushes, while watched

  // The last failure: each failing step records its cause (the first one of an operation
  // stands), and the public operation publishes it when it ends, or clears it after a success.
  void _fail(BackendFailure::Kind kind, const QString& userText, const QString& technical);
  // A guard request's failure is typed by its outcome; any other takes kind and userText.
  void _failFrom(std::exception_ptr error, BackendFailure::Kind kind, const QString& userText);
  QCoro::Task<bool> _tracked(QCoro::Task<bool> operation);

  // Reports the engine started once it answers, unless another start or a stop came first.
  QCoro::Task<void> _confirmWhenAnswering(EngineKind kind, quint64 start, bool guarded);
  // Stops an engine that never answered. With the kill switch on the stop waits for the guard to
  // confirm the block; a refused one stays owed and is tried again until it goes through or
  // another start or stop takes over, and the listener is told meanwhile.
  QCoro::Task<void> _stopSilentEngine(quint64 start);

  void _onEngineExit(int exitCode, bool unexpected);
  void _recordLogLine(const QString& line, const QString& type = QStringLiteral("log"));
  void _emitStatus(const QString& status, const QVariantMap& extra = {});
  static int _statusCodeFor(const QString& status);

  void _startNetworkMonitor();
  QCoro::Task<void> _pollNetworkType();

  static QString _withTunInbound(const QString& configText);
  void _forgetStoredSelection(const QString& dir);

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
  QStringList logRing_;
  QString status_ = QStringLiteral("Stopped");
  QString lastError_;
  BackendFailure failure_;  // of the operation under way
  quint64 starts_ = 0;      // engine starts and stops: a confirmation belongs to one start
  bool silentStopOwed_ = false;  // an engine that never answered still runs: its stop was refused
  // Completes once the starting sing-box has read its staged file (it answers), or a stop is asked:
  // a save waits for it instead of replacing the file under the engine.
  CompletionPtr configRead_;
  QTimer* networkTimer_ = nullptr;
  NetworkChangeWatcher* networkWatcher_ = nullptr;
  QString lastNetworkType_ = QStringLiteral("unknown");
  bool disposed_ = false;

  RuntimeDirectory runtime_;
  EngineVersionProbe versions_;
  SharedDefaultsStore sharedDefaults_{runtime_};
  StartCheck startCheck_;
  std::unique_ptr<ClashApiClient> clash_;
  std::unique_ptr<EngineProcesses> engines_;
};

}  // namespace kiv
