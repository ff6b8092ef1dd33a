#pragma once
// Collaborators used by `main` for the parts whose real implementations are not wired yet. Each
// answers in the documented failure form (false, empty text, a failure with a readable message),
// so the client runs and shows what is missing instead of crashing.

#include <QMap>

#include "core/errors.h"
#include "services/diagnostics.h"
#include "services/panel_client.h"
#include "services/vpn_backend.h"

namespace kiv {

class UnavailableBackend : public VpnBackend {
 public:
  QCoro::Task<bool> startVPN(bool, QString) override {
    lastError_ = QStringLiteral("Engine backend is not available in this build");
    co_return false;
  }
  QCoro::Task<bool> stopVPN() override { co_return true; }
  QCoro::Task<QString> getVPNStatus() override { co_return QStringLiteral("Stopped"); }
  QCoro::Task<QString> getLastError() override { co_return lastError_; }
  QCoro::Task<QString> getDebugLog() override { co_return QString(); }
  QCoro::Task<std::optional<QString>> pingNE() override { co_return std::nullopt; }
  QCoro::Task<QString> getNetworkType() override { co_return QStringLiteral("unknown"); }
  QCoro::Task<bool> saveConfig(QString) override { co_return false; }
  QCoro::Task<bool> setSharedDefault(QString key, QString value) override {
    defaults_[key] = value;
    co_return true;
  }
  QCoro::Task<QString> getSharedDefault(QString key) override { co_return defaults_.value(key); }
  QCoro::Task<bool> clearRuntimeState() override { co_return true; }
  QCoro::Task<bool> selectOutbound(QString, QString) override { co_return false; }
  QCoro::Task<bool> urlTest(QString) override { co_return false; }
  QCoro::Task<bool> setKillSwitch(bool) override { co_return false; }
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override {
    co_return VpnProtectionSnapshot{VpnProtectionPhase::off, QString()};
  }
  QCoro::Task<bool> openProtectionSettings() override { co_return false; }
  void dispose() override {}

 private:
  QString lastError_;
  QMap<QString, QString> defaults_;
};

class UnavailablePanel : public PanelClient {
 public:
  QCoro::Task<Json> fetchConfig(QString) override { throw unavailable(); co_return Json(); }
  QCoro::Task<std::optional<Json>> cachedConfigFor(QString) override { co_return std::nullopt; }
  QCoro::Task<Json> fetchActivation(QString) override { throw unavailable(); co_return Json(); }
  QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> pushSettings(QString, Json) override { co_return std::nullopt; }
  QCoro::Task<void> submitDiagnostics(QString, Json) override { throw unavailable(); co_return; }

 private:
  static KivError unavailable() { return KivError::plain(QStringLiteral("Panel client is not available in this build")); }
};

class UnmeasuredDiagnostics : public Diagnostics {
 public:
  void onConnectStart(QString, QString, QString) override {}
  void onConnected() override {}
  QCoro::Task<std::optional<SessionDiagnostics>> onDisconnected(QString) override { co_return std::nullopt; }
  qint64 connectTimeMs() const override { return -1; }
  qint64 sessionDurationS() const override { return 0; }
  void setNetworkType(QString) override {}
  void setMethod(QString) override {}
  std::vector<SessionDiagnostics> getHistory() const override { return {}; }
};

}  // namespace kiv
