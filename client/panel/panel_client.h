#pragma once

#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <optional>

#include "core/json.h"

namespace kiv {

struct SyncedSettings {
  bool aiBypass = true;
  QStringList bypassDomains;
  std::optional<QString> updatedAt;
};

// The panel operations the connection state uses (subscription, enrollment, settings, diagnostics).
class PanelClient {
 public:
  virtual ~PanelClient() = default;
  // The validated document: a live download, or the cached copy with "_warning" set.
  virtual QCoro::Task<Json> fetchConfig(QString subscriptionUrl) = 0;
  virtual QCoro::Task<std::optional<Json>> cachedConfigFor(QString subscriptionUrl) = 0;
  virtual QCoro::Task<Json> fetchActivation(QString enrollmentUrl) = 0;
  virtual QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString subscriptionUrl) = 0;
  virtual QCoro::Task<std::optional<QString>> pushSettings(QString subscriptionUrl, Json body) = 0;
  virtual QCoro::Task<void> submitDiagnostics(QString subscriptionUrl, Json record) = 0;
};

}  // namespace kiv
